/*
 * net.cpp: the socket seam of net.h over BSD sockets, or Winsock where that is the system's.
 *
 * NOTES
 * Winsock must be started once per process before the first call; that happens on the first
 * connect or wait, never from a DLL's load, where the loader lock forbids it. A process
 * reaches a socket only through tcp_connect, or from code that has started Winsock itself.
 */
#include "platform/os/net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <mstcpip.h>
// Socket options of newer systems than some headers know (ws2ipdef.h of Windows 10 1703 on);
// an older system refuses them.
#if !defined(TCP_KEEPCNT)
#define TCP_KEEPCNT 16
#endif
#if !defined(TCP_MAXRT)
#define TCP_MAXRT 5
#endif

#include <mutex>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <string>

namespace zos {
namespace {

#if defined(_WIN32)
using Sock = SOCKET;
constexpr Sock kNoSocket = INVALID_SOCKET;
bool interrupted() {
  return false;
}
bool connect_pending() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
int poll_one(pollfd *p, int timeout_ms) {
  return WSAPoll(p, 1, timeout_ms);
}
void close_sock(Sock s) {
  closesocket(s);
}
bool set_blocking(Sock s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}
Sock open_sock(const addrinfo *ai) {
  // Not inherited by child processes unless asked for, on Windows sockets.
  return WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
using Len = int;
constexpr int kSendFlags = 0;
constexpr int kShutBoth = SD_BOTH;
#else
using Sock = int;
constexpr Sock kNoSocket = -1;
bool interrupted() {
  return errno == EINTR;
}
bool connect_pending() {
  return errno == EINPROGRESS;
}
int poll_one(pollfd *p, int timeout_ms) {
  return ::poll(p, 1, timeout_ms);
}
void close_sock(Sock s) {
  ::close(s);
}
bool set_blocking(Sock s, bool blocking) {
  const int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}
Sock open_sock(const addrinfo *ai) {
  return ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
}
void start() {}
using Len = size_t;
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
#endif

Sock sock_of(int fd) {
  return static_cast<Sock>(fd);
}

}  // namespace

int tcp_connect(const char *host, int port, int timeout_ms) {
  start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int connected = -1;
  for (addrinfo *ai = res; ai != nullptr && connected < 0; ai = ai->ai_next) {
    const Sock s = open_sock(ai);
    if (s == kNoSocket) continue;
    bool ok = set_blocking(s, false);
    int rc = ok ? ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) : -1;
    if (rc != 0 && ok && connect_pending()) {
      pollfd p{};
      p.fd = s;
      p.events = POLLOUT;
      int err = 0;
      socklen_t len = sizeof err;
      rc = (poll_one(&p, timeout_ms) == 1 &&
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) == 0 &&
            err == 0)
               ? 0
               : -1;
    }
    if (rc == 0 && set_blocking(s, true)) {
      const int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
      connected = static_cast<int>(s);
    } else {
      close_sock(s);
    }
  }
  freeaddrinfo(res);
  return connected;
}

int socket_wait_readable(int fd, int timeout_ms) {
  start();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int left = timeout_ms;
  for (;;) {
    pollfd p{};
    p.fd = sock_of(fd);
    p.events = POLLIN;
    const int pr = poll_one(&p, left);
    if (pr < 0 && interrupted()) {
      // A signal does not stretch the wait: what is left of it, then the time-out.
      left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return 0;
      continue;
    }
    return pr > 0 ? 1 : pr;
  }
}

int socket_poll_readable(int fd, int budget_us) {
  start();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(budget_us);
  for (;;) {
    pollfd p{};
    p.fd = sock_of(fd);
    p.events = POLLIN;
    const int pr = poll_one(&p, 0);
    if (pr > 0) return 1;
    if (pr < 0 && !interrupted()) return -1;
    if (Clock::now() >= deadline) return 0;
  }
}

long socket_recv(int fd, char *buf, size_t n) {
  for (;;) {
    const long r = static_cast<long>(::recv(sock_of(fd), buf, static_cast<Len>(n), 0));
    if (r < 0 && interrupted()) continue;
    return r < 0 ? -1 : r;
  }
}

long socket_send(int fd, const char *buf, size_t n) {
  for (;;) {
    const long w = static_cast<long>(::send(sock_of(fd), buf, static_cast<Len>(n), kSendFlags));
    if (w < 0 && interrupted()) continue;
    return w < 0 ? -1 : w;
  }
}

#if defined(_WIN32)
bool socket_keepalive(int fd, const KeepAlive &k) {
  const Sock s = sock_of(fd);
  bool ok = true;
  if (k.idle_ms > 0) {
    // Probes with their times in one call; the count where the system takes one.
    tcp_keepalive v{};
    v.onoff = 1;
    v.keepalivetime = static_cast<ULONG>(k.idle_ms);
    v.keepaliveinterval = static_cast<ULONG>(k.interval_ms > 0 ? k.interval_ms : 1000);
    DWORD got = 0;
    ok = WSAIoctl(s, SIO_KEEPALIVE_VALS, &v, sizeof v, nullptr, 0, &got, nullptr, nullptr) == 0;
    if (k.probes > 0) {
      const DWORD n = static_cast<DWORD>(k.probes);
      setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&n), sizeof n);
    }
  }
  // The nearest kin of a user time-out: how long a segment is retransmitted, in seconds.
  if (k.user_timeout_ms > 0) {
    const DWORD secs = static_cast<DWORD>((k.user_timeout_ms + 999) / 1000);
    ok = setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char *>(&secs),
                    sizeof secs) == 0 &&
         ok;
  }
  return ok;
}
#else
bool socket_keepalive(int fd, const KeepAlive &k) {
  const auto set = [fd](int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  const auto secs = [](int ms) { return ms <= 0 ? 1 : (ms + 999) / 1000; };
  bool ok = true;
  if (k.idle_ms > 0) {
    ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
    ok = set(IPPROTO_TCP, TCP_KEEPIDLE, secs(k.idle_ms)) && ok;
#elif defined(TCP_KEEPALIVE)
    ok = set(IPPROTO_TCP, TCP_KEEPALIVE, secs(k.idle_ms)) && ok;
#endif
    if (k.interval_ms > 0) ok = set(IPPROTO_TCP, TCP_KEEPINTVL, secs(k.interval_ms)) && ok;
    if (k.probes > 0) ok = set(IPPROTO_TCP, TCP_KEEPCNT, k.probes) && ok;
  }
#if defined(TCP_USER_TIMEOUT)
  if (k.user_timeout_ms > 0) ok = set(IPPROTO_TCP, TCP_USER_TIMEOUT, k.user_timeout_ms) && ok;
#endif
  return ok;
}
#endif

void socket_shutdown(int fd) {
  ::shutdown(sock_of(fd), kShutBoth);
}

void socket_close(int fd) {
  close_sock(sock_of(fd));
}

}  // namespace zos
