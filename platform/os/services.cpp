/*
 * services.cpp: last error, process id, sleeping and the message box.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

void os_set_sleep_hook(SleepHook hook) {
  g_sleep_hook.store(hook, std::memory_order_release);
}

void os_set_message_box_hook(MessageBoxHook hook) {
  g_message_box_hook.store(hook, std::memory_order_release);
}

}  // namespace zos
