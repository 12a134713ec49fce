/*
 * hooks.cpp: fault injection for tests (zorcli/testhook.h).
 */
#include "platform/client/hooks.h"

#include <cstring>
#include <mutex>
#include <set>

#include "platform/client/internal.h"
#include "zorcli/testhook.h"

namespace zorcli {

// Lets tests make library calls fail and override a few answers, and counts the calls made. The
// zorcli_hook_* functions change one process-wide HookState under its mutex and then set
// g_hooks_live; the library side tests that flag first and takes the mutex only when it is set. A
// relaxed flag is enough, because the settings themselves are read under the mutex. Resetting
// clears the settings but leaves the flag on, so that counting goes on.
std::atomic<bool> g_hooks_live{false};

namespace {

struct FailEntry {
  bool armed = false;
  int countdown = 0;  // 0: every call; n: the nth call from when it was armed
  CS_RETCODE status = CS_FAIL;
};

struct HookState {
  std::mutex mu;
  int calls[static_cast<int>(Call::kCount)] = {};
  FailEntry fail[static_cast<int>(Call::kCount)];
  std::set<CS_INT> refused;
  bool empty_thread_record = false;
  bool thread_id_override = false;
  CS_RETCODE thread_id_status = CS_SUCCEED;
  CS_INT thread_id_length = -1;
};

// Built on first use; C++ makes that initialisation thread-safe.
HookState &state() {
  static HookState s;
  return s;
}

int find_call(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < static_cast<int>(Call::kCount); ++i) {
    if (std::strcmp(kCallNames[i], name) == 0) return i;
  }
  return -1;
}

}  // namespace

bool hook_fire_slow(Call call, CS_RETCODE *status) {
  HookState &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  const int i = static_cast<int>(call);
  // Counted before the entry is looked at, so calls that are made to fail count too.
  ++s.calls[i];
  FailEntry &f = s.fail[i];
  if (!f.armed) return false;
  if (f.countdown == 0) {
    *status = f.status;
    return true;
  }
  // Armed with 3, the countdown goes to 2 and 1 on calls that proceed, and reaches 0 on the third,
  // which fails.
  if (--f.countdown > 0) return false;
  f.armed = false;  // a one-shot entry fires once
  *status = f.status;
  return true;
}

bool hook_version_refused(CS_INT version) {
  // Callers do not come through hook_fire here, so the flag is tested again.
  if (!g_hooks_live.load(std::memory_order_relaxed)) return false;
  HookState &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.refused.count(version) != 0;
}

bool hook_thread_record_empty() {
  if (!g_hooks_live.load(std::memory_order_relaxed)) return false;
  HookState &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.empty_thread_record;
}

bool hook_thread_id(CS_RETCODE *status, CS_INT *length) {
  if (!g_hooks_live.load(std::memory_order_relaxed)) return false;
  HookState &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.thread_id_override) return false;
  *status = s.thread_id_status;
  *length = s.thread_id_length;
  return true;
}

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API void zorcli_hook_reset(void) {
  HookState &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto &c : s.calls) c = 0;
    for (auto &f : s.fail) f = FailEntry{};
    s.refused.clear();
    s.empty_thread_record = false;
    // The status and length can keep their old values: they are read only while the override is
    // on, and turning it on sets both.
    s.thread_id_override = false;
  }
  // Counting starts with the first reset, so "since the last reset" holds from then on.
  g_hooks_live.store(true, std::memory_order_relaxed);
}

ZORCLI_API void zorcli_hook_fail(const char *call, int nth, CS_RETCODE status) {
  const int i = find_call(call);
  // An unknown name is ignored without any sign to the test.
  if (i < 0) return;
  HookState &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.fail[i].armed = true;
    // A negative nth acts like 0 and fails every call.
    s.fail[i].countdown = nth < 0 ? 0 : nth;
    s.fail[i].status = status;
  }
  g_hooks_live.store(true, std::memory_order_relaxed);
}

ZORCLI_API int zorcli_hook_calls(const char *call) {
  const int i = find_call(call);
  // An unknown name gives 0, just like a call never made.
  if (i < 0) return 0;
  HookState &s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.calls[i];
}

ZORCLI_API void zorcli_hook_refuse_version(CS_INT version, int refuse) {
  HookState &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (refuse != 0) {
      s.refused.insert(version);
    } else {
      s.refused.erase(version);
    }
  }
  g_hooks_live.store(true, std::memory_order_relaxed);
}

ZORCLI_API void zorcli_hook_thread_record(int empty) {
  HookState &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.empty_thread_record = empty != 0;
  }
  g_hooks_live.store(true, std::memory_order_relaxed);
}

ZORCLI_API void zorcli_hook_thread_id(CS_RETCODE status, CS_INT length) {
  HookState &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.thread_id_override = true;
    s.thread_id_status = status;
    s.thread_id_length = length;
  }
  g_hooks_live.store(true, std::memory_order_relaxed);
}

}  // extern "C"
