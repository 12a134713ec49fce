/*
 * mts.cpp: the MTS adapter.
 *
 * Every thread gets the same key, so all threads share the rmid registrations. A connection
 * is published under the LRM name and the LRM's lookup key, which is how components running
 * under MTS find it; the key "MSDTC" (any case) or no key means the application does not
 * look it up, so nothing is published. Each connection carries a statement counter.
 */
#include <cstdlib>
#include <cstring>

#include "config/lrminfo.h"
#include "tm/family.h"
#include "tm/thread_fns.h"

namespace {

using namespace xatm;

constexpr XA_TM_FAMILY kMts = {
    &xa_mts_thread_fns,
    {
        "_zormts_lock_global",    // kLockGlobal
        "_zormts_unlock_global",  // kUnlockGlobal
        "_zormts_create_mutex",   // kCreateMutex
        "_zormts_delete_mutex",   // kDeleteMutex
        "_zormts_release_mutex",  // kReleaseMutex
        "_zormts_take_mutex",     // kTakeMutex
        "_zormts_create_event",   // kCreateEvent
        "_zormts_delete_event",   // kDeleteEvent
        "_zormts_signal_event",   // kSignalEvent
        "_zormts_waitfor_event",  // kWaitforEvent
        "_zormts_reset_event",    // kResetEvent
        "zormts_cs_obj_insert",   // kObjInsert
        "_zormts_cs_obj_clear",   // kObjClear
        "_zormts_cs_obj_get",     // kObjGet
        "_zormts_xa_conn_init",   // kConnInit
        "_zormts_xa_conn_free",   // kConnFree
    },
    "_zormts_conn_get: not implemented\n",
};

int _zormts_thread_key(XA_THREAD_KEY *key) {
  std::memset(key, 0, sizeof *key);
  key->key = 0;
  key->length = CS_UNUSED;
  return 1;
}

bool equals_ignoring_case(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
    char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 'a' + 'A') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

bool publishes(const XA_CONNECTION *conn) {
  const char *key = conn->xc_lrm->lookup_key;
  return key[0] != '\0' && !equals_ignoring_case(key, "MSDTC");
}

void name_for(const XA_CONNECTION *conn, CS_OBJNAME *name, CS_OBJDATA *data) {
  publish_record(conn, name, data);
  const char *key = conn->xc_lrm->lookup_key;
  size_t len = strnlen(key, sizeof conn->xc_lrm->lookup_key);
  std::memcpy(name->first_name, key, len);
  name->fnlen = static_cast<CS_INT>(len);
}

CS_RETCODE _zormts_cs_obj_insert(XA_CONNECTION *conn) {
  const char *fn = kMts.names[kObjInsert];
  bool on = trace_enter(fn);
  CS_RETCODE rc = CS_SUCCEED;
  if (publishes(conn)) {
    CS_OBJNAME name;
    CS_OBJDATA data;
    name_for(conn, &name, &data);
    rc = publish_set(&name, &data);
  }
  report_publish(on, fn, rc);
  return rc;
}

CS_RETCODE _zormts_cs_obj_clear(XA_CONNECTION *conn) {
  const char *fn = kMts.names[kObjClear];
  bool on = trace_enter(fn);
  CS_RETCODE rc = CS_SUCCEED;
  if (publishes(conn)) {
    CS_OBJNAME name;
    name_for(conn, &name, nullptr);
    rc = publish_clear(&name);
  }
  report_publish(on, fn, rc);
  return rc;
}

// The counter is malloc'd here and freed only by _zormts_xa_conn_free. A record that still
// has one (set up again after a reopen) keeps it and starts counting from 1 again.
int _zormts_xa_conn_init(XA_CONNECTION *conn) {
  const char *fn = kMts.names[kConnInit];
  bool on = trace_enter(fn);
  if (!conn->xc_stmtnr) conn->xc_stmtnr = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
  int rc = 0;
  if (conn->xc_stmtnr) {
    *conn->xc_stmtnr = 1;
    rc = 1;
  }
  trace_status(on, fn, rc);
  return rc;
}

int _zormts_xa_conn_free(XA_CONNECTION *conn) {
  const char *fn = kMts.names[kConnFree];
  bool on = trace_enter(fn);
  std::free(conn->xc_stmtnr);
  conn->xc_stmtnr = nullptr;
  trace_status(on, fn, 1);
  return 1;
}

}  // namespace

XA_TM_ADAPTER xa_mts_adapter = {
    XA_TM_MTS,
    XA_TMF_LOOKUP_KEY | XA_TMF_MTS_DTM | XA_TMF_END_ASSOC | XA_TMF_CONFIG_OPTIONAL,
    &_zormts_thread_key,                                           // thread_key
    &unlock_global<kMts>,                                          // unlock_global
    &lock_global<kMts>,                                            // lock_global
    &create_mutex<kMts>,                                           // create_mutex
    &pass_handle<kMts, kDeleteMutex, &CS_THREAD::delete_mutex>,    // delete_mutex
    &pass_handle<kMts, kReleaseMutex, &CS_THREAD::release_mutex>,  // release_mutex
    &pass_handle<kMts, kTakeMutex, &CS_THREAD::take_mutex>,        // take_mutex
    &create_event<kMts>,                                           // create_event
    &pass_handle<kMts, kDeleteEvent, &CS_THREAD::delete_event>,    // delete_event
    &pass_handle<kMts, kSignalEvent, &CS_THREAD::signal_event>,    // signal_event
    &waitfor_event<kMts>,                                          // waitfor_event
    &pass_handle<kMts, kResetEvent, &CS_THREAD::reset_event>,      // reset_event
    &_zormts_cs_obj_insert,                                        // cs_obj_insert
    &_zormts_cs_obj_clear,                                         // cs_obj_clear
    &obj_get<kMts>,                                                // cs_obj_get
    &_zormts_xa_conn_init,                                         // xa_conn_init
    &_zormts_xa_conn_free,                                         // xa_conn_free
};
static_assert((XA_TMF_LOOKUP_KEY | XA_TMF_MTS_DTM | XA_TMF_END_ASSOC | XA_TMF_CONFIG_OPTIONAL) ==
              0x10e);
