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

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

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

bool loopback_round_trips(size_t request, size_t reply, int count, std::vector<double> *us,
                          std::string *error) {
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    *error = std::string("no loopback socket: ") + std::strerror(errno);
    return false;
  }
  // The far end answers each request as a server thread would.
  std::thread server([&listener, request, reply, count] {
    Fd c{::accept(listener.fd, nullptr, nullptr)};
    if (c.fd < 0) return;
    no_delay(c.fd);
    std::vector<char> in(request), out(reply, 'r');
    for (int i = 0; i < count; ++i) {
      if (!read_all(c.fd, in.data(), in.size()) || !write_all(c.fd, out.data(), out.size())) {
        return;
      }
    }
  });
  Fd c{::socket(AF_INET, SOCK_STREAM, 0)};
  int exchanged = 0;
  if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    no_delay(c.fd);
    std::vector<char> out(request, 'q'), in(reply);
    for (; exchanged < count; ++exchanged) {
      const Clock::time_point t = Clock::now();
      if (!write_all(c.fd, out.data(), out.size()) || !read_all(c.fd, in.data(), in.size())) {
        break;
      }
      us->push_back(us_since(t));
    }
  }
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  ::shutdown(listener.fd, SHUT_RDWR);  // an accept that never got its connection ends
  server.join();
  if (exchanged != count) {
    *error = std::string("the loopback exchange failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool fdatasyncs(const std::string &dir, size_t bytes, int count, std::vector<double> *us,
                std::string *error) {
  // Room for a few dozen writes, rewritten in turn, so that no sync also extends the file.
  const size_t slots = 32;
  std::string path = dir + "/.xatm-bench-sync-XXXXXX";
  Fd f{::mkstemp(path.data())};
  if (f.fd < 0) {
    *error = "cannot make a file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());
  std::vector<char> block(bytes, 's');
  bool ok = true;
  for (size_t i = 0; ok && i < slots; ++i) {
    ok = ::pwrite(f.fd, block.data(), bytes, static_cast<off_t>(i * bytes)) ==
         static_cast<ssize_t>(bytes);
  }
  ok = ok && ::fsync(f.fd) == 0;
  for (int i = 0; ok && i < count; ++i) {
    const Clock::time_point t = Clock::now();
    const off_t at = static_cast<off_t>((static_cast<size_t>(i) % slots) * bytes);
    ok = ::pwrite(f.fd, block.data(), bytes, at) == static_cast<ssize_t>(bytes) &&
         ::fdatasync(f.fd) == 0;
    if (ok) us->push_back(us_since(t));
  }
  if (!ok) *error = "writing and syncing in " + dir + " failed: " + std::strerror(errno);
  return ok;
}

}  // namespace xatm
