// A qvsd process of the test's own: started with posix_spawn, found by the "listening on"
// line it prints, stopped by a signal and always reaped.
#ifndef TESTS_SYSTEM_QVSD_PROCESS_H
#define TESTS_SYSTEM_QVSD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class QvsdProcess {
 public:
  QvsdProcess() = default;
  ~QvsdProcess();  // SIGKILL if still running
  QvsdProcess(const QvsdProcess &) = delete;
  QvsdProcess &operator=(const QvsdProcess &) = delete;

  // Starts QVSD_PATH with these arguments and waits (bounded) for its listening line.
  bool start(const std::vector<std::string> &args, std::string *error);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  bool signal(int sig) const;
  // Waits up to timeout_ms for the process to end; its wait status, or -1 if it did not end
  // in time (it is then killed and reaped).
  int wait_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// Raises this process's descriptor limit (which a qvsd it starts inherits) to 4096 where the
// hard limit allows: room for a test's own sockets and the server's.
void raise_descriptor_limit();

// The whole of a text file ("" when it cannot be read).
std::string read_text_file(const std::string &path);
// Whether the file comes to hold the text within 5 s: qvsd logs some events after the client
// has its answer.
bool file_comes_to_hold(const std::string &path, const std::string &text);

#endif
