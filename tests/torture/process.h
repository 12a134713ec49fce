/*
 * process.h: the child processes of a run: spawned with their output in a file, waited for
 * with a bound, and counted (descriptors and threads) from /proc.
 */
#ifndef ZORXA_TESTS_TORTURE_PROCESS_H
#define ZORXA_TESTS_TORTURE_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace torture {

struct Usage {
  int fds = -1, tasks = -1;
};
// What the process holds now; -1 for what cannot be read.
Usage usage_of(pid_t pid);

// posix_spawn of args (args[0] the program) with env_entry ("NAME=value") in place of the
// environment's own entry of that name; standard output and error appended to out. With
// control, its two descriptors become the child's control channel (torture.h).
pid_t spawn(const std::vector<std::string> &args, const std::string &env_entry,
            const std::string &out, const int control[2]);

// Waits for pid up to timeout_ms; its wait status, or -1 after killing it for being late.
int wait_for(pid_t pid, int timeout_ms);

void write_file(const std::string &path, const std::string &text);

}  // namespace torture

#endif
