/*
 * Relays frames between clients and a loopback server, and applies the fault at the front of a
 * queue that all connections share. accept_loop() gives each client a thread in serve(), which
 * asks refusing() before it connects upstream and take() at each request frame. Requests are
 * therefore counted across connections, and a queued fault other than a refusal is used up by one
 * of them. stop() relies on fds_ to wake the threads and on threads_ to join them.
 */
#include "tests/torture/proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qvs/wire.h"

namespace torture {

namespace wire = qvs::wire;

namespace {

// Returns -1 on failure, which serve() handles like a refusal: its loop is skipped and the client
// is closed. TCP_NODELAY keeps small frames from being held back.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Rebuilds the header that read_frame() took apart: the payload length in four bytes, highest
// first, then the type. A payload of 258 bytes gives 0, 0, 1, 2.
std::string frame_bytes(const wire::Frame &f) {
  std::string out(wire::kHeaderSize, '\0');
  const uint32_t len = static_cast<uint32_t>(f.payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (24 - 8 * i));
  out[4] = static_cast<char>(f.type);
  return out + f.payload;
}

// With TORTURE_RECORD=DIR, each connection's two byte streams are kept as DIR/c-N and
// DIR/s-N: the seed corpora of the frame fuzz targets come from them.
void record(const std::string &from_client, const std::string &from_server) {
  static std::atomic<int> n{0};
  const char *dir = std::getenv("TORTURE_RECORD");
  if (dir == nullptr) return;
  // The pid keeps the files of several processes apart, the atomic counter those of the connection
  // threads in this one.
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(n++);
  std::ofstream(std::string(dir) + "/c-" + id, std::ios::binary) << from_client;
  std::ofstream(std::string(dir) + "/s-" + id, std::ios::binary) << from_server;
}

}  // namespace

Proxy::~Proxy() {
  stop();
}

bool Proxy::start(int upstream_port) {
  upstream_ = upstream_port;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so bind() picks a free one and getsockname() reads it back.
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void Proxy::arm(Arm what, pid_t victim, int k) {
  std::lock_guard<std::mutex> lock(mu_);
  q_.clear();
  refused_ = false;
  // skip is the number of requests to let pass: k = 3 gives 2, and the third one fires. kNone
  // leaves the queue empty.
  if (what != Arm::kNone) q_.push_back({what, victim, k > 1 ? k - 1 : 0, nullptr});
}

void Proxy::arm_hook(std::function<void()> hook, int k) {
  std::lock_guard<std::mutex> lock(mu_);
  q_.clear();
  refused_ = false;
  q_.push_back({Arm::kHook, -1, k > 1 ? k - 1 : 0, std::move(hook)});
}

void Proxy::then(Arm what, pid_t victim, int k) {
  std::lock_guard<std::mutex> lock(mu_);
  q_.push_back({what, victim, k > 1 ? k - 1 : 0, nullptr});
}

void Proxy::disarm() {
  arm(Arm::kNone);
}

Proxy::Arm Proxy::take(pid_t *victim, std::function<void()> *hook) {
  std::lock_guard<std::mutex> lock(mu_);
  // A refusal holds until it is disarmed; requests on connections made before it pass.
  if (q_.empty() || q_.front().what == Arm::kRefuse) return Arm::kNone;
  // Only the front fault counts down, so the k of one queued behind it starts after this one has
  // fired.
  Armed &front = q_.front();
  if (front.skip > 0) {
    --front.skip;
    return Arm::kNone;
  }
  const Arm a = front.what;
  *victim = front.victim;
  *hook = std::move(front.hook);
  q_.pop_front();
  return a;
}

bool Proxy::refusing() {
  std::lock_guard<std::mutex> lock(mu_);
  // A refusal stays at the front instead of being popped, so it applies to connection after
  // connection, and refused_ makes it count once.
  if (q_.empty() || q_.front().what != Arm::kRefuse) return false;
  if (!refused_) ++fired_;
  refused_ = true;
  return true;
}

void Proxy::stop() {
  if (stopping_.exchange(true)) return;
  // The order matters: shutting the listener down wakes accept4(), and once the acceptor is joined
  // no connection can be added behind the sweep over fds_.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, since each serve() needs that lock to close its descriptors before it
  // ends.
  for (std::thread &t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Proxy::accept_loop() {
  for (;;) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    fds_.insert(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void Proxy::serve(int client) {
  const int server = refusing() ? -1 : connect_loopback(upstream_);
  if (server >= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.insert(server);
    // stop() may have swept fds_ before this socket was in it; the shutdown makes the poll below
    // return at once.
    if (stopping_) ::shutdown(server, SHUT_RDWR);
  }
  bool cut_pending = false;
  const bool recording = std::getenv("TORTURE_RECORD") != nullptr;
  std::string sent, received;
  while (server >= 0) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    wire::Frame f;
    // With both sides ready the client goes first and the server gets the next round. A hangup
    // also sets revents; the read then fails and both connections are closed.
    if (p[0].revents != 0) {
      if (wire::read_frame(client, wire::kMaxServerFrame, &f) != wire::ReadEnd::kFrame) break;
      pid_t victim = -1;
      std::function<void()> hook;
      const Arm a = f.type == wire::FrameType::kRequest ? take(&victim, &hook) : Arm::kNone;
      // take() has released mu_ by now, so a slow hook does not hold up other connections.
      if (a == Arm::kHook && hook) hook();
      if (a == Arm::kSever) {
        ++fired_;
        break;
      }
      const std::string bytes = frame_bytes(f);
      if (recording) sent += bytes;
      if (!wire::write_all(server, bytes)) break;
      if (a != Arm::kNone) ++fired_;
      // The signal comes after the write, so the request is already on its way to the server. A
      // victim of -1 must not reach kill(), where it means every process the caller may signal.
      if (a == Arm::kKill && victim > 0) ::kill(victim, SIGKILL);
      if (a == Arm::kCut) cut_pending = true;
    } else if (p[1].revents != 0) {
      if (wire::read_frame(server, wire::kMaxServerFrame, &f) != wire::ReadEnd::kFrame) break;
      // Waiting for the reply shows that the server has answered the request; frames of other
      // types still pass until then.
      if (cut_pending && f.type == wire::FrameType::kReply) break;
      const std::string bytes = frame_bytes(f);
      if (recording) received += bytes;
      if (!wire::write_all(client, bytes)) break;
    }
  }
  if (recording) record(sent, received);
  // Closing and erasing under one lock keeps stop() from shutting down a descriptor number that
  // has since been reused.
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : {client, server}) {
    if (fd < 0) continue;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fds_.erase(fd);
  }
}

}  // namespace torture
