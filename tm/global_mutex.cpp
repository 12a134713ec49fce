/*
 * global_mutex.cpp: once-only creation of the global mutex under a named guard.
 *
 * NOTES
 * The guard is opened (or created) afresh by every call and closed before it returns, so it
 * exists only while some call is inside; its name carries the process id, so no other
 * process shares it. Only a guard that can be neither opened nor created makes a call try
 * again; a held guard is waited for at most kGuardWaitMs.
 */
#include "tm/global_mutex.h"

#include <cstdio>

#include "log/xalog.h"

zos::Mutex *xa_global_mutex = nullptr;

namespace {

constexpr const char kFn[] = "_zor_xa_init_global_mutex";
constexpr int kGuardAttempts = 4;
constexpr uint32_t kGuardWaitMs = 10000;

// Opens the guard, or creates it when it does not exist yet. nullptr when both fail, with
// the creation failure's text left in create_failure for the last attempt's report.
zos::Mutex *get_guard(const char *name, char *create_failure, size_t size) {
  zos::Mutex *guard = zos::mutex_open(name);
  if (guard) {
    XALOG_TRACE(XAT_EVENT | XAT_V, XALOG_EVENT, kFn, "Open %s Succeeded", name);
    return guard;
  }
  XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kFn, "Open %s FAILED, Error %ld", name,
              static_cast<long>(zos::last_error()));
  guard = zos::mutex_create(name);
  if (guard) {
    XALOG_TRACE(XAT_EVENT | XAT_V, XALOG_EVENT, kFn, "Created %s", name);
    return guard;
  }
  std::snprintf(create_failure, size, "Create %s FAILED. error %ld\n", name,
                static_cast<long>(zos::last_error()));
  XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kFn, "%s", create_failure);
  return nullptr;
}

void close_guard(zos::Mutex *guard, const char *name) {
  if (!zos::handle_close(guard))
    XALOG(XALOG_WARNING, kFn, "Close %s FAILED, Error %ld", name,
          static_cast<long>(zos::last_error()));
}

}  // namespace

int _zor_xa_init_global_mutex(zos::Mutex **global_mutex) {
  char name[96];
  std::snprintf(name, sizeof name, "%s_%ld", XA_GLOBAL_GUARD_BASE,
                static_cast<long>(zos::process_id()));

  char create_failure[160] = "";
  zos::Mutex *guard = nullptr;
  for (int attempt = 1;; ++attempt) {
    if (attempt > kGuardAttempts) {
      XALOG(XALOG_ERROR, kFn, "%s", create_failure);
      return 0;
    }
    guard = get_guard(name, create_failure, sizeof create_failure);
    if (!guard) continue;

    zos::WaitResult waited = zos::mutex_wait(guard, kGuardWaitMs);
    if (waited == zos::WaitResult::kObtained) break;
    if (waited == zos::WaitResult::kAbandoned) {
      // The thread that held it ended; the guard protects only the test-and-create below,
      // which that thread either finished or never began, so it is safe to go on.
      XALOG(XALOG_NOTE, kFn, "%s: Abandoned", name);
      break;
    }
    // The handle is ours even though the guard is not: close it so it does not leak.
    if (waited == zos::WaitResult::kTimeout) {
      XALOG(XALOG_ERROR, kFn, "Timeout waiting for %s \n", name);
    } else {
      XALOG(XALOG_ERROR, kFn, "Unable to acquire %s. error %ld\n", name,
            static_cast<long>(zos::last_error()));
    }
    close_guard(guard, name);
    return 0;
  }

  int result = 1;
  if (*global_mutex == nullptr) {
    *global_mutex = zos::mutex_create(nullptr);
    if (*global_mutex == nullptr) {
      XALOG(XALOG_ERROR, kFn, "Create mutex FAILED");
      result = 0;
    }
  }
  if (!zos::mutex_release(guard)) {
    XALOG(XALOG_ERROR, kFn, "Release %s FAILED, Error %ld", name,
          static_cast<long>(zos::last_error()));
    result = 0;
  }
  close_guard(guard, name);
  return result;
}
