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
 * Slots (docs/qvsd.md): at most Limits::max_connections connections are open, of which at
 * most pending_cap() have not logged in; a new one beyond that takes the slot of the oldest
 * of those. When all are taken, a new client first gets the slot of the oldest connection
 * that has not logged in, else that of the session idle longest past the idle time-out with
 * no branch attached (a session is never taken in the middle of a request); only if there
 * is none is it refused, with a login-refused frame that says why. A login the engine
 * accepts is admitted under mu_ (admit), against the administrators' reserve and the caps
 * per peer and per user, so that two logins cannot both take the last slot. A refused socket is kept a moment to
 * read what the client already sent, so that its close does not reset the refusal away.
 *
 * File descriptors are closed only by the thread that reaps a finished connection, so stop()
 * and the reclaiming of slots can shut down any connection still listed without racing a
 * reuse of its number.
 */
#ifndef QVSD_SERVER_H
#define QVSD_SERVER_H

#include <algorithm>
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
  // Connections that have not logged in yet; beyond this many a new one takes the slot of the
  // oldest of them. 0: a quarter of max_connections.
  size_t max_pending_logins = 0;
  // Sessions from one peer address and of one user name; administrators are not held to
  // either. 0: three quarters of max_connections.
  size_t max_sessions_per_peer = 0;
  size_t max_sessions_per_user = 0;
  // Slots that only an administrator's login may take, at most an eighth of max_connections.
  size_t admin_slots = 4;

  size_t pending_cap() const { return std::max<size_t>(1, or_part(max_pending_logins, 1, 4)); }
  size_t peer_cap() const { return or_part(max_sessions_per_peer, 3, 4); }
  size_t user_cap() const { return or_part(max_sessions_per_user, 3, 4); }
  size_t reserved() const { return std::min(admin_slots, max_connections / 8); }
  size_t or_part(size_t set, size_t num, size_t den) const {
    return set != 0 ? set : std::max<size_t>(1, max_connections * num / den);
  }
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
  // Frees the slot of the oldest connection that has not logged in (one still to send its
  // login before one whose login is being checked); false when there is none. mu_ held.
  bool evict_pending(Clock::time_point now);
  // Frees the slot of the session idle longest past the idle time-out with no branch
  // attached; false when there is none. mu_ held.
  bool reclaim_idle(Clock::time_point now);
  // Whether a login that the engine accepted may have its session: the reserve of
  // administrator slots and the caps per peer and per user. False when the slot was taken
  // meanwhile; otherwise *refusal is left empty, or says why the session may not be had.
  bool admit(Connection *c, const std::string &host, const std::string &user, bool admin,
             qvs::ServerMessage *refusal);
  qvs::ServerMessage slot_message(int32_t number, const std::string &text) const;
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
  QuietLine evictions_;
  QuietLine accept_errors_;
  // Any connection's thread.
  QuietLine login_refusals_;
  QuietLine early_ends_;
};

}  // namespace qvsd

#endif
