/*
 * switch.h: the entry functions behind the slots of the four switch tables.
 *
 * An entry takes the serialization mutex through the active adapter, calls its verb and
 * gives the mutex back; its result is the verb's. The MTS entries hand the verb a bounded
 * copy of the caller's XID instead of the caller's own, and the MTS start turns a duplicate
 * start into a join. Open slots lead to the adapter opens (tm/open.h), which make the
 * mutexes; they take no mutex here.
 *
 * Before any open has chosen a TM type there is no adapter to lock with: every entry but
 * open then returns XAER_PROTO at once, touching nothing and writing no log line.
 */
#ifndef ZORXA_XA_SWITCH_H
#define ZORXA_XA_SWITCH_H

#include "zorxa/xa.h"

// The bounded copy an MTS entry passes on: the header unchanged and only as many data bytes
// as the lengths, each clamped to 0..64, cover; the rest of the copy is zero. Nothing of src
// beyond those bytes is read.
void xa_bounded_xid_copy(const XID *src, XID *copy);

// The start retry of MTS: a duplicate start with no flags besides TMASYNC and TMNOWAIT.
bool xa_mts_retries_as_join(int rc, long flags);

int zor_xa_close(char *info, int rmid, long flags);
int zor_xa_start(XID *xid, int rmid, long flags);
int zor_xa_end(XID *xid, int rmid, long flags);
int zor_xa_rollback(XID *xid, int rmid, long flags);
int zor_xa_prepare(XID *xid, int rmid, long flags);
int zor_xa_commit(XID *xid, int rmid, long flags);
int zor_xa_recover(XID *xids, long count, int rmid, long flags);
int zor_xa_forget(XID *xid, int rmid, long flags);
int zor_xa_complete(int *handle, int *retval, int rmid, long flags);

int zor_mts_xa_start(XID *xid, int rmid, long flags);
int zor_mts_xa_end(XID *xid, int rmid, long flags);
int zor_mts_xa_rollback(XID *xid, int rmid, long flags);
int zor_mts_xa_prepare(XID *xid, int rmid, long flags);
int zor_mts_xa_commit(XID *xid, int rmid, long flags);
int zor_mts_xa_forget(XID *xid, int rmid, long flags);

int zor_txs_open_entry(char *info, int rmid, long flags);
int zor_txs2_open_entry(char *info, int rmid, long flags);

#endif
