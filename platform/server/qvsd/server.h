/*
 * server.h: qvsd's listener and its client connections.
 *
 * NOTES
 * Each accepted connection gets a thread that reads its frames and, after a login, runs each
 * request itself and writes its reply: the common request crosses no thread. A cancel frame
 * or a client that goes away must still reach a request that blocks in the engine (a lock
 * wait, an attach wait, a scripted delay), so the engine tells the connection when one of
 * its requests is about to block (Session::set_wait_hook); only then does a second thread of
 * the connection (made the first time it is needed) watch the socket until the request is
 * over. It cancels the request on a cancel frame for it, and drops the session when the
 * client logs out, goes away or speaks wrongly; the reply leaves only once it has stopped.
 *
 * Slots: at most Limits::max_connections connections are open. When all are taken, a new
 * client first gets the slot of a connection that has not logged in within the login
 * time-out, else that of the session idle longest past the idle time-out with no branch
 * attached (a session is never taken in the middle of a request); only if there is none is
 * it refused, with a login-refused frame that says why. A refused socket is kept a moment to
 * read what the client already sent, so that its close does not reset the refusal away.
 *
 * File descriptors are closed only by the thread that reaps a finished connection, so stop()
 * and the reclaiming of slots can shut down any connection still listed without racing a
 * reuse of its number.
 */
#ifndef QVSD_SERVER_H
#define QVSD_SERVER_H

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/os/net.h"
#include "qvs/engine.h"

namespace qvsd {

struct Limits {
  // A client must have logged in this long after connecting.
  std::chrono::milliseconds login_timeout{10000};
  // A session with no request and no branch attached for this long gives its slot to a new
  // client when every slot is taken. 0: never.
  std::chrono::milliseconds idle_timeout{60000};
  size_t max_connections = 512;
  // Every connection's socket: a client whose host vanished has its session ended (and its
  // attached branch rolled back) within about a minute instead of never.
  zos::KeepAlive keepalive{30000, 5000, 4, 60000};
};

class Server {
 public:
  Server(std::shared_ptr<qvs::Engine> engine, Log *log, Limits limits = {});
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
  using Clock = std::chrono::steady_clock;
  struct Refused {
    int fd;
    Clock::time_point until;
  };

  void accept_one();
  void reap(bool all);
  // Frees a slot held by a connection past the login time-out or an idle session; false
  // when there is none. Called with mu_ held.
  bool reclaim_slot(Clock::time_point now);
  void refuse(int fd, const std::string &peer, size_t open);
  // Reads and drops what refused clients send until they close or their moment is over.
  void drain_refused(const std::vector<bool> &readable, Clock::time_point now);

  std::shared_ptr<qvs::Engine> engine_;
  Log *log_;
  const Limits limits_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_
  std::list<std::unique_ptr<Connection>> conns_;
  // The acceptor thread's own.
  std::vector<Refused> refused_;
  QuietLine slot_refusals_;
  QuietLine accept_errors_;
  // Any connection's thread.
  QuietLine login_refusals_;
  QuietLine early_ends_;
};

}  // namespace qvsd

#endif
