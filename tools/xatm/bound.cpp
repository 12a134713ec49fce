/*
 * bound.cpp: the round-trip and fdatasync probes of `xatm bench`.
 */
#include "tools/xatm/bound.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "qvs/wire.h"

namespace xatm {

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Send may take only part of the buffer, so the loop moves on by what was accepted and retries
// when a signal interrupts it. MSG_NOSIGNAL turns a peer that has gone into a false return;
// without it SIGPIPE would end the process.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// True only once exactly n bytes have arrived, however TCP split them. A peer that closes first
// makes recv give 0 and this false, which is how the probe's server thread learns to stop.
bool read_all(int fd, char *p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Nagle's algorithm could otherwise hold a small segment back until earlier data is acknowledged,
// and that wait would be counted in the round trip.
void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Works on its own copy, because nth_element reorders it. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 has index 2, so 3. No samples give -1.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs the wire encoder on a sample request, so the size follows the encoding; of the name only
// the length matters, hence the filler.
size_t dtm_request_bytes(size_t name_length) {
  qvs::wire::Request r;
  r.seq = 1;
  r.kind = qvs::wire::RequestKind::kRpc;
  r.name = "$prepareZorDtmXact";
  r.params = {{"@name", qvs::Value::Char(std::string(name_length, 'x')), 255},
              {"@status", qvs::Value::Int(7), 0},
              {"@flags", qvs::Value::Int(0), 0}};
  return qvs::wire::encode_request(r).size();
}

size_t dtm_reply_bytes() {
  qvs::Reply r;
  r.items = {qvs::status_result(7), qvs::cmd_done()};
  return qvs::wire::encode_reply(1, r).size();
}

LoopbackProbe::~LoopbackProbe() {
  if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // an accept never connected ends
  // Joined before the closes: the thread holds the listener's number by value, and a number closed
  // too early could be reused while accept still waits on it. The shutdowns above end its recv or
  // accept, without which the join would hang.
  if (server_.joinable()) server_.join();
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

bool LoopbackProbe::open(size_t request, size_t reply, std::string *error) {
  if (listener_ >= 0) {
    *error = "the loopback probe is open already";
    return false;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one; getsockname writes it back into the address
  // that the client connects to below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    *error = std::string("no loopback socket: ") + std::strerror(errno);
    return false;
  }
  // Takes the descriptor and sizes by value and touches no member, so it shares no state with the
  // caller. It serves one connection, answering only after a whole request is in.
  server_ = std::thread([listener = listener_, request, reply] {
    Fd c{::accept(listener, nullptr, nullptr)};
    if (c.fd < 0) return;
    no_delay(c.fd);
    std::vector<char> in(request), out(reply, 'r');
    while (read_all(c.fd, in.data(), in.size()) && write_all(c.fd, out.data(), out.size())) {
    }
  });
  // The listen backlog completes this connect, even if the thread has not reached accept yet.
  client_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    *error = std::string("no loopback connection: ") + std::strerror(errno);
    return false;
  }
  no_delay(client_);
  out_.assign(request, 'q');
  in_.resize(reply);
  return true;
}

bool LoopbackProbe::exchange(std::vector<double> *us, std::string *error) {
  if (client_ < 0 || out_.empty()) {
    *error = "the loopback probe is not open";
    return false;
  }
  const Clock::time_point t = Clock::now();
  if (!write_all(client_, out_.data(), out_.size()) || !read_all(client_, in_.data(), in_.size())) {
    *error = std::string("the loopback exchange failed: ") + std::strerror(errno);
    return false;
  }
  us->push_back(us_since(t));
  return true;
}

// One connection serves the whole count, so setting it up is in no sample. Samples are appended,
// and those taken before a failure stay.
bool loopback_round_trips(size_t request, size_t reply, int count, std::vector<double> *us,
                          std::string *error) {
  LoopbackProbe p;
  if (!p.open(request, reply, error)) return false;
  for (int i = 0; i < count; ++i) {
    if (!p.exchange(us, error)) return false;
  }
  return true;
}

namespace {
constexpr size_t kSyncSlots = 32;
}  // namespace

SyncProbe::~SyncProbe() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyncProbe::open(const std::string &dir, size_t bytes, std::string *error) {
  if (fd_ >= 0) {
    *error = "the sync probe is open already";
    return false;
  }
  std::string path = dir + "/.xatm-bench-sync-XXXXXX";
  // mkstemp writes the chosen name into path, which the unlink then uses. With the name gone, the
  // file lasts only as long as its descriptor, even if the process dies.
  fd_ = ::mkstemp(path.data());
  if (fd_ < 0) {
    *error = "cannot make a file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());
  dir_ = dir;
  bytes_ = bytes;
  block_.assign(bytes, 's');
  bool ok = true;
  // Filling and syncing each slot first gives the file its full size, so the timed writes
  // overwrite existing data and do not pay for growing the file.
  for (size_t i = 0; ok && i < kSyncSlots; ++i) {
    ok = ::pwrite(fd_, block_.data(), bytes, static_cast<off_t>(i * bytes)) ==
         static_cast<ssize_t>(bytes);
  }
  ok = ok && ::fsync(fd_) == 0;
  if (!ok) *error = "writing and syncing in " + dir + " failed: " + std::strerror(errno);
  return ok;
}

bool SyncProbe::sync(std::vector<double> *us, std::string *error) {
  const Clock::time_point t = Clock::now();
  // Walks the slots in a ring: with 12360-byte blocks, a counter of 33 gives slot 1, offset 12360.
  const off_t at = static_cast<off_t>((next_++ % kSyncSlots) * bytes_);
  if (fd_ < 0 || ::pwrite(fd_, block_.data(), bytes_, at) != static_cast<ssize_t>(bytes_) ||
      ::fdatasync(fd_) != 0) {
    *error = "writing and syncing in " + dir_ + " failed: " + std::strerror(errno);
    return false;
  }
  us->push_back(us_since(t));
  return true;
}

bool fdatasyncs(const std::string &dir, size_t bytes, int count, std::vector<double> *us,
                std::string *error) {
  SyncProbe p;
  if (!p.open(dir, bytes, error)) return false;
  for (int i = 0; i < count; ++i) {
    if (!p.sync(us, error)) return false;
  }
  return true;
}

}  // namespace xatm
