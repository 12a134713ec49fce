/*
 * Starts a server as a child process, learns its port from the first line it prints, and ends it.
 * start() connects the child's standard output to a pipe and reads it until the line is complete,
 * which also tells the caller that the server is listening. A positive pid_ means a child not yet
 * reaped, and signal(), wait_exit() and the destructor all go by it. An object is meant for one
 * start(), which overwrites pid_ and out_. The functions at the end raise the descriptor limit and
 * read or poll text files.
 */
#include "system/qvsd/qvsd_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

QvsdProcess::~QvsdProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool QvsdProcess::start(const std::vector<std::string> &args, std::string *error) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_store = {QVSD_PATH};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, QVSD_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go, or read() would never report end of file when the
  // child dies before printing its line.
  close(pipefd[1]);
  out_ = pipefd[0];
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified, and the destructor would otherwise
    // send SIGKILL to it.
    pid_ = -1;
    *error = "cannot start " QVSD_PATH;
    return false;
  }
  // The first line is "listening on HOST:PORT".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out_, POLLIN, 0};
    char buf[256];
    ssize_t n = 0;
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
        (n = read(out_, buf, sizeof buf)) <= 0) {
      *error = "qvsd printed no listening line: '" + line + "'";
      return false;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "listening on ";
  // The last colon is the one before the port, also for an IPv6 host: "listening on [::1]:4100"
  // gives 4100.
  const size_t colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    *error = "unexpected first line: " + line;
    return false;
  }
  port_ = std::atoi(line.c_str() + colon + 1);
  return port_ > 0;
}

bool QvsdProcess::signal(int sig) const {
  return pid_ > 0 && kill(pid_, sig) == 0;
}

int QvsdProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its pid may be reused, so it must not be signalled again.
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string read_text_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_comes_to_hold(const std::string &path, const std::string &text) {
  for (int i = 0; i < 500; ++i) {
    if (read_text_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
