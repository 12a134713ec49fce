/*
 * txs.cpp: the TXSeries adapters, TXS and TXS2.
 *
 * Both run the same operations and differ only in their flag words. Threads are keyed by
 * the identifier the client library gives them, so each thread has its own registrations
 * and its own published connection.
 */
#include <cstring>

#include "config/lrminfo.h"
#include "tm/family.h"
#include "tm/thread_fns.h"

namespace {

using namespace xatm;

constexpr XA_TM_FAMILY kTxs = {
    &xa_txs_thread_fns,
    {
        "_zortxs_lock_global",    // kLockGlobal
        "_zortxs_unlock_global",  // kUnlockGlobal
        "_zortxs_create_mutex",   // kCreateMutex
        "_zortxs_delete_mutex",   // kDeleteMutex
        "_zortxs_release_mutex",  // kReleaseMutex
        "_zortxs_take_mutex",     // kTakeMutex
        "_zortxs_create_event",   // kCreateEvent
        "_zortxs_delete_event",   // kDeleteEvent
        "_zortxs_signal_event",   // kSignalEvent
        "_zortxs_waitfor_event",  // kWaitforEvent
        "_zortxs_reset_event",    // kResetEvent
        "_zortxs_cs_obj_insert",  // kObjInsert
        "_zortxs_cs_obj_clear",   // kObjClear
        "_zortxs_cs_obj_get",     // kObjGet
        "_zortxs_xa_conn_init",   // kConnInit
        "_zortxs_xa_conn_free",   // kConnFree
    },
    "not implemented",
};

// The key is the identifier's last byte: cheap to compare first, and the registry compares
// length and bytes after it. An identifier that does not fit the key is refused.
int _zortxs_thread_key(XA_THREAD_KEY *key) {
  std::memset(key, 0, sizeof *key);
  if (!xa_txs_thread_fns.thread_id) return 0;
  CS_INT len = 0;
  CS_RETCODE rc = xa_txs_thread_fns.thread_id(key->id, static_cast<CS_INT>(sizeof key->id), &len);
  if (rc != CS_SUCCEED || len < 1 || len > static_cast<CS_INT>(sizeof key->id)) return 0;
  key->length = len;
  key->key = key->id[len - 1];
  return 1;
}

// Publish (data given) or withdraw (no data) the connection for the calling thread.
CS_RETCODE publish_for_thread(const char *fn, XA_CONNECTION *conn, bool insert) {
  bool on = trace_enter(fn);
  XA_THREAD_KEY key;
  CS_RETCODE rc = _zortxs_thread_key(&key);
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

CS_RETCODE _zortxs_cs_obj_insert(XA_CONNECTION *conn) {
  return publish_for_thread(kTxs.names[kObjInsert], conn, true);
}

CS_RETCODE _zortxs_cs_obj_clear(XA_CONNECTION *conn) {
  return publish_for_thread(kTxs.names[kObjClear], conn, false);
}

constexpr XA_TM_ADAPTER txs_table(uint32_t flags) {
  return {
      XA_TM_TXS,
      flags,
      &_zortxs_thread_key,                                           // thread_key
      &unlock_global<kTxs>,                                          // unlock_global
      &lock_global<kTxs>,                                            // lock_global
      &create_mutex<kTxs>,                                           // create_mutex
      &pass_handle<kTxs, kDeleteMutex, &CS_THREAD::delete_mutex>,    // delete_mutex
      &pass_handle<kTxs, kReleaseMutex, &CS_THREAD::release_mutex>,  // release_mutex
      &pass_handle<kTxs, kTakeMutex, &CS_THREAD::take_mutex>,        // take_mutex
      &create_event<kTxs>,                                           // create_event
      &pass_handle<kTxs, kDeleteEvent, &CS_THREAD::delete_event>,    // delete_event
      &pass_handle<kTxs, kSignalEvent, &CS_THREAD::signal_event>,    // signal_event
      &waitfor_event<kTxs>,                                          // waitfor_event
      &pass_handle<kTxs, kResetEvent, &CS_THREAD::reset_event>,      // reset_event
      &_zortxs_cs_obj_insert,                                        // cs_obj_insert
      &_zortxs_cs_obj_clear,                                         // cs_obj_clear
      &obj_get<kTxs>,                                                // cs_obj_get
      &conn_nothing<kTxs, kConnInit>,                                // xa_conn_init
      &conn_nothing<kTxs, kConnFree>,                                // xa_conn_free
  };
}

}  // namespace

XA_TM_ADAPTER xa_txs_adapter = txs_table(XA_TMF_0001);
XA_TM_ADAPTER xa_txs2_adapter = txs_table(XA_TMF_0001 | XA_TMF_RB_OK);
