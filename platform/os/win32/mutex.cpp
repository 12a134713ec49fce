/*
 * win32/mutex.cpp: the mutexes of os.h on Windows kernel mutexes, one HANDLE a handle.
 *
 * NOTES
 * The kernel already has every property os.h promises (recursion, ownership checks, the
 * abandoned hand-over, names, handle recycling), so this file only maps results and error
 * codes; the POSIX twin builds the same semantics over pthreads. Names are those of the
 * session namespace, so two processes that pick the same name share the mutex; the names this
 * library uses carry the process id.
 */
#include <windows.h>

#include "platform/os/internal.h"
#include "platform/os/os.h"

namespace zos {
namespace {

// Open with every right a mutex has (MUTEX_ALL_ACCESS), not inherited by child processes.
constexpr DWORD kAllAccess = 0x1F0001;

HANDLE handle_of(Mutex *m) {
  return reinterpret_cast<HANDLE>(m);
}

Mutex *mutex_of(HANDLE h) {
  return reinterpret_cast<Mutex *>(h);
}

// Records the kernel's code for the call that just failed.
void kernel_failed() {
  detail::set_last_error(static_cast<uint32_t>(GetLastError()));
}

}  // namespace

Mutex *mutex_create(const char *name) {
  if (detail::fault_injected(Call::kMutexCreate)) return nullptr;
  if (name && !*name) name = nullptr;
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  if (!h) kernel_failed();
  return mutex_of(h);
}

Mutex *mutex_open(const char *name) {
  if (detail::fault_injected(Call::kMutexOpen)) return nullptr;
  if (!name || !*name) {
    detail::set_last_error(kErrFileNotFound);
    return nullptr;
  }
  HANDLE h = OpenMutexA(kAllAccess, FALSE, name);
  if (!h) kernel_failed();
  return mutex_of(h);
}

WaitResult mutex_wait(Mutex *m, uint32_t timeout_ms) {
  uint32_t error = kErrNone;
  WaitResult forced = WaitResult::kFailed;
  if (detail::fault_fires(Call::kMutexWait, &error, &forced)) {
    detail::set_last_error(error);
    return forced;
  }
  if (!m) {
    detail::set_last_error(kErrInvalidHandle);
    return WaitResult::kFailed;
  }
  static_assert(kInfinite == INFINITE);
  switch (WaitForSingleObject(handle_of(m), timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::kObtained;
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      kernel_failed();
      return WaitResult::kFailed;
  }
}

bool mutex_release(Mutex *m) {
  if (detail::fault_injected(Call::kMutexRelease)) return false;
  if (!m) {
    detail::set_last_error(kErrInvalidHandle);
    return false;
  }
  if (!ReleaseMutex(handle_of(m))) {
    kernel_failed();
    return false;
  }
  return true;
}

bool handle_close(Mutex *m) {
  if (detail::fault_injected(Call::kHandleClose)) return false;
  if (!m) {
    detail::set_last_error(kErrInvalidHandle);
    return false;
  }
  if (!CloseHandle(handle_of(m))) {
    kernel_failed();
    return false;
  }
  return true;
}

}  // namespace zos
