/*
 * transport_tcp.cpp: the tcp transport: one qvsd session over one TCP connection, in the
 * frames of qvs/wire.h (docs/qvsd.md).
 *
 * NOTES
 * Only the thread running execute() reads the socket, through the link's one frame reader
 * (which took over the login's: nothing the server sent is lost between them). cancel() writes a
 * cancel frame naming the running request's sequence number, so a cancel that crosses the reply on
 * the wire cannot hit the next request: the server ignores a cancel whose request is over. drop()
 * shuts the socket down, which wakes a blocked read; the descriptor itself is closed only
 * when the link is destroyed, so no other thread can find its number reused. With
 * CS_REPLY_POLL set, execute() may watch the socket for its reply a bounded while before it
 * blocks (reply_poll.h); what is read, and how, does not change.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/client/reply_poll.h"
#include "platform/client/transport.h"
#include "platform/os/net.h"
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

class TcpLink final : public Link {
 public:
  TcpLink(int fd, wire::FrameReader reader) : fd_(fd), reader_(std::move(reader)) {}
  ~TcpLink() override {
    close();
    zos::socket_close(fd_);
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
    wire::Frame f;
    wire::ReplyFrame rf;
    const bool ok = read_reply(request, &f) && f.type == wire::FrameType::kReply &&
                    wire::decode_reply(f.payload, &rf) && rf.seq == w.seq;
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

  void set_reply_poll(int us) override { poll_bound_us_.store(us, std::memory_order_relaxed); }

  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!dead_ && wire::write_all(fd_, wire::encode_logout())) {
      // Wait for the server to have closed the session, as a logout does in the process.
      wire::Frame f;
      while (reader_.read(wire::kMaxServerFrame, &f, kLogoutTimeoutMs) == wire::ReadEnd::kFrame &&
             f.type != wire::FrameType::kLogoutDone) {
      }
    }
    break_link();
  }

 private:
  // Reads the reply frame of `request`, just sent; with a poll bound set, watching for it a
  // while first when that is likely to pay, and learning how long its kind takes.
  bool read_reply(const Request &request, wire::Frame *f) {
    const int bound = poll_bound_us_.load(std::memory_order_relaxed);
    if (bound <= 0) return reader_.read(wire::kMaxServerFrame, f) == wire::ReadEnd::kFrame;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point sent = Clock::now();
    const uint64_t kind = reply_kind(request);
    int window = polls_.window_us(kind, bound);
    const PollSlot slot(window > 0);
    if (!slot.held()) window = 0;
    const bool ok = reader_.read(wire::kMaxServerFrame, f, -1, window) == wire::ReadEnd::kFrame;
    polls_.learn(
        kind, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
    return ok;
  }

  // The caller holds mu_.
  void break_link() {
    dead_ = true;
    zos::socket_shutdown(fd_);
  }

  const int fd_;
  wire::FrameReader reader_;  // the reading thread's: execute(), or close() after it
  ReplyPoll polls_;           // execute()'s
  std::atomic<int> poll_bound_us_{0};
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
  const int fd = zos::tcp_connect(address.host.c_str(), address.port, kConnectTimeoutMs);
  if (fd < 0) return r;
  // A system that refuses the probes still serves the connection; it only notices a vanished
  // server later.
  zos::socket_keepalive(fd, address.keepalive);
  std::string frame = wire::encode_login({who.user, who.password, who.application});
  const bool sent = wire::write_all(fd, frame);
  std::fill(frame.begin(), frame.end(), '\0');
  wire::Frame f;
  wire::FrameReader reader(fd);
  if (!sent || reader.read(wire::kMaxServerFrame, &f, kLoginTimeoutMs) != wire::ReadEnd::kFrame) {
    zos::socket_close(fd);
    return r;
  }
  wire::LoginOk ok;
  if (f.type == wire::FrameType::kLoginOk && wire::decode_login_ok(f.payload, &ok)) {
    r.link = std::make_unique<TcpLink>(fd, std::move(reader));
    return r;
  }
  zos::socket_close(fd);
  if (f.type == wire::FrameType::kLoginRefused &&
      wire::decode_login_refused(f.payload, &r.refusal)) {
    r.refused = true;
    r.error = Err::kLoginRefused;
    r.detail = r.refusal.text;
  }
  return r;
}

}  // namespace zorcli
