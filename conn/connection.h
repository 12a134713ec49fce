/*
 * connection.h: XA_CONNECTION, the record of one client connection owned by the library.
 *
 * A record belongs to one XA_LRMINFO and sits in its circular, doubly linked list (the head
 * is a sentinel linked to itself when empty; new records go right after the head). It serves
 * one branch after another; xc_xid names the current one (formatID -1: none).
 *
 * States (xc_state):
 *
 *   xc_open ──> XC_OPENING ──> XC_UNUSED <──────────────┐
 *                    │              │ xc_get claims      │ verb done
 *                    │              v                    │
 *                    └────────> XC_RESERVED ──> working state (101..108) / XC_ASSOC,
 *                                                XC_SUSPEND, XC_SUSPDET
 *   xc_close: any live state ──> XC_CLOSING ──> XC_CLOSED (freed by the next xc_get)
 *   xc_reopen_conn: XC_CLOSING until the new connection stands (XC_RESERVED), or XC_CLOSED
 *
 * Ownership: a record handed out by xc_get or xc_open is held by that one caller (xc_held,
 * xc_holder) until it gives it back (conn/ownership.h); no lookup hands out a held record,
 * and none frees one. xa_close never closes a held record: it marks it (xc_closed_under) and
 * waits for its holder, whose verb then answers by the closed-under rule of conn/ownership.h
 * (docs/connections.md).
 */
#ifndef ZORXA_CONN_CONNECTION_H
#define ZORXA_CONN_CONNECTION_H

#include <cstdint>

#include "dtm/xid.h"
#include "zorcli/zorcli.h"
#include "zorxa/xa.h"

struct XA_LRMINFO;

// xc_state values.
inline constexpr int32_t XC_RESERVED = -1;
inline constexpr int32_t XC_UNUSED = 0;
inline constexpr int32_t XC_ASSOC = 1;
inline constexpr int32_t XC_CLOSED = 2;
inline constexpr int32_t XC_SUSPEND = 3;
inline constexpr int32_t XC_SUSPDET = 4;
inline constexpr int32_t XC_OPENING = 100;
inline constexpr int32_t XC_STARTING = 101;
inline constexpr int32_t XC_ENDING = 102;
inline constexpr int32_t XC_PREPARING = 103;
inline constexpr int32_t XC_COMMITTING = 104;
inline constexpr int32_t XC_ROLLINGBACK = 105;
inline constexpr int32_t XC_CLOSING = 106;
inline constexpr int32_t XC_FORGETTING = 107;
inline constexpr int32_t XC_RECOVERING = 108;

// Lookup results of xc_get. 2001..2006 hand back a held record.
inline constexpr int32_t XCRET_MATCH = 2001;
inline constexpr int32_t XCRET_CONN = 2002;
inline constexpr int32_t XCRET_ASSOC = 2003;
inline constexpr int32_t XCRET_SUSPEND = 2004;
inline constexpr int32_t XCRET_SUSPDET = 2005;
inline constexpr int32_t XCRET_RECOVER = 2006;
inline constexpr int32_t XCRET_NOCONN = 2101;
inline constexpr int32_t XCRET_NOLRM = 2102;
// The branch asked for stayed on a record another verb held for the whole wait.
inline constexpr int32_t XCRET_INUSE = 2103;

inline bool xcret_found(int32_t r) {
  return r > 2000 && r < 2100;
}

// xc_get mode bits.
inline constexpr uint32_t XC_GET_ANY = 0x1;
inline constexpr uint32_t XC_GET_XID = 0x2;
inline constexpr uint32_t XC_GET_UNUSED = 0x4;
inline constexpr uint32_t XC_GET_OPEN = 0x8;
inline constexpr uint32_t XC_GET_ASSOC = 0x10;
inline constexpr uint32_t XC_GET_SUSPEND = 0x20;
inline constexpr uint32_t XC_GET_RECOVER = 0x40;
// With XC_GET_ASSOC: only a record that the calling thread's xa_start associated.
inline constexpr uint32_t XC_GET_OWN = 0x80;
// With XC_GET_ASSOC: only when exactly one record of the list is associated.
inline constexpr uint32_t XC_GET_ONLY = 0x100;

struct XA_CONNECTION {
  XA_CONNECTION *xc_next;
  XA_CONNECTION *xc_prev;
  int32_t xc_mutex;        // record lock id (always -1)
  XA_LRMINFO *xc_lrm;      // owning LRM
  CS_CONNECTION *xc_conn;  // nullptr before the connect and after xc_close
  CS_COMMAND *xc_cmd;      // command for every RPC and SQL of the connection
  CS_COMMAND *xc_reccmd;   // recovery command; set only while a scan is open
  XID xc_xid;              // the branch served; formatID -1: none
  int32_t xc_state;
  int32_t rpcret;                  // summary of the last DTM RPC
  int32_t rpcstat;                 // its return status
  int32_t transtat;                // its transaction status
  CS_SERVERMSG_FUNC xc_srvmsg_cb;  // saved while the library's callbacks are installed
  CS_CLIENTMSG_FUNC xc_climsg_cb;
  int32_t *xc_stmtnr;         // MTS statement counter; nullptr with the other adapters
  bool xc_held;               // handed out to a caller that has not given it back yet
  bool xc_closed_under;       // its rmid was closed while it was held
  const void *xc_holder;      // the thread holding it (xc_thread_token), while xc_held
  const void *xc_thread;      // the thread whose xa_start associated it (xc_thread_token)
  XA_XACTNAME_CACHE xc_name;  // the branch name its last DTM RPC sent
  // The last commit on this record handed its commit request to the client library (rather
  // than stopping at the check before it), so that request may have reached the server.
  bool xc_commit_sent;
};

#endif
