/*
 * Starts child processes, polls for their end and counts their descriptors and threads. A pid from
 * spawn() must be reaped by its caller, which wait_for() does both for a child that ends in time
 * and for one it kills.
 */
#include "tests/torture/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/torture/torture.h"

extern char **environ;

namespace torture {

namespace {

// Names that begin with a dot are not counted, which drops "." and "..".
int count_entries(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace

Usage usage_of(pid_t pid) {
  const std::string p = "/proc/" + std::to_string(pid);
  return {count_entries(p + "/fd"), count_entries(p + "/task")};
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &env_entry,
            const std::string &out, const int control[2]) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Descriptor 2 is a duplicate of 1, so both streams share one open file and their output stays
  // in order of writing.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (control != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, control[0], kControlOut);
    posix_spawn_file_actions_adddup2(&fa, control[1], kControlIn);
  }
  // Pointers are taken only once the vector is full, because growth would move the strings; store
  // and env_store must live until posix_spawn returns.
  std::vector<std::string> store = args;
  std::vector<char *> argv;
  for (std::string &s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {env_entry};
  // The compared length takes in the '=': for XACONFIGFILE=... it is 13, so a variable whose name
  // merely begins the same is kept. env_entry must hold an '='.
  const size_t name = env_entry.find('=') + 1;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, env_entry.c_str(), name) != 0) env_store.push_back(*e);
  }
  std::vector<char *> envp;
  for (std::string &s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait is short; it reaps the child.
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace torture
