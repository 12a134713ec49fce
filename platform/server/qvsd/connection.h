/*
 * connection.h: one client connection of qvsd (server.h tells how requests and cancels
 * travel). Internal to qvsd.
 *
 * Lifecycle:
 *   1. accepted: phase kLogin, its thread reads the login frame (at most login_timeout);
 *   2. phase kCheckingLogin while the engine checks the password;
 *   3. phase kSession: the thread reads a frame, runs a request, sends its reply, and again;
 *   4. the client logs out or goes away, the engine drops the session, the server stops, or
 *      the slot is reclaimed: the session is closed as at logout, the thread ends (done) and
 *      the acceptor reaps it, closing the socket.
 * A slot is reclaimed (reclaimed set, socket shut down) before the login is through (kLogin,
 * kCheckingLogin: a login that succeeds meanwhile has its session closed unused) or in
 * kSession between requests; the reading thread checks the flag under mu before it starts a
 * request, so a request is either carried out whole or not at all.
 */
#ifndef QVSD_CONNECTION_H
#define QVSD_CONNECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "qvs/engine.h"
#include "qvs/wire.h"
#include "server.h"

namespace qvsd {

enum class Phase : uint8_t { kLogin, kCheckingLogin, kSession };

// What the watching thread saw while a request blocked.
enum class ClientEnd : uint8_t { kNone, kLogout, kGone, kProtocol };

struct Server::Connection {
  using Clock = std::chrono::steady_clock;

  Connection(int f, std::string p, Server *s)
      : fd(f),
        peer(std::move(p)),
        server(s),
        engine(s->engine_),
        log(s->log_),
        limits(s->limits_),
        reader(f) {}
  ~Connection();

  void serve();

  const int fd;
  const std::string peer;
  Server *const server;
  const std::shared_ptr<qvs::Engine> engine;
  Log *const log;
  const Limits limits;
  const Clock::time_point accepted = Clock::now();
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> reclaimed{false};  // set under mu
  // Every read of fd: the serving thread's, or the watching thread's while a request runs.
  qvs::wire::FrameReader reader;

  std::mutex mu;  // guards the fields below (and `reclaimed` being set)
  Phase phase = Phase::kLogin;
  uint32_t session_id = 0;
  // Set with the session (kSession), for the caps on sessions per peer and per user.
  std::string host;
  std::string user;
  bool admin = false;
  bool running = false;  // a request is being carried out
  uint32_t running_seq = 0;
  Clock::time_point last_done{};  // the login or the end of the last request

 private:
  bool log_in();
  bool wait_out(std::chrono::milliseconds ms);  // false when the client is gone
  // Runs one request and sends its reply. False when the connection is to end; *why says
  // why unless the server ended the session (*server_dropped) or the client logged out.
  bool carry_out(const qvs::wire::Request &r, bool *logout, bool *server_dropped, std::string *why);
  bool send(const std::string &frame);
  void protocol_error(const std::string &why);

  // The watching thread (server.h): on_wait is the engine's wait hook; finish() stops the
  // watch once the request is over and tells what it saw.
  void on_wait();
  void watch_loop();
  ClientEnd watch(uint32_t seq, std::string *why);
  ClientEnd finish(std::string *why);
  void stop_watcher();

  std::mutex write_mu;  // one frame at a time on the socket
  std::unique_ptr<qvs::Session> session;

  // Watching, guarded by mu.
  std::condition_variable watch_cv;
  std::thread watcher;
  int wake_fd = -1;  // an eventfd: finish() ends the watcher's poll with it
  bool watching = false;
  bool quit = false;
  ClientEnd seen = ClientEnd::kNone;
  std::string seen_why;
};

}  // namespace qvsd

#endif
