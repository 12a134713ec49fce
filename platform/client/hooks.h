/*
 * hooks.h: the library side of the fault-injection hooks of zorcli/testhook.h.
 *
 * Every public entry point names itself with a Call and asks hook_fire() on entry:
 *
 *     CS_RETCODE rc;
 *     if (hook_fire(Call::ct_connect, &rc)) return rc;
 *
 * While no test has touched the hooks, hook_fire() is one relaxed load of a flag. Once a test
 * calls any zorcli_hook_* function the hooks are live: calls are counted and failing entries
 * are checked under a mutex.
 *
 * NOTES
 * Calls are an enum, not strings, so the hot path never compares text; the names live in one
 * table (kCallNames) indexed by the enum, which is also how zorcli_hook_fail() finds them.
 */
#ifndef ZORCLI_HOOKS_H
#define ZORCLI_HOOKS_H

#include <atomic>

#include "zorcli/zorcli.h"

namespace zorcli {

enum class Call : int {
  cs_ctx_global,
  cs_ctx_alloc,
  cs_ctx_drop,
  cs_config,
  cs_diag,
  cs_dt_info,
  cs__objects,
  ct_init,
  ct_exit,
  ct_config,
  ct_callback,
  ct_con_alloc,
  ct_con_drop,
  ct_con_props,
  ct_options,
  ct_capability,
  ct_connect,
  ct_close,
  ct__diag,
  ct_cmd_alloc,
  ct_cmd_drop,
  ct_cmd_props,
  ct_command,
  ct__param,
  ct_send,
  ct_results,
  ct_res_info,
  ct__describe,
  ct__bind,
  ct_fetch,
  ct_cancel,
  ct_cursor,
  ct_dynamic,
  intl_open,
  intl_nextsection,
  intl_nextentry,
  intl_nextvalue,
  intl_close,
  thread_id,
  kCount
};

inline constexpr const char *kCallNames[] = {
    "cs_ctx_global",  "cs_ctx_alloc",   "cs_ctx_drop",  "cs_config",    "cs_diag",
    "cs_dt_info",     "cs__objects",    "ct_init",      "ct_exit",      "ct_config",
    "ct_callback",    "ct_con_alloc",   "ct_con_drop",  "ct_con_props", "ct_options",
    "ct_capability",  "ct_connect",     "ct_close",     "ct__diag",     "ct_cmd_alloc",
    "ct_cmd_drop",    "ct_cmd_props",   "ct_command",   "ct__param",    "ct_send",
    "ct_results",     "ct_res_info",    "ct__describe", "ct__bind",     "ct_fetch",
    "ct_cancel",      "ct_cursor",      "ct_dynamic",   "intl_open",    "intl_nextsection",
    "intl_nextentry", "intl_nextvalue", "intl_close",   "thread_id",
};
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == static_cast<int>(Call::kCount),
              "one name per call");

extern std::atomic<bool> g_hooks_live;

bool hook_fire_slow(Call call, CS_RETCODE *status);

// True when the call must return *status instead of doing its work.
inline bool hook_fire(Call call, CS_RETCODE *status) {
  if (!g_hooks_live.load(std::memory_order_relaxed)) return false;
  return hook_fire_slow(call, status);
}

// Versions cs_ctx_global must refuse, and the thread-record and thread_id overrides.
bool hook_version_refused(CS_INT version);
bool hook_thread_record_empty();
// True when thread_id is overridden; *status and *length (negative: the real length) are set.
bool hook_thread_id(CS_RETCODE *status, CS_INT *length);

}  // namespace zorcli

#endif
