/*
 * family.h: what the adapter families share inside tm/.
 *
 * NOTES
 * The MTS, TXSeries and Tuxedo families run their lock, mutex and event slots the same way
 * over their own primitives record and under their own log names. XA_TM_FAMILY holds that
 * difference as data, and the templates below make one distinct function per family for
 * each slot, so a table slot needs no argument to know its family.
 *
 * Trace rule of every slot but thread_key: "Enter" under Misc trace when "misc" is on at
 * entry, then the result (handles through xacmn_log_value, statuses and flags through
 * xacmn_log_csreturn).
 */
#ifndef ZORXA_TM_FAMILY_H
#define ZORXA_TM_FAMILY_H

#include <cstdint>

#include "conn/connection.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"
#include "zorcli/zorcli.h"

namespace xatm {

// Log names of a family's slots, indexed by slot.
enum Slot : int {
  kLockGlobal,
  kUnlockGlobal,
  kCreateMutex,
  kDeleteMutex,
  kReleaseMutex,
  kTakeMutex,
  kCreateEvent,
  kDeleteEvent,
  kSignalEvent,
  kWaitforEvent,
  kResetEvent,
  kObjInsert,
  kObjClear,
  kObjGet,
  kConnInit,
  kConnFree,
  kSlotCount
};

struct XA_TM_FAMILY {
  CS_THREAD *fns;                 // the family's primitives record
  const char *names[kSlotCount];  // log name of each slot
  const char *obj_get_text;       // the Error line of the unimplemented cs_obj_get
};

// The adapters wait this long for an event.
inline constexpr CS_INT kEventWaitMs = 1000;

// ---- trace helpers -----------------------------------------------------------------------

inline bool trace_enter(const char *fn) {
  bool on = xalog_on(XAT_MISC);
  if (on) XALOG(XALOG_MISC, fn, "Enter");
  return on;
}

inline void trace_status(bool on, const char *fn, int32_t rc) {
  if (on) XALOG(XALOG_MISC, fn, "%s", xacmn_log_csreturn(rc));
}

inline void trace_handle(bool on, const char *fn, const void *handle) {
  if (on) XALOG(XALOG_MISC, fn, "%s", xacmn_log_value(reinterpret_cast<uintptr_t>(handle)));
}

// A publish or withdraw that the store refused is reported whether or not "misc" is on.
inline void report_publish(bool on, const char *fn, CS_RETCODE rc) {
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, fn, "%s", xacmn_log_csreturn(rc));
  } else {
    trace_status(on, fn, rc);
  }
}

// ---- shared operations (global.cpp, publish.cpp) --------------------------------------

// Wait for and release the global mutex; 1 unless the OS layer refused.
int global_lock();
int global_unlock();

// The object name and data of a published connection, before the family's own fields:
// the LRM name as last name, no first name, scope or thread, the record's connection and
// command. Lengths of absent fields are CS_UNUSED.
void publish_record(const XA_CONNECTION *conn, CS_OBJNAME *name, CS_OBJDATA *data);

// Stores (CS_SET with data) or clears (CS_CLEAR, no data) the object in the process's
// client context.
CS_RETCODE publish_set(CS_OBJNAME *name, CS_OBJDATA *data);
CS_RETCODE publish_clear(CS_OBJNAME *name);

// ---- slots over the primitives record ---------------------------------------------------

template <const XA_TM_FAMILY &F>
int lock_global() {
  const char *fn = F.names[kLockGlobal];
  bool on = trace_enter(fn);
  int rc = global_lock();
  trace_status(on, fn, rc);
  return rc;
}

template <const XA_TM_FAMILY &F>
int unlock_global() {
  const char *fn = F.names[kUnlockGlobal];
  bool on = trace_enter(fn);
  int rc = global_unlock();
  trace_status(on, fn, rc);
  return rc;
}

template <const XA_TM_FAMILY &F>
XA_MUTEX create_mutex() {
  const char *fn = F.names[kCreateMutex];
  bool on = trace_enter(fn);
  XA_MUTEX m = nullptr;
  CS_RETCODE rc = F.fns->create_mutex ? F.fns->create_mutex(&m) : CS_FAIL;
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, fn, "unable to create mutex");
    m = nullptr;
  }
  trace_handle(on, fn, m);
  return m;
}

// The slots that hand one handle to a primitive and return its status.
template <const XA_TM_FAMILY &F, Slot S, CS_RETCODE (*CS_THREAD::*P)(CS_VOID *)>
CS_RETCODE pass_handle(CS_VOID *handle) {
  const char *fn = F.names[S];
  bool on = trace_enter(fn);
  CS_RETCODE (*primitive)(CS_VOID *) = F.fns->*P;
  CS_RETCODE rc = primitive ? primitive(handle) : CS_FAIL;
  trace_status(on, fn, rc);
  return rc;
}

template <const XA_TM_FAMILY &F>
XA_EVENT create_event() {
  const char *fn = F.names[kCreateEvent];
  bool on = trace_enter(fn);
  XA_EVENT e = nullptr;
  CS_RETCODE rc = F.fns->create_event ? F.fns->create_event(&e) : CS_FAIL;
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, fn, "unable to create event");
    e = nullptr;
  }
  trace_handle(on, fn, e);
  return e;
}

template <const XA_TM_FAMILY &F>
CS_RETCODE waitfor_event(XA_EVENT e) {
  const char *fn = F.names[kWaitforEvent];
  bool on = trace_enter(fn);
  CS_RETCODE rc = F.fns->waitfor_event ? F.fns->waitfor_event(e, kEventWaitMs) : CS_FAIL;
  trace_status(on, fn, rc);
  return rc;
}

// cs_obj_get exists in every table and is implemented by none.
template <const XA_TM_FAMILY &F>
int obj_get(void *, void *) {
  const char *fn = F.names[kObjGet];
  bool on = trace_enter(fn);
  XALOG(XALOG_ERROR, fn, "%s", F.obj_get_text);
  trace_status(on, fn, 0);
  return 0;
}

// The connection-init and -free slots of the families that keep nothing per connection.
template <const XA_TM_FAMILY &F, Slot S>
int conn_nothing(XA_CONNECTION *) {
  const char *fn = F.names[S];
  bool on = trace_enter(fn);
  trace_status(on, fn, 1);
  return 1;
}

}  // namespace xatm

#endif
