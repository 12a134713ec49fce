// The keepalive settings of the socket seam, read back from the system (Linux counts the
// probe times in seconds, the user time-out in milliseconds).
#include "platform/os/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_listener.h"

namespace {

// A connected pair over the loopback: the end tcp_connect made and the one accept gave.
struct Pair {
  Pair() {
    int port = 0;
    listener = zortest::loopback_listener(&port);
    if (listener < 0) return;
    client = zos::tcp_connect("127.0.0.1", port, 5000);
    server = accept(listener, nullptr, nullptr);
  }
  ~Pair() {
    for (int fd : {client, server, listener}) {
      if (fd >= 0) close(fd);
    }
  }
  int listener = -1, client = -1, server = -1;
};

int option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

TEST(NetTest, KeepaliveSettingsReachTheSocket) {
  struct Case {
    zos::KeepAlive k;
    int on, idle_s, interval_s, probes, user_timeout_ms;
  };
  const Case cases[] = {
      {{30000, 5000, 4, 60000}, 1, 30, 5, 4, 60000},
      {{1500, 200, 1, 2500}, 1, 2, 1, 1, 2500},  // seconds rounded up
      {{1000, 0, 0, 0}, 1, 1, -2, -2, 0},        // the system's interval, count and time-out
      {{0, 5000, 4, 0}, 0, -2, -2, -2, 0},       // no probes at all
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.k.idle_ms);
    for (bool accepted : {false, true}) {
      Pair p;
      const int fd = accepted ? p.server : p.client;
      ASSERT_GE(fd, 0);
      const int default_interval = option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
      const int default_probes = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
      ASSERT_TRUE(zos::socket_keepalive(fd, c.k));
      EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), c.on);
      if (c.idle_s > 0) {
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
      }
      EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                c.interval_s == -2 ? default_interval : c.interval_s);
      EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.probes == -2 ? default_probes : c.probes);
      EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
    }
  }
  EXPECT_FALSE(zos::socket_keepalive(-1, {30000, 5000, 4, 60000}));
}

}  // namespace
