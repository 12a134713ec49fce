/*
 * verbs.h: the common XA verbs behind the four switch tables.
 *
 * Every verb returns an X/Open XA code (xa_recover: a count of XIDs, or a negative code).
 * They are called by the entries of xa/switch.cpp with the serialization mutex held, by the
 * adapter opens (xa_open only, tm/open.h) and by each other: xa_start and xa_rollback end
 * branches through xa_end, xa_close ends associated branches under MTS, and every verb whose
 * result is XAER_RMFAIL closes its rmid through xa_close.
 *
 * A null XID, or an XID array that is null, is refused with XAER_INVAL after the flags check.
 */
#ifndef ZORXA_XA_VERBS_H
#define ZORXA_XA_VERBS_H

#include <cstdint>

#include "conn/connection.h"
#include "tm/adapter.h"
#include "zorxa/xa.h"

// Resource-manager open and close (xa/open_close.cpp).
int xa_open(const char *info, int rmid, long flags, XA_TM_ADAPTER *adapter);
int xa_close(const char *info, int rmid, long flags);
// xa_close("", rmid, TMNOFLAGS) for the connection-failure rule: meanwhile and after, the other
// threads' verbs on rmid under this thread's key answer XAER_RMFAIL (conn/ownership.h).
int xa__close_failed(int rmid);

// Branch association (xa/association.cpp).
int xa_start(const XID *xid, int rmid, long flags);
int xa_end(const XID *xid, int rmid, long flags);
// Cleans up the application's objects on conn, withdraws its publication and detaches its
// branch with the end flags. *gone becomes true when a failed reopen closed the record,
// which the caller must then leave alone.
int xa__detachconn(int rmid, XA_CONNECTION *conn, long flags, bool *gone);
// Ends the branch of conn, a record the caller holds (xa_close under MTS), with TMSUCCESS or
// TMFAIL as xa_end would once it found the record, and gives the record back.
int xa__end_held(int rmid, XA_CONNECTION *conn, long flags);
// Answers for a branch that no connection of the library holds: XAER_PROTO when the server
// knows it, XAER_NOTA when it does not, XAER_RMFAIL when it cannot tell. conn may be null
// (a free connection is borrowed then).
int xa__check_xid(XA_CONNECTION *conn, const XID *xid, int rmid);

// Branch completion (xa/completion.cpp).
int xa_prepare(const XID *xid, int rmid, long flags);
int xa_commit(const XID *xid, int rmid, long flags);
int xa_rollback(const XID *xid, int rmid, long flags);
int xa_forget(const XID *xid, int rmid, long flags);
int xa_complt(int *handle, int *retval, int rmid, long flags);

// Recovery (xa/recover.cpp).
int xa_recover(XID *xids, long count, int rmid, long flags);

#endif
