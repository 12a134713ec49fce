// One client connection of qvsd: the login, the request path on the reading thread, and the
// thread that watches the socket while a request blocks.
#include "connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mask/log_escape.h"

namespace qvsd {

namespace wire = qvs::wire;

namespace {

// A login carries three texts of at most 255 bytes each as the client library sends them;
// an unauthenticated peer gets no more room than this, so that idle connections that claim a
// long frame cannot make the server hold much memory.
constexpr uint32_t kMaxLoginFrame = 16u << 10;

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

Server::Connection::~Connection() {
  stop_watcher();
}

bool Server::Connection::send(const std::string &frame) {
  std::lock_guard<std::mutex> lock(write_mu);
  return wire::write_all(fd, frame);
}

void Server::Connection::protocol_error(const std::string &why) {
  log->line("connection from %s: protocol error: %s", peer.c_str(), why.c_str());
  send(wire::encode_error(why));
}

bool Server::Connection::log_in() {
  wire::Frame f;
  const int timeout_ms = static_cast<int>(limits.login_timeout.count());
  const wire::ReadEnd end = reader.read(kMaxLoginFrame, &f, timeout_ms);
  if (end != wire::ReadEnd::kFrame) {
    // A reclaimed slot was logged by the acceptor.
    if (reclaimed.load()) return false;
    size_t events = 0;
    if (server->early_ends_.due(&events)) {
      log->line("connection from %s ended before a login: %s (%zu since the last such line)",
                peer.c_str(), read_end_text(end), events);
    }
    if (end != wire::ReadEnd::kClosed) send(wire::encode_error(read_end_text(end)));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (reclaimed.load()) return false;
    phase = Phase::kCheckingLogin;
  }
  wire::Login login;
  const bool decoded = f.type == wire::FrameType::kLogin && wire::decode_login(f.payload, &login);
  std::fill(f.payload.begin(), f.payload.end(), '\0');
  reader.wipe_read();
  if (!decoded) {
    protocol_error("expected a login");
    return false;
  }
  const std::string peer_host = peer.substr(0, peer.rfind(':'));
  qvs::LoginFrom from{peer_host, [this](std::chrono::milliseconds ms) { return wait_out(ms); }};
  qvs::LoginResult lr = engine->login(login.user, login.password, login.application, from);
  std::fill(login.password.begin(), login.password.end(), '\0');
  // Both names are the client's choice: a user named like "tm-Psecret" holds what looks like
  // a password, and either may hold a line end that would forge a line of its own.
  const std::string shown_user = zor::shown_name(login.user);
  const std::string application = zor::shown_name(login.application);
  // The server may take the slot while the login is checked; then nothing more is said.
  bool reclaimed_meanwhile = false;
  if (lr.session) {
    reclaimed_meanwhile =
        !server->admit(this, peer_host, lr.session->user(), lr.session->admin(), &lr.refusal);
    if (reclaimed_meanwhile || !lr.refusal.text.empty()) {
      lr.session->close();
      lr.session.reset();
    }
  }
  if (!lr.session) {
    if (reclaimed_meanwhile || reclaimed.load()) return false;
    size_t events = 0;
    if (server->login_refusals_.due(&events)) {
      log->line("login of %s (%s) from %s refused: %s (%zu refused since the last such line)",
                shown_user.c_str(), application.c_str(), peer.c_str(), lr.refusal.text.c_str(),
                events);
    }
    send(wire::encode_login_refused(lr.refusal));
    return false;
  }
  session = std::move(lr.session);
  session->set_wait_hook([this] { on_wait(); });
  const uint32_t id = session->id();
  {
    std::lock_guard<std::mutex> lock(mu);
    session_id = id;
  }
  log->line("login of %s (%s) from %s: session %u", shown_user.c_str(), application.c_str(),
            peer.c_str(), id);
  if (!send(wire::encode_login_ok({id, engine->server_name()}))) {
    session->close();
    return false;
  }
  return true;
}

// The back-off of a login: the connection stays open, but a client that goes away (or whose
// slot is taken) ends the wait, and whatever it sends meanwhile is dropped.
bool Server::Connection::wait_out(std::chrono::milliseconds ms) {
  const Clock::time_point until = Clock::now() + ms;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return !reclaimed.load();
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno != EINTR) return false;
    if (pr > 0) {
      char scratch[512];
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
      }
    }
    if (reclaimed.load()) return false;
  }
}

void Server::Connection::serve() {
  if (!log_in()) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  const uint32_t id = session->id();
  std::string why;
  bool logout = false;
  bool server_dropped = false;
  wire::Frame f;
  for (;;) {
    const wire::ReadEnd end = reader.read(wire::kMaxClientFrame, &f);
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
      if (!carry_out(r, &logout, &server_dropped, &why)) break;
    } else if (f.type == wire::FrameType::kCancel) {
      // No request runs: the cancel crossed its reply on the wire and is over.
      uint32_t seq = 0;
      if (!wire::decode_cancel(f.payload, &seq)) {
        why = "malformed cancel";
        protocol_error(why);
        break;
      }
    } else if (f.type == wire::FrameType::kLogout) {
      logout = true;
      break;
    } else {
      why = "unexpected frame";
      protocol_error(why);
      break;
    }
  }

  stop_watcher();
  session->close();
  if (reclaimed.load()) {
    // The acceptor logged why it took the slot.
  } else if (logout) {
    send(wire::encode_logout_done());
    log->line("logout of session %u", id);
  } else if (server_dropped) {
    log->line("session %u dropped by the server: connection from %s closed", id, peer.c_str());
  } else {
    log->line("connection of session %u from %s lost (%s): session dropped", id, peer.c_str(),
              why.c_str());
  }
  ::shutdown(fd, SHUT_RDWR);
}

bool Server::Connection::carry_out(const wire::Request &r, bool *logout, bool *server_dropped,
                                   std::string *why) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (reclaimed.load()) return false;
    running = true;
    running_seq = r.seq;
  }
  const qvs::Reply reply = run_request(*session, r);
  std::string seen_text;
  const ClientEnd client = finish(&seen_text);
  std::string frame = wire::encode_reply(r.seq, reply);
  bool end = reply.is_dropped();
  if (frame.size() - wire::kHeaderSize > wire::kMaxServerFrame) {
    log->line("session %u: a reply of %zu bytes is too long to send", session->id(), frame.size());
    frame = wire::encode_error("reply too long");
    end = true;
  }
  const bool sent = send(frame);
  switch (client) {
    case ClientEnd::kNone:
      break;
    case ClientEnd::kLogout:
      *logout = true;
      return false;
    case ClientEnd::kGone:
    case ClientEnd::kProtocol:
      *why = seen_text;
      return false;
  }
  if (reply.is_dropped()) {
    *server_dropped = true;
    return false;
  }
  if (!sent || end) {
    *why = sent ? "reply too long" : "the reply could not be sent";
    return false;
  }
  return true;
}

// ---- Watching the socket while a request blocks -------------------------------------

void Server::Connection::on_wait() {
  std::lock_guard<std::mutex> lock(mu);
  if (!running || watching || quit || seen != ClientEnd::kNone) return;
  if (!watcher.joinable()) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a watcher the request still runs; only a cancel cannot reach it.
    if (wake_fd < 0) return;
    watcher = std::thread([this] { watch_loop(); });
  }
  watching = true;
  watch_cv.notify_all();
}

void Server::Connection::watch_loop() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    watch_cv.wait(lock, [this] { return quit || watching; });
    if (quit) return;
    while (running && seen == ClientEnd::kNone) {
      const uint32_t seq = running_seq;
      lock.unlock();
      std::string why;
      const ClientEnd e = watch(seq, &why);
      lock.lock();
      if (e != ClientEnd::kNone) {
        seen = e;
        seen_why = std::move(why);
      }
    }
    watching = false;
    watch_cv.notify_all();
  }
}

// Waits for a frame or for finish(). A cancel of the running request cancels it and returns
// kNone; an ending frame drops the session (the request then ends at once) and says why.
ClientEnd Server::Connection::watch(uint32_t seq, std::string *why) {
  // A frame that came in behind the request is read at once: the socket has nothing to say.
  if (!reader.buffered()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return ClientEnd::kNone;  // EINTR: the caller looks again
    if ((p[1].revents & POLLIN) != 0) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd, &n, sizeof n);
      return ClientEnd::kNone;
    }
    if (p[0].revents == 0) return ClientEnd::kNone;
  }
  wire::Frame f;
  const wire::ReadEnd end = reader.read(wire::kMaxClientFrame, &f);
  ClientEnd e = ClientEnd::kProtocol;
  if (end != wire::ReadEnd::kFrame) {
    *why = read_end_text(end);
    if (end == wire::ReadEnd::kClosed) e = ClientEnd::kGone;
  } else if (f.type == wire::FrameType::kCancel) {
    uint32_t target = 0;
    if (wire::decode_cancel(f.payload, &target)) {
      if (target == seq) session->cancel();
      return ClientEnd::kNone;
    }
    *why = "malformed cancel";
  } else if (f.type == wire::FrameType::kLogout) {
    e = ClientEnd::kLogout;
  } else if (f.type == wire::FrameType::kRequest) {
    *why = "a request while another runs";
  } else {
    *why = "unexpected frame";
  }
  if (e == ClientEnd::kProtocol) protocol_error(*why);
  // A request still running belongs to a client that is gone: end it now.
  engine->drop_session(session->id(), qvs::DropWhen::kNow);
  return e;
}

ClientEnd Server::Connection::finish(std::string *why) {
  std::unique_lock<std::mutex> lock(mu);
  running = false;
  last_done = Clock::now();
  if (watching) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
    watch_cv.wait(lock, [this] { return !watching; });
  }
  const ClientEnd e = seen;
  *why = std::move(seen_why);
  seen = ClientEnd::kNone;
  seen_why.clear();
  return e;
}

void Server::Connection::stop_watcher() {
  {
    std::lock_guard<std::mutex> lock(mu);
    quit = true;
    watch_cv.notify_all();
  }
  if (watcher.joinable()) watcher.join();
  if (wake_fd >= 0) {
    ::close(wake_fd);
    wake_fd = -1;
  }
}

}  // namespace qvsd
