// qvsd's listener, and the two threads of every client connection.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "qvs/wire.h"

namespace qvsd {

namespace wire = qvs::wire;

namespace {

// An unauthenticated peer may not hold a thread for longer than this.
constexpr int kLoginTimeoutMs = 10000;
constexpr size_t kMaxConnections = 512;
// How often a cancel is repeated while its request has not yet reached the engine.
constexpr auto kCancelRetry = std::chrono::milliseconds(10);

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

qvs::Reply run_request(qvs::Session &s, const wire::Request &r) {
  using K = wire::RequestKind;
  switch (r.kind) {
    case K::kRpc:
      return s.rpc(r.name, r.params);
    case K::kLanguage:
      return s.language(r.text);
    case K::kCursorDeclare:
      return s.cursor_declare(r.name, r.text);
    case K::kCursorOpen:
      return s.cursor_open(r.name);
    case K::kCursorFetch:
      return s.cursor_fetch(r.name, r.rows);
    case K::kCursorClose:
      return s.cursor_close(r.name);
    case K::kCursorDeallocate:
      return s.cursor_deallocate(r.name);
    case K::kDynamicPrepare:
      return s.dynamic_prepare(r.name, r.text);
    case K::kDynamicExecute:
      return s.dynamic_execute(r.name, r.params);
    case K::kDynamicDeallocate:
      return s.dynamic_deallocate(r.name);
  }
  return qvs::Reply{};
}

const char *read_end_text(wire::ReadEnd e) {
  switch (e) {
    case wire::ReadEnd::kFrame:
      return "frame";
    case wire::ReadEnd::kClosed:
      return "closed by the client";
    case wire::ReadEnd::kTooLong:
      return "frame too long";
    case wire::ReadEnd::kBadType:
      return "unknown frame type";
    case wire::ReadEnd::kTimeout:
      return "no login in time";
  }
  return "?";
}

}  // namespace

struct Server::Connection {
  Connection(int f, std::string p, std::shared_ptr<qvs::Engine> e, Log *l)
      : fd(f), peer(std::move(p)), engine(std::move(e)), log(l) {}

  void serve();
  void execute_loop();
  // The reader's side of a cancel frame: repeat the cancel until the request is over, since
  // it may not have reached the engine yet when the frame arrives.
  void cancel(uint32_t seq);
  bool send(const std::string &frame) {
    std::lock_guard<std::mutex> lock(write_mu);
    return wire::write_all(fd, frame);
  }
  void protocol_error(const std::string &why) {
    log->line("connection from %s: protocol error: %s", peer.c_str(), why.c_str());
    send(wire::encode_error(why));
  }

  const int fd;
  const std::string peer;
  std::shared_ptr<qvs::Engine> engine;
  Log *log;
  std::thread thread;
  std::atomic<bool> done{false};

  std::mutex write_mu;  // one frame at a time on the socket
  std::unique_ptr<qvs::Session> session;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::optional<wire::Request> job;  // read, not yet taken by the executor
  bool running = false;
  uint32_t running_seq = 0;
  bool quit = false;
  bool server_dropped = false;  // the engine ended the session, not the client
};

void Server::Connection::execute_loop() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    cv.wait(lock, [this] { return quit || job.has_value(); });
    if (!job) return;
    wire::Request r = std::move(*job);
    job.reset();
    running = true;
    running_seq = r.seq;
    lock.unlock();
    const qvs::Reply reply = run_request(*session, r);
    std::string frame = wire::encode_reply(r.seq, reply);
    bool end = reply.is_dropped();
    if (frame.size() - wire::kHeaderSize > wire::kMaxServerFrame) {
      log->line("session %u: a reply of %zu bytes is too long to send", session->id(),
                frame.size());
      frame = wire::encode_error("reply too long");
      end = true;
    }
    // Over before its reply leaves: the client may send its next request the moment the
    // reply arrives, and the reader must not take that for a second request at once.
    lock.lock();
    running = false;
    // The reader sets quit in the same locked step in which it drops the session of a
    // client that went away; a dropped reply without it is the engine's own doing.
    if (reply.is_dropped() && !quit) server_dropped = true;
    cv.notify_all();
    lock.unlock();
    // A dead session ends the connection; the reader sees it close and cleans up.
    if (!send(frame) || end) ::shutdown(fd, SHUT_RDWR);
    lock.lock();
  }
}

void Server::Connection::cancel(uint32_t seq) {
  std::unique_lock<std::mutex> lock(mu);
  auto pending = [&] { return (job && job->seq == seq) || (running && running_seq == seq); };
  while (pending()) {
    lock.unlock();
    session->cancel();
    lock.lock();
    cv.wait_for(lock, kCancelRetry, [&] { return !pending(); });
  }
}

void Server::Connection::serve() {
  wire::Frame f;
  wire::ReadEnd end = wire::read_frame(fd, wire::kMaxClientFrame, &f, kLoginTimeoutMs);
  wire::Login login;
  if (end != wire::ReadEnd::kFrame) {
    log->line("connection from %s ended before a login: %s", peer.c_str(), read_end_text(end));
    if (end != wire::ReadEnd::kClosed) send(wire::encode_error(read_end_text(end)));
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  const bool decoded = f.type == wire::FrameType::kLogin && wire::decode_login(f.payload, &login);
  std::fill(f.payload.begin(), f.payload.end(), '\0');
  if (!decoded) {
    protocol_error("expected a login");
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  qvs::LoginResult lr = engine->login(login.user, login.password, login.application);
  std::fill(login.password.begin(), login.password.end(), '\0');
  if (!lr.session) {
    log->line("login of %s (%s) from %s refused: %s", login.user.c_str(), login.application.c_str(),
              peer.c_str(), lr.refusal.text.c_str());
    send(wire::encode_login_refused(lr.refusal));
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  session = std::move(lr.session);
  const uint32_t id = session->id();
  log->line("login of %s (%s) from %s: session %u", login.user.c_str(), login.application.c_str(),
            peer.c_str(), id);
  if (!send(wire::encode_login_ok({id, engine->server_name()}))) {
    session->close();
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  std::thread executor([this] { execute_loop(); });

  const char *why = nullptr;
  std::string detail;
  bool logout = false;
  for (;;) {
    end = wire::read_frame(fd, wire::kMaxClientFrame, &f);
    if (end != wire::ReadEnd::kFrame) {
      why = read_end_text(end);
      if (end != wire::ReadEnd::kClosed) protocol_error(why);
      break;
    }
    if (f.type == wire::FrameType::kRequest) {
      wire::Request r;
      if (!wire::decode_request(f.payload, &r)) {
        why = "malformed request";
        protocol_error(why);
        break;
      }
      std::lock_guard<std::mutex> lock(mu);
      if (job || running) {
        why = "a request while another runs";
        protocol_error(why);
        break;
      }
      job = std::move(r);
      cv.notify_all();
    } else if (f.type == wire::FrameType::kCancel) {
      uint32_t seq = 0;
      if (!wire::decode_cancel(f.payload, &seq)) {
        why = "malformed cancel";
        protocol_error(why);
        break;
      }
      cancel(seq);
    } else if (f.type == wire::FrameType::kLogout) {
      logout = true;
      break;
    } else {
      why = "unexpected frame";
      protocol_error(why);
      break;
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu);
    // A request still running belongs to a client that is gone: end it now.
    if (job || running) engine->drop_session(id, qvs::DropWhen::kNow);
    job.reset();
    quit = true;
    cv.notify_all();
  }
  executor.join();
  session->close();
  if (logout) {
    send(wire::encode_logout_done());
    log->line("logout of session %u", id);
  } else if (server_dropped) {
    log->line("session %u dropped by the server: connection from %s closed", id, peer.c_str());
  } else {
    log->line("connection of session %u from %s lost (%s): session dropped", id, peer.c_str(), why);
  }
  ::shutdown(fd, SHUT_RDWR);
}

Server::Server(std::shared_ptr<qvs::Engine> engine, Log *log)
    : engine_(std::move(engine)), log_(log) {}

Server::~Server() {
  stop();
  reap(true);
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
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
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

void Server::run() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int pr = ::poll(p, 2, 500);
    reap(false);
    if (pr <= 0 || (p[1].revents & POLLIN) != 0) continue;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = peer_of(ss);
    std::lock_guard<std::mutex> lock(mu_);
    if (conns_.size() >= kMaxConnections) {
      log_->line("connection from %s refused: %zu connections are open", peer.c_str(),
                 conns_.size());
      wire::write_all(fd, wire::encode_error("too many connections"));
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>(fd, peer, engine_, log_);
    Connection *raw = c.get();
    c->thread = std::thread([raw] {
      raw->serve();
      raw->done.store(true);
    });
    conns_.push_back(std::move(c));
  }
  // Shut every connection down; each closes its session as its client would by going away.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  reap(true);
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

}  // namespace qvsd
