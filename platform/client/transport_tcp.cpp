/*
 * transport_tcp.cpp: the tcp transport: one qvsd session over one TCP connection, in the
 * frames of qvs/wire.h (docs/qvsd.md).
 *
 * NOTES
 * Only the thread running execute() reads the socket. cancel() writes a cancel frame naming
 * the running request's sequence number, so a cancel that crosses the reply on the wire
 * cannot hit the next request: the server ignores a cancel whose request is over. drop()
 * shuts the socket down, which wakes a blocked read; the descriptor itself is closed only
 * when the link is destroyed, so no other thread can find its number reused.
 */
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
#include <mutex>

#include "platform/client/transport.h"
#include "qvs/wire.h"

namespace zorcli {

namespace wire = qvs::wire;

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kLoginTimeoutMs = 30000;
constexpr int kLogoutTimeoutMs = 5000;

wire::RequestKind kind_of(Request::Kind k) {
  using K = Request::Kind;
  using W = wire::RequestKind;
  switch (k) {
    case K::kRpc:
      return W::kRpc;
    case K::kLanguage:
      return W::kLanguage;
    case K::kCursorDeclare:
      return W::kCursorDeclare;
    case K::kCursorOpen:
      return W::kCursorOpen;
    case K::kCursorFetch:
      return W::kCursorFetch;
    case K::kCursorClose:
      return W::kCursorClose;
    case K::kCursorDeallocate:
      return W::kCursorDeallocate;
    case K::kDynamicPrepare:
      return W::kDynamicPrepare;
    case K::kDynamicExecute:
      return W::kDynamicExecute;
    case K::kDynamicDeallocate:
      return W::kDynamicDeallocate;
  }
  return W::kLanguage;
}

qvs::Reply dropped_reply() {
  qvs::Reply r;
  r.items.push_back(qvs::dropped());
  return r;
}

// Connects within the time-out; -1 when no address of the host answers.
int connect_to(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int connected = -1;
  for (addrinfo *ai = res; ai != nullptr && connected < 0; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      rc = (::poll(&p, 1, kConnectTimeoutMs) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
               ? 0
               : -1;
    }
    if (rc == 0) {
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  freeaddrinfo(res);
  return connected;
}

class TcpLink final : public Link {
 public:
  explicit TcpLink(int fd) : fd_(fd) {}
  ~TcpLink() override {
    close();
    ::close(fd_);
  }

  qvs::Reply execute(const Request &request) override {
    wire::Request w;
    w.kind = kind_of(request.kind);
    w.name = request.name;
    w.text = request.text;
    w.params = request.params;
    w.rows = request.rows;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (dead_ || closed_) return dropped_reply();
      w.seq = ++seq_;
      if (!wire::write_all(fd_, wire::encode_request(w))) {
        break_link();
        return dropped_reply();
      }
      running_ = true;
    }
    qvs::Reply reply;
    wire::Frame f;
    wire::ReplyFrame rf;
    const bool ok = wire::read_frame(fd_, wire::kMaxServerFrame, &f) == wire::ReadEnd::kFrame &&
                    f.type == wire::FrameType::kReply && wire::decode_reply(f.payload, &rf) &&
                    rf.seq == w.seq;
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    if (!ok || dead_) {
      break_link();
      return dropped_reply();
    }
    if (rf.reply.is_dropped()) break_link();
    return std::move(rf.reply);
  }

  void cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ && !dead_) wire::write_all(fd_, wire::encode_cancel(seq_));
  }

  void drop() override {
    std::lock_guard<std::mutex> lock(mu_);
    break_link();
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!dead_ && wire::write_all(fd_, wire::encode_logout())) {
      // Wait for the server to have closed the session, as a logout does in the process.
      wire::Frame f;
      while (wire::read_frame(fd_, wire::kMaxServerFrame, &f, kLogoutTimeoutMs) ==
                 wire::ReadEnd::kFrame &&
             f.type != wire::FrameType::kLogoutDone) {
      }
    }
    break_link();
  }

 private:
  // The caller holds mu_.
  void break_link() {
    dead_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  std::mutex mu_;  // guards the fields below and every write
  uint32_t seq_ = 0;
  bool running_ = false;
  bool dead_ = false;
  bool closed_ = false;
};

}  // namespace

LoginResult tcp_login(const Address &address, const Credentials &who) {
  LoginResult r;
  r.error = Err::kTransportUnavailable;
  r.detail = "tcp (to " + address.host + " port " + std::to_string(address.port) + ")";
  const int fd = connect_to(address.host, address.port);
  if (fd < 0) return r;
  std::string frame = wire::encode_login({who.user, who.password, who.application});
  const bool sent = wire::write_all(fd, frame);
  std::fill(frame.begin(), frame.end(), '\0');
  wire::Frame f;
  if (!sent ||
      wire::read_frame(fd, wire::kMaxServerFrame, &f, kLoginTimeoutMs) != wire::ReadEnd::kFrame) {
    ::close(fd);
    return r;
  }
  wire::LoginOk ok;
  if (f.type == wire::FrameType::kLoginOk && wire::decode_login_ok(f.payload, &ok)) {
    r.link = std::make_unique<TcpLink>(fd);
    return r;
  }
  ::close(fd);
  if (f.type == wire::FrameType::kLoginRefused &&
      wire::decode_login_refused(f.payload, &r.refusal)) {
    r.refused = true;
    r.error = Err::kLoginRefused;
    r.detail = r.refusal.text;
  }
  return r;
}

}  // namespace zorcli
