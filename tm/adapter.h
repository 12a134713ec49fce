/*
 * adapter.h: XA_TM_ADAPTER, the table that holds everything that depends on the kind of TM.
 *
 * One table per adapter (MTS, TXS, TXS2, Tuxedo with and without client thread primitives)
 * plus the placeholder that is active at load. The rest of the library reaches adapter
 * behaviour only through the active adapter's slots; the TM type and flag word are also read
 * directly. Tables are constant in everything but tm_flags bit XA_TMF_RB_OK, which the
 * configuration may change during the first xa_open.
 */
#ifndef ZORXA_TM_ADAPTER_H
#define ZORXA_TM_ADAPTER_H

#include <cstdint>

#include "zorcli/zorcli.h"

struct XA_CONNECTION;

// TM type codes.
inline constexpr int32_t XA_TM_NONE = -1;
inline constexpr int32_t XA_TM_TUX = 1;
inline constexpr int32_t XA_TM_TXS = 2;
inline constexpr int32_t XA_TM_MTS = 10;

// Behaviour flags of tm_flags.
inline constexpr uint32_t XA_TMF_0001 = 0x1;
inline constexpr uint32_t XA_TMF_LOOKUP_KEY = 0x2;
inline constexpr uint32_t XA_TMF_MTS_DTM = 0x4;
inline constexpr uint32_t XA_TMF_END_ASSOC = 0x8;
inline constexpr uint32_t XA_TMF_RB_OK = 0x10;
inline constexpr uint32_t XA_TMF_CONFIG_OPTIONAL = 0x100;

// Identity of the calling thread, as the registry compares it.
struct XA_THREAD_KEY {
  int32_t key;     // compared first
  int32_t length;  // identifier bytes, or CS_UNUSED (-99999)
  uint8_t id[16];  // identifier bytes
};

// Mutex and event handles are the client library's; adapters pass them through.
using XA_MUTEX = CS_VOID *;
using XA_EVENT = CS_VOID *;

struct XA_TM_ADAPTER {
  int32_t tm_type;
  uint32_t tm_flags;
  int (*thread_key)(XA_THREAD_KEY *key);  // success flag
  int (*unlock_global)();                 // success flag
  int (*lock_global)();                   // success flag
  XA_MUTEX (*create_mutex)();             // nullptr on failure
  CS_RETCODE (*delete_mutex)(XA_MUTEX m);
  CS_RETCODE (*release_mutex)(XA_MUTEX m);
  CS_RETCODE (*take_mutex)(XA_MUTEX m);
  XA_EVENT (*create_event)();  // nullptr on failure
  CS_RETCODE (*delete_event)(XA_EVENT e);
  CS_RETCODE (*signal_event)(XA_EVENT e);
  CS_RETCODE (*waitfor_event)(XA_EVENT e);  // waits up to 1000 ms
  CS_RETCODE (*reset_event)(XA_EVENT e);
  CS_RETCODE (*cs_obj_insert)(XA_CONNECTION *conn);  // publish for the application
  CS_RETCODE (*cs_obj_clear)(XA_CONNECTION *conn);   // withdraw the publication
  int (*cs_obj_get)(void *a, void *b);               // not implemented: 0
  // MTS: xa_conn_init gives the record its statement counter xc_stmtnr (malloc'd, value 1)
  // and xa_conn_free frees it and clears the field; nothing else may free it.
  int (*xa_conn_init)(XA_CONNECTION *conn);  // success flag
  int (*xa_conn_free)(XA_CONNECTION *conn);  // success flag
};

// The five tables, and the placeholder active at load (tm_type XA_TM_NONE, no operations).
extern XA_TM_ADAPTER xa_mts_adapter;
extern XA_TM_ADAPTER xa_txs_adapter;
extern XA_TM_ADAPTER xa_txs2_adapter;
extern XA_TM_ADAPTER xa_tux_adapter;        // Tuxedo over the client thread primitives
extern XA_TM_ADAPTER xa_tux_nothr_adapter;  // Tuxedo without thread primitives
extern XA_TM_ADAPTER xa_none_adapter;

// The active adapter: the placeholder until the first xa_open chooses the TM type.
extern XA_TM_ADAPTER *xa_active_adapter;

// The serialization mutex of the process (created by the first adapter open).
extern XA_MUTEX xa_serial_mutex;

// Take and release the serialization mutex through the active adapter, as every layer does
// around its waits for the server. With the placeholder active (no operations) they do
// nothing and return CS_FAIL.
CS_RETCODE xa_serial_take();
CS_RETCODE xa_serial_release();

// The global mutex and its creation: tm/global_mutex.h. The families' thread-primitive
// records that the adapter opens fill: tm/thread_fns.h.

// Record locks: no-op locks that mark ownership of registry and connection records.
int _zorxadummy_create_mutex();
int _zorxadummy_take_mutex(int id);
int _zorxadummy_release_mutex(int id);
int _zorxadummy_delete_mutex(int id);

#endif
