/*
 * processors.cpp: the machine's idle processors, from the system's counters of idle time.
 *
 * NOTES
 * The counters are cumulative (since boot), so a figure is the difference between two
 * samples. One caller at a time takes a sample, the first that finds the last one older than
 * kSampleEvery; the others read the figure it left, so the cost between samples is two
 * atomic loads. The very first figure is the average since boot: rough, and replaced within
 * one interval. Where the system also counts the threads running at this moment (Linux's
 * /proc/loadavg), the figure is no more than the processors those leave: an interval's
 * average lags behind a burst of other processes' work.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/os/os.h"

namespace zos {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSampleEveryNs = 10'000'000;

struct Times {
  uint64_t idle = 0;
  uint64_t total = 0;
};

#if defined(_WIN32)
uint64_t ticks(const FILETIME &t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
bool read_times(Times *out) {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return false;
  out->idle = ticks(idle);
  out->total = ticks(kernel) + ticks(user);  // the kernel's time includes the idle time
  return true;
}
int processor_count() {
  return static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}
int running_now() {
  return -1;
}
#else
// The first line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal ...".
// Waiting for the disk is idle for our purpose; time stolen by the host is not.
bool read_times(Times *out) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 5 || buf[0] != 'c' || buf[1] != 'p' || buf[2] != 'u' || buf[3] != ' ') return false;
  buf[n] = '\0';
  const char *at = buf + 3;
  uint64_t field[8] = {};
  for (uint64_t &f : field) {
    char *end = nullptr;
    f = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  out->idle = field[3] + field[4];
  out->total = 0;
  for (uint64_t f : field) out->total += f;
  return true;
}
int processor_count() {
  return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}
// The fourth field of /proc/loadavg, "running/total": threads running or ready to run now,
// the caller among them. -1 when unreadable.
int running_now() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *at = buf;
  for (int spaces = 0; spaces < 3 && *at != '\0'; ++at) spaces += *at == ' ';
  char *end = nullptr;
  const long running = std::strtol(at, &end, 10);
  return end != at && *end == '/' ? static_cast<int>(running) : -1;
}
#endif

std::atomic<int64_t> g_next_sample_ns{0};
std::atomic<int> g_idle{-1};
std::atomic_flag g_sampling = ATOMIC_FLAG_INIT;
Times g_last;  // guarded by g_sampling

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void sample(int64_t now) {
  g_next_sample_ns.store(now + kSampleEveryNs, std::memory_order_relaxed);
  Times t;
  if (!read_times(&t)) {
    g_idle.store(-1, std::memory_order_relaxed);
    return;
  }
  const int cpus = processor_count();
  if (t.total > g_last.total && t.idle >= g_last.idle && cpus > 0) {
    const uint64_t idle = t.idle - g_last.idle, total = t.total - g_last.total;
    int figure = static_cast<int>(static_cast<uint64_t>(cpus) * idle / total);
    // The caller is running, but is about to wait: it does not take a processor away.
    if (const int running = running_now(); running > 0)
      figure = std::min(figure, cpus - running + 1);
    g_idle.store(std::max(figure, 0), std::memory_order_relaxed);
  }
  g_last = t;
}

}  // namespace

int idle_processors() {
  const int64_t now = now_ns();
  if (now >= g_next_sample_ns.load(std::memory_order_relaxed) &&
      !g_sampling.test_and_set(std::memory_order_acquire)) {
    if (now >= g_next_sample_ns.load(std::memory_order_relaxed)) sample(now);
    g_sampling.clear(std::memory_order_release);
  }
  return g_idle.load(std::memory_order_relaxed);
}

}  // namespace zos
