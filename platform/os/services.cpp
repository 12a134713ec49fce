/*
 * services.cpp: last error, process id, sleeping, the message box and the environment.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(_WIN32)
#include <mutex>
#include <set>
#include <string>
#endif

#include "platform/os/internal.h"
#include "platform/os/os.h"

namespace zos {
namespace {

thread_local uint32_t t_last_error = kErrNone;
std::atomic<SleepHook> g_sleep_hook{nullptr};
std::atomic<MessageBoxHook> g_message_box_hook{nullptr};

}  // namespace

namespace detail {
void set_last_error(uint32_t error) {
  t_last_error = error;
}
}  // namespace detail

uint32_t last_error() {
  return t_last_error;
}

uint32_t process_id() {
#if defined(_WIN32)
  return static_cast<uint32_t>(GetCurrentProcessId());
#else
  return static_cast<uint32_t>(getpid());
#endif
}

void sleep_ms(uint32_t ms) {
  if (SleepHook hook = g_sleep_hook.load(std::memory_order_acquire)) {
    hook(ms);
    return;
  }
#if defined(_WIN32)
  Sleep(ms);
#else
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal must not cut the pause short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
#endif
}

void message_box(const char *caption, const char *text) {
  if (MessageBoxHook hook = g_message_box_hook.load(std::memory_order_acquire)) {
    hook(caption, text);
    return;
  }
#if defined(_WIN32)
  // A box without an owner window; where none can be shown (a service, no desktop) the text
  // goes to the standard error stream as on POSIX.
  if (MessageBoxA(nullptr, text ? text : "", caption ? caption : "", MB_ICONWARNING) == IDOK)
    return;
#endif
  const char *t = text ? text : "";
  size_t n = std::strlen(t);
  const char *eol = (n > 0 && t[n - 1] == '\n') ? "" : "\n";
  // One write, so that the caption and the text stay together among other threads' output.
  std::fprintf(stderr, "%s: %s%s", caption ? caption : "", t, eol);
  std::fflush(stderr);
}

const char *environment_value(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
#if defined(_WIN32)
  // The process's own block, which SetEnvironmentVariable changes; the C library's copy
  // (getenv) is taken at its start and misses what the process sets later.
  std::string value(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
  // Each value is kept once for the life of the process, so that callers may hold the
  // text as they would hold getenv's.
  static std::mutex *lock = new std::mutex;
  static std::set<std::string> *kept = new std::set<std::string>;
  std::lock_guard<std::mutex> hold(*lock);
  return kept->insert(std::move(value)).first->c_str();
#else
  return std::getenv(name);
#endif
}

void os_set_sleep_hook(SleepHook hook) {
  g_sleep_hook.store(hook, std::memory_order_release);
}

void os_set_message_box_hook(MessageBoxHook hook) {
  g_message_box_hook.store(hook, std::memory_order_release);
}

}  // namespace zos
