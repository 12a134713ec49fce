/*
 * server.h: qvsd's listener and its client connections.
 *
 * NOTES
 * Each accepted connection gets a thread that reads its frames; after a login it also gets an
 * executor thread that runs the session's requests one at a time and writes their replies.
 * Reading goes on while a request runs, so a cancel frame reaches a request that is blocked
 * in the engine, and a client that goes away drops its session at once: the running request
 * ends (kDropped) and the session is closed as at logout, rolling back its attached branch.
 * File descriptors are closed only by the thread that reaps a finished connection, so stop()
 * can shut down any connection it still lists without racing a reuse of its number.
 */
#ifndef QVSD_SERVER_H
#define QVSD_SERVER_H

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "qvs/engine.h"

namespace qvsd {

class Server {
 public:
  Server(std::shared_ptr<qvs::Engine> engine, Log *log);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds and listens. False with the reason.
  bool listen(const std::string &host, int port, std::string *error);
  int port() const { return port_; }
  // "HOST:PORT" ("[HOST]:PORT" for IPv6) of the bound socket.
  const std::string &address() const { return address_; }

  // Accepts connections until stop(); then ends every connection and returns when all are
  // gone (their sessions closed).
  void run();
  // Any thread, idempotent.
  void stop();

  struct Connection;

 private:
  void reap(bool all);

  std::shared_ptr<qvs::Engine> engine_;
  Log *log_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_
  std::list<std::unique_ptr<Connection>> conns_;
};

}  // namespace qvsd

#endif
