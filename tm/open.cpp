/*
 * open.cpp: the adapter opens of MTS, TXSeries and Tuxedo.
 *
 * NOTES
 * The three opens share one protocol (run_open); what differs between them is data (Open).
 * Tuxedo chooses its table at initialisation: with a client library that has no thread
 * primitives its mutex operations do nothing, create no mutexes, and the empty handles are
 * accepted. A second thread waiting in the Tuxedo case without primitives finds nothing to
 * block on but the global mutex, so it yields between looks at the state.
 */
#include "tm/open.h"

#include <cstdio>
#include <thread>

#include "log/xalog.h"
#include "platform/os/os.h"
#include "tm/global_mutex.h"
#include "tm/thread_fns.h"
#include "xa/verbs.h"
#include "zorxa/zorxa.h"

namespace {

struct Family {
  int32_t state = -1;
  XA_MUTEX init_mutex = nullptr;
  XA_TM_ADAPTER *table = nullptr;  // Tuxedo: the table chosen at initialisation
  // The thread functions are fetched once: after a failed initialisation, threads that waited
  // on the initialisation mutex still call through them while the next opener initialises.
  bool thread_fns = false;
};

Family g_mts;
Family g_txs;
Family g_tux;

enum class ThreadFnsReport : uint8_t { kLogLeadingBlank, kStderr, kLog };

struct Open {
  const char *fn;
  Family *family;
  CS_THREAD *fns;
  XA_TM_ADAPTER *table;  // null for Tuxedo (chosen at initialisation)
  const char *switch_name;
  ThreadFnsReport report;
  bool trace_enter;
};

void global_wait() {
  zos::mutex_wait(xa_global_mutex, zos::kInfinite);
}
void global_release() {
  zos::mutex_release(xa_global_mutex);
}

// The Tuxedo table without primitives makes no mutexes and needs none.
bool mutex_required(const XA_TM_ADAPTER *table) {
  return table != &xa_tux_nothr_adapter;
}

int init_failure(const char *fn, const char *text) {
  XALOG(XALOG_ERROR, fn, "%s", text);
  global_release();
  return XAER_RMFAIL;
}

void report_thread_fns(const Open &o) {
  switch (o.report) {
    case ThreadFnsReport::kLogLeadingBlank:
      XALOG(XALOG_ERROR, o.fn, " unable to get thread functions");
      break;
    case ThreadFnsReport::kStderr:
      std::fputs("zor_txs_xa_open: unable to get thread functions\n", stderr);
      break;
    case ThreadFnsReport::kLog:
      XALOG(XALOG_ERROR, o.fn, "unable to get thread functions");
      break;
  }
}

int run_open(const Open &o, char *info, int rmid, long flags) {
  if (o.trace_enter) XALOG_TRACE(XAT_XA, XALOG_XA, o.fn, "Enter");
  if (_zor_xa_init_global_mutex(&xa_global_mutex) != 1) {
    XALOG(XALOG_ERROR, o.fn, "unable to set global mutex");
    return XAER_RMFAIL;
  }
  Family &f = *o.family;
  global_wait();
  while (f.state == 0) {
    XA_TM_ADAPTER *t = f.table;
    XA_MUTEX m = f.init_mutex;
    global_release();
    if (m != nullptr) {
      t->take_mutex(m);
      t->release_mutex(m);
    } else {
      std::this_thread::yield();
    }
    global_wait();
  }

  bool initialising = false;
  if (f.state == -1) {
    CS_CONTEXT *ctx = nullptr;
    if (xal_cs_ctxinit(info, &ctx) != CS_SUCCEED) {
      return init_failure(o.fn, "unable to get CS_CONTEXT");
    }
    if (!f.thread_fns) {
      if (xa_tm_get_thread_fns(ctx, o.fns) != CS_SUCCEED) {
        report_thread_fns(o);
        global_release();
        return XAER_RMFAIL;
      }
      f.thread_fns = true;
    }
    XA_TM_ADAPTER *table = o.table;
    if (table == nullptr) {
      table = o.fns->create_mutex != nullptr ? &xa_tux_adapter : &xa_tux_nothr_adapter;
    }
    // A failed initialisation leaves its mutex unlocked; a waiter may still be about to take
    // it, so it is used again rather than replaced.
    XA_MUTEX init_mutex = f.init_mutex != nullptr ? f.init_mutex : table->create_mutex();
    if (init_mutex == nullptr && mutex_required(table)) {
      return init_failure(o.fn, "unable to creat initialization mutex");
    }
    if (xa_serial_mutex == nullptr) {
      xa_serial_mutex = table->create_mutex();
      if (xa_serial_mutex == nullptr && mutex_required(table)) {
        return init_failure(o.fn, "unable to creat serialization mutex");
      }
    }
    initialising = true;
    f.table = table;
    f.init_mutex = init_mutex;
    f.state = 0;
  }
  // TXS and TXS2 share a family but each open passes the table it came through.
  XA_TM_ADAPTER *table = o.table != nullptr ? o.table : f.table;
  global_release();
  // The initialization mutex is taken only after the global one is given back: xa_open takes
  // the global mutex while this thread holds the initialization mutex, so taking them the
  // other way round here would make the two orders meet. A waiter that comes in before the
  // take finds the state still 0 and simply looks again.
  if (initialising && f.init_mutex != nullptr) f.table->take_mutex(f.init_mutex);

  table->take_mutex(xa_serial_mutex);
  const int rc = xa_open(info, rmid, flags, table);
  table->release_mutex(xa_serial_mutex);

  if (initialising) {
    if (f.init_mutex != nullptr) table->release_mutex(f.init_mutex);
    global_wait();
    if (rc == XA_OK) {
      f.state = 1;
      XALOG(XALOG_MESSAGE, o.fn, "Using Zorlex QVS XA switch %s", o.switch_name);
    } else {
      f.state = -1;
    }
    global_release();
  }
  return rc;
}

}  // namespace

int zor_mts_xa_open(char *info, int rmid, long flags) {
  const Open o = {"zor_mts_xa_open",
                  &g_mts,
                  &xa_mts_thread_fns,
                  &xa_mts_adapter,
                  "zorlex_MTS_xa_switch",
                  ThreadFnsReport::kLogLeadingBlank,
                  true};
  return run_open(o, info, rmid, flags);
}

int zor_txs_xa_open(char *info, int rmid, long flags, XA_TM_ADAPTER *adapter) {
  const char *name = adapter == &xa_txs2_adapter ? "zorlex_TXS2_xa_switch" : "zorlex_TXS_xa_switch";
  const Open o = {"zor_txs_xa_open",        &g_txs, &xa_txs_thread_fns, adapter, name,
                  ThreadFnsReport::kStderr, false};
  return run_open(o, info, rmid, flags);
}

int zor_tux_xa_open(char *info, int rmid, long flags) {
  const Open o = {
      "zor_tux_xa_open",     &g_tux, &xa_tux_thread_fns, nullptr, "zorlex_TUX_xa_switch",
      ThreadFnsReport::kLog, false};
  return run_open(o, info, rmid, flags);
}

void xa_tm_test_reset() {
  // The initialisation mutexes stay: a later initialisation uses them again.
  for (Family *f : {&g_mts, &g_txs, &g_tux}) {
    f->state = -1;
    f->table = nullptr;
    f->thread_fns = false;
  }
}

int32_t xa_tm_family_state(const XA_TM_ADAPTER *adapter) {
  if (adapter == &xa_mts_adapter) return g_mts.state;
  if (adapter == &xa_txs_adapter || adapter == &xa_txs2_adapter) return g_txs.state;
  return g_tux.state;
}
