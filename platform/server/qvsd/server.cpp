// qvsd's listener: accepting, the slots of the connection limit, refusals, reaping.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "connection.h"
#include "qvs/wire.h"

namespace qvsd {

namespace wire = qvs::wire;

namespace {

// A refused client is given this long to read its refusal before its socket is closed, and
// at most this many are kept waiting at once (beyond that they are closed at once).
constexpr auto kRefusalLinger = std::chrono::seconds(2);
constexpr size_t kMaxRefusedKept = 64;
constexpr int32_t kNoFreeConnection = 30029;
constexpr int32_t kPeerFull = 30030;
constexpr int32_t kUserFull = 30031;
// Connections the kernel completes before they are accepted. A burst beyond it has its
// handshakes dropped and retried only a second or more later, so it is sized for a burst of
// the whole connection limit.
constexpr int kBacklog = 1024;

// IPv6 hosts get brackets, so that the port follows the last colon in both forms; listen() relies
// on this to read the port back. Another address family gives "[?]:0".
std::string peer_of(const sockaddr_storage &ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

long long millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Server::Server(std::shared_ptr<qvs::Engine> engine, Log *log, Limits limits)
    : engine_(std::move(engine)), log_(log), limits_(limits) {}

// run() must have returned before this, as main ensures by joining the acceptor: reap(true) waits
// for the threads still listed but does not shut their sockets down itself.
Server::~Server() {
  stop();
  reap(true);
  for (const Refused &r : refused_) ::close(r.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool Server::listen(const std::string &host, int port, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(gai);
    return false;
  }
  std::string why = "no address";
  // The addresses are tried in the resolver's order and the first that can be bound and listened
  // on is used; why keeps the last failure for the message.
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (listen_fd_ < 0) {
    *error = "cannot listen on " + host + " port " + service + ": " + why;
    return false;
  }
  // Asked back from the socket because port 0 lets the system choose; the port number is then cut
  // from the text after its last colon.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
  address_ = peer_of(ss);
  port_ = static_cast<int>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Takes the finished connections (or all) out of the list under mu_ but joins them after releasing
// it: a thread may be waiting for mu_ in admit(), and joining it with the lock held would never
// end. The descriptor is closed only after the join, so its number cannot be reused while the
// thread still works with it.
void Server::reap(bool all) {
  std::list<std::unique_ptr<Connection>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done.load()) {
        gone.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &c : gone) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

// Called with mu_ held, like reclaim_idle(); a connection's own mu is taken after it, one at a
// time. Clients still to send their login go first, then those whose password is being checked. At
// most one is marked, and its thread is not waited for; reap() collects it later.
bool Server::evict_pending(Clock::time_point now) {
  // conns_ is in the order of acceptance: the first found is the oldest.
  for (Phase phase : {Phase::kLogin, Phase::kCheckingLogin}) {
    for (auto &c : conns_) {
      if (c->done.load() || c->reclaimed.load()) continue;
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->phase != phase) continue;
      // admit() tests this flag under the same mutex, so a login that succeeds from now on does
      // not become a session. The shutdown wakes the thread if it is blocked on the socket, and
      // the descriptor stays open for reap().
      c->reclaimed.store(true);
      ::shutdown(c->fd, SHUT_RDWR);
      size_t events = 0;
      if (evictions_.due(&events)) {
        log_->line(
            "connection from %s: no login after %lld ms: closed to make room for a new client "
            "(%zu closed since the last such line)",
            c->peer.c_str(), millis(now - c->accepted), events);
      }
      return true;
    }
  }
  return false;
}

// Frees at most one slot: it collects the sessions idle long enough, asks the engine with no
// connection's mu held, then closes the longest idle one that still qualifies. A time-out of 0
// turns this off. Passing the time-out does not close a session by itself; that happens here when
// a new client needs the room.
bool Server::reclaim_idle(Clock::time_point now) {
  if (limits_.idle_timeout.count() == 0) return false;
  // The sessions idle past the time-out, longest idle first; the engine tells which of
  // them have a branch attached, and those keep their slots.
  std::vector<std::pair<Clock::time_point, Connection *>> idle;
  for (auto &c : conns_) {
    if (c->done.load() || c->reclaimed.load()) continue;
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->phase == Phase::kSession && !c->running && now - c->last_done >= limits_.idle_timeout) {
      idle.emplace_back(c->last_done, c.get());
    }
  }
  if (idle.empty()) return false;
  std::sort(idle.begin(), idle.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::set<uint32_t> with_branch;
  for (const qvs::SessionInfo &s : engine_->sessions()) {
    if (!s.attached_branch.empty()) with_branch.insert(s.id);
  }
  for (const auto &[since, c] : idle) {
    std::lock_guard<std::mutex> lock(c->mu);
    // Looked at again: a request may have run since (and attached a branch).
    if (c->running || c->last_done != since || with_branch.count(c->session_id) != 0) continue;
    c->reclaimed.store(true);
    ::shutdown(c->fd, SHUT_RDWR);
    log_->line(
        "session %u from %s idle for %lld ms with no branch attached: closed to make "
        "room for a new client",
        c->session_id, c->peer.c_str(), millis(now - since));
    return true;
  }
  return false;
}

qvs::ServerMessage Server::slot_message(int32_t number, const std::string &text) const {
  qvs::ServerMessage m;
  m.number = number;
  m.severity = 14;
  m.text = text;
  m.server = engine_->server_name();
  return m;
}

// Decides whether a login becomes a session. False means the slot was reclaimed meanwhile; true
// with text in *refusal means refused; true without it means the phase is now kSession. Holding
// mu_ throughout keeps two logins from both taking the last place. Admins skip the caps and are
// not counted in them.
bool Server::admit(Connection *self, const std::string &host, const std::string &user, bool admin,
                   qvs::ServerMessage *refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  if (!admin) {
    size_t sessions = 0, of_host = 0, of_user = 0;
    for (auto &c : conns_) {
      if (c.get() == self || c->done.load() || c->reclaimed.load()) continue;
      std::lock_guard<std::mutex> cl(c->mu);
      if (c->phase != Phase::kSession || c->admin) continue;
      ++sessions;
      of_host += c->host == host ? 1 : 0;
      of_user += c->user == user ? 1 : 0;
    }
    // self is not in the count. With a limit of 100 and 4 reserved, room is 96, so a login that
    // finds 96 other sessions gets in only if an idle one gives way.
    const size_t room = limits_.max_connections - limits_.reserved();
    if (sessions >= room && !reclaim_idle(now)) {
      *refusal = slot_message(kNoFreeConnection, "The server has no free connection: all " +
                                                     std::to_string(room) +
                                                     " are in use and none is idle. Try again "
                                                     "later.");
    } else if (of_host >= limits_.peer_cap()) {
      *refusal =
          slot_message(kPeerFull, "The server takes at most " + std::to_string(limits_.peer_cap()) +
                                      " sessions from one address. Try again later.");
    } else if (of_user >= limits_.user_cap()) {
      *refusal =
          slot_message(kUserFull, "The server takes at most " + std::to_string(limits_.user_cap()) +
                                      " sessions of one user. Try again later.");
    }
  }
  // Taken only now: reclaim_idle() above locks the mu of connections in the list, self among them,
  // and one thread must not lock a std::mutex twice.
  std::lock_guard<std::mutex> own(self->mu);
  if (self->reclaimed.load()) return false;
  if (!refusal->text.empty()) return true;
  self->host = host;
  self->user = user;
  self->admin = admin;
  self->last_done = now;
  self->phase = Phase::kSession;
  return true;
}

// Sends the refusal and keeps the socket for a while, because closing it with unread input, such
// as the client's login frame, makes TCP reset the connection, and the client could lose the
// message. SHUT_WR still shows it the end of the stream.
void Server::refuse(int fd, const std::string &peer, size_t open) {
  qvs::ServerMessage m;
  m.number = kNoFreeConnection;
  m.severity = 14;
  m.text = "The server has no free connection: all " + std::to_string(open) +
           " are in use and none is idle. Try again later.";
  m.server = engine_->server_name();
  // A fresh socket's send buffer takes the small frame without blocking.
  wire::write_all(fd, wire::encode_login_refused(m));
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point now = Clock::now();
  if (refused_.size() < kMaxRefusedKept) {
    refused_.push_back({fd, now + kRefusalLinger});
  } else {
    ::close(fd);
  }
  size_t events = 0;
  if (slot_refusals_.due(&events)) {
    log_->line(
        "connection from %s refused: all %zu connections are in use (%zu refused since "
        "the last such line)",
        peer.c_str(), open, events);
  }
}

// Reads and discards what refused clients send, and closes each once the client closes, the read
// fails or its time is up. readable[i] belongs to refused_[i], so this must run after the poll and
// before accept_one() can add an entry.
void Server::drain_refused(const std::vector<bool> &readable, Clock::time_point now) {
  size_t kept = 0;
  for (size_t i = 0; i < refused_.size(); ++i) {
    Refused r = refused_[i];
    bool finished = now >= r.until;
    if (!finished && i < readable.size() && readable[i]) {
      char scratch[4096];
      const ssize_t n = ::recv(r.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      finished = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (finished) {
      ::close(r.fd);
    } else {
      refused_[kept++] = r;
    }
  }
  refused_.resize(kept);
}

void Server::accept_one() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays queued; try again soon rather than spin on it.
      const int error = errno;
      size_t events = 0;
      if (accept_errors_.due(&events)) {
        log_->line("cannot accept a connection: %s", std::strerror(error));
      }
      ::poll(nullptr, 0, 50);
    }
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Without the probes the connection is served all the same.
  zos::socket_keepalive(fd, limits_.keepalive);
  const std::string peer = peer_of(ss);
  // Held until the connection is in conns_: its thread starts before that, but admit() needs mu_
  // too, so no login is admitted before its connection is listed.
  std::lock_guard<std::mutex> lock(mu_);
  size_t open = 0;
  size_t pending = 0;
  for (const auto &c : conns_) {
    if (c->done.load() || c->reclaimed.load()) continue;
    ++open;
    std::lock_guard<std::mutex> cl(c->mu);
    pending += c->phase != Phase::kSession ? 1 : 0;
  }
  // A client that has not logged in holds its slot only until newer ones need it, so that
  // connecting and saying nothing cannot keep real clients out.
  const Clock::time_point now = Clock::now();
  // With too many logins pending, the oldest gives way even if slots are free. Otherwise only a
  // full server needs room, and pending logins go before idle sessions.
  if (pending >= limits_.pending_cap()) {
    evict_pending(now);
  } else if (open >= limits_.max_connections && !evict_pending(now) && !reclaim_idle(now)) {
    refuse(fd, peer, open);
    return;
  }
  auto c = std::make_unique<Connection>(fd, peer, this);
  Connection *raw = c.get();
  c->thread = std::thread([raw] {
    raw->serve();
    raw->done.store(true);
  });
  conns_.push_back(std::move(c));
}

void Server::run() {
  std::vector<pollfd> p;
  std::vector<bool> readable;
  while (!stopping_.load()) {
    p.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    int timeout_ms = 500;
    const Clock::time_point before = Clock::now();
    for (const Refused &r : refused_) {
      p.push_back({r.fd, POLLIN, 0});
      // Shortens the wait to the earliest refusal to expire. The 1 makes up for millis() cutting
      // the fraction: with 1.7 ms left the poll waits 2 ms instead of waking early.
      timeout_ms =
          static_cast<int>(std::clamp<long long>(millis(r.until - before) + 1, 0, timeout_ms));
    }
    const int pr = ::poll(p.data(), p.size(), timeout_ms);
    reap(false);
    readable.assign(refused_.size(), false);
    for (size_t i = 0; i < refused_.size() && pr > 0; ++i) readable[i] = p[i + 2].revents != 0;
    drain_refused(readable, Clock::now());
    // A byte from stop() leads back to the loop's test without accepting another client.
    if (pr <= 0 || (p[1].revents & POLLIN) != 0) continue;
    if ((p[0].revents & POLLIN) != 0) accept_one();
  }
  // Shut every connection down; each closes its session as its client would by going away.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  reap(true);
}

void Server::stop() {
  // Only the first call goes on. The flag is set before the byte is written, so the loop finds it
  // when woken, and run() does not read the byte, so a later poll returns at once too.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

}  // namespace qvsd
