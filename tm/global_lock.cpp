/*
 * global_lock.cpp: the adapters' hold on the global mutex, and the families' records.
 */
#include "log/xalog.h"
#include "tm/family.h"
#include "tm/global_mutex.h"
#include "tm/thread_fns.h"

CS_THREAD xa_mts_thread_fns = {};
CS_THREAD xa_txs_thread_fns = {};
CS_THREAD xa_tux_thread_fns = {};

CS_RETCODE xa_tm_get_thread_fns(CS_CONTEXT *ctx, CS_THREAD *record) {
  return cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, record, CS_UNUSED, nullptr);
}

namespace xatm {

// No time-out: the holder is another open's configuration, which always ends. A mutex
// abandoned by a thread that ended is owned now, which is all the caller needs.
int global_lock() {
  zos::WaitResult r = zos::mutex_wait(xa_global_mutex, zos::kInfinite);
  return r == zos::WaitResult::kObtained || r == zos::WaitResult::kAbandoned ? 1 : 0;
}

int global_unlock() {
  return zos::mutex_release(xa_global_mutex) ? 1 : 0;
}

}  // namespace xatm
