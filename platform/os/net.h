/*
 * net.h: the stream-socket calls the wire code and the tcp transport make, behind one seam.
 *
 * Sockets are ints on every system (Winsock's values fit). Every call restarts after a signal
 * by itself and never raises SIGPIPE; results are those of the POSIX calls.
 */
#ifndef ZOR_PLATFORM_OS_NET_H
#define ZOR_PLATFORM_OS_NET_H

#include <cstddef>

namespace zos {

// Connects to host:port (a name or a numeric address) within timeout_ms, trying each address
// in turn. The socket is blocking, not inherited by child processes, with Nagle's delay off.
// -1 when no address answers.
int tcp_connect(const char *host, int port, int timeout_ms);
// Waits until the socket has data or its end (1), the time is up (0), or it failed (-1).
int socket_wait_readable(int fd, int timeout_ms);
// Watches the socket for up to budget_us microseconds without sleeping, so that data due
// soon is taken as it arrives instead of after the processor's wake-up from idle: 1 when the
// socket has data or its end, 0 when the budget ran out first, -1 when it failed. Never
// longer than the budget (and one last check); a budget of 0 or less checks once.
int socket_poll_readable(int fd, int budget_us);
// One recv / send: the byte count, 0 at the end of the stream, -1 on failure.
long socket_recv(int fd, char *buf, size_t n);
long socket_send(int fd, const char *buf, size_t n);
// How a connected socket notices a peer that vanished (its host gone, its network cut): after
// idle_ms without traffic the system probes the peer every interval_ms, and `probes`
// unanswered probes, or sent data left unacknowledged for user_timeout_ms, fail the
// connection, so that a blocked recv returns. idle_ms 0: no probes; user_timeout_ms 0: the
// system's own time-out for sent data. Systems that count seconds get them rounded up.
struct KeepAlive {
  int idle_ms = 0;
  int interval_ms = 0;
  int probes = 0;
  int user_timeout_ms = 0;
};
// False when the system refuses one of the settings (those it took stay).
bool socket_keepalive(int fd, const KeepAlive &k);
// Ends both directions, waking a reader blocked on the socket; the socket stays allocated.
void socket_shutdown(int fd);
void socket_close(int fd);

}  // namespace zos

#endif
