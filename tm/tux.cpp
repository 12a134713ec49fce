/*
 * tux.cpp: the Tuxedo adapters, over the client thread primitives and without them.
 *
 * Every thread gets the same key, as under MTS, and the connection is published under the
 * LRM name for that key. A client library without thread support gets the second table:
 * its mutexes and events are no-ops, so only the global mutex still orders anything.
 */
#include <cstring>

#include "config/lrminfo.h"
#include "tm/family.h"
#include "tm/thread_fns.h"

namespace {

using namespace xatm;

constexpr XA_TM_FAMILY kTux = {
    &xa_tux_thread_fns,
    {
        "_zortux_lock_global",    // kLockGlobal
        "_zortux_unlock_global",  // kUnlockGlobal
        "_zortux_create_mutex",   // kCreateMutex
        "_zortux_delete_mutex",   // kDeleteMutex
        "_zortux_release_mutex",  // kReleaseMutex
        "_zortux_take_mutex",     // kTakeMutex
        "_zortux_create_event",   // kCreateEvent
        "_zortux_delete_event",   // kDeleteEvent
        "_zortux_signal_event",   // kSignalEvent
        "_zortux_waitfor_event",  // kWaitforEvent
        "_zortux_reset_event",    // kResetEvent
        "_zortux_cs_obj_insert",  // kObjInsert
        "_zortux_cs_obj_clear",   // kObjClear
        "_zortux_cs_obj_ge",      // kObjGet
        "_zortux_xa_conn_init",   // kConnInit
        "_zortux_xa_conn_free",   // kConnFree
    },
    "_zortux_conn_get: not implemented\n",
};

int _zortux_thread_key(XA_THREAD_KEY *key) {
  std::memset(key, 0, sizeof *key);
  key->key = 0;
  key->length = CS_UNUSED;
  return 1;
}

// The key is the active adapter's, so that publications match what the registry and the
// object clean-up of the chosen adapter look for. Before a TM type is chosen there is none.
CS_RETCODE publish_for_process(const char *fn, XA_CONNECTION *conn, bool insert) {
  bool on = trace_enter(fn);
  XA_THREAD_KEY key;
  int (*thread_key)(XA_THREAD_KEY *) = xa_active_adapter->thread_key;
  CS_RETCODE rc = thread_key ? thread_key(&key) : 0;
  if (rc == 1) {
    CS_OBJNAME name;
    CS_OBJDATA data;
    publish_record(conn, &name, insert ? &data : nullptr);
    name.thread = key.id;
    name.threadlen = key.length;
    rc = insert ? publish_set(&name, &data) : publish_clear(&name);
  }
  report_publish(on, fn, rc);
  return rc;
}

CS_RETCODE _zortux_cs_obj_insert(XA_CONNECTION *conn) {
  return publish_for_process(kTux.names[kObjInsert], conn, true);
}

CS_RETCODE _zortux_cs_obj_clear(XA_CONNECTION *conn) {
  return publish_for_process(kTux.names[kObjClear], conn, false);
}

// ---- without thread primitives ---------------------------------------------------------

// No handle to make. No error either: the open accepts the empty handle from this table.
template <Slot S>
CS_VOID *nothr_create() {
  const char *fn = kTux.names[S];
  bool on = trace_enter(fn);
  trace_handle(on, fn, nullptr);
  return nullptr;
}

template <Slot S>
CS_RETCODE nothr_pass(CS_VOID *) {
  const char *fn = kTux.names[S];
  bool on = trace_enter(fn);
  trace_status(on, fn, CS_SUCCEED);
  return CS_SUCCEED;
}

}  // namespace

XA_TM_ADAPTER xa_tux_adapter = {
    XA_TM_TUX,
    0,
    &_zortux_thread_key,                                           // thread_key
    &unlock_global<kTux>,                                          // unlock_global
    &lock_global<kTux>,                                            // lock_global
    &create_mutex<kTux>,                                           // create_mutex
    &pass_handle<kTux, kDeleteMutex, &CS_THREAD::delete_mutex>,    // delete_mutex
    &pass_handle<kTux, kReleaseMutex, &CS_THREAD::release_mutex>,  // release_mutex
    &pass_handle<kTux, kTakeMutex, &CS_THREAD::take_mutex>,        // take_mutex
    &create_event<kTux>,                                           // create_event
    &pass_handle<kTux, kDeleteEvent, &CS_THREAD::delete_event>,    // delete_event
    &pass_handle<kTux, kSignalEvent, &CS_THREAD::signal_event>,    // signal_event
    &waitfor_event<kTux>,                                          // waitfor_event
    &pass_handle<kTux, kResetEvent, &CS_THREAD::reset_event>,      // reset_event
    &_zortux_cs_obj_insert,                                        // cs_obj_insert
    &_zortux_cs_obj_clear,                                         // cs_obj_clear
    &obj_get<kTux>,                                                // cs_obj_get
    &conn_nothing<kTux, kConnInit>,                                // xa_conn_init
    &conn_nothing<kTux, kConnFree>,                                // xa_conn_free
};

XA_TM_ADAPTER xa_tux_nothr_adapter = {
    XA_TM_TUX,
    0,
    &_zortux_thread_key,             // thread_key
    &unlock_global<kTux>,            // unlock_global
    &lock_global<kTux>,              // lock_global
    &nothr_create<kCreateMutex>,     // create_mutex
    &nothr_pass<kDeleteMutex>,       // delete_mutex
    &nothr_pass<kReleaseMutex>,      // release_mutex
    &nothr_pass<kTakeMutex>,         // take_mutex
    &nothr_create<kCreateEvent>,     // create_event
    &nothr_pass<kDeleteEvent>,       // delete_event
    &nothr_pass<kSignalEvent>,       // signal_event
    &nothr_pass<kWaitforEvent>,      // waitfor_event
    &nothr_pass<kResetEvent>,        // reset_event
    &_zortux_cs_obj_insert,          // cs_obj_insert
    &_zortux_cs_obj_clear,           // cs_obj_clear
    &obj_get<kTux>,                  // cs_obj_get
    &conn_nothing<kTux, kConnInit>,  // xa_conn_init
    &conn_nothing<kTux, kConnFree>,  // xa_conn_free
};
