// A listening socket on 127.0.0.1 at a port the system chooses, for tests that play one end of
// a TCP link themselves (POSIX only).
#ifndef ZORXA_TESTS_SUPPORT_LOOPBACK_LISTENER_H
#define ZORXA_TESTS_SUPPORT_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zortest {

// The listening descriptor with its port in *port, or -1 when the socket could not be set up.
inline int loopback_listener(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace zortest

#endif
