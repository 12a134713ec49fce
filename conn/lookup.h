/*
 * lookup.h: how a verb finds the connection it must use.
 *
 * xc_get is the only way a verb obtains an XA_CONNECTION for an rmid: it searches the
 * connection list of the rmid's LRM under the calling thread's key and, when asked, opens a
 * new connection. xc_open makes and links one record.
 *
 * Search order of xc_get, record by record from the list head (newest first):
 *   1. an XC_CLOSED record is unlinked and freed, and the walk goes on;
 *   2. XC_GET_ANY takes the first live record as it is;
 *   3. XC_GET_ASSOC, XC_GET_SUSPEND and XC_GET_RECOVER take the first record in their state
 *      at once, even when an XID match stands earlier in the list;
 *   4. XC_GET_XID notes the first record whose XID equals the given one (the null XID and
 *      records without an XID never match), returned at once unless a state bit is set;
 *   5. XC_GET_UNUSED notes the first XC_UNUSED record, claimed at once when only it (and
 *      XC_GET_OPEN) is asked for.
 * After the walk: the noted match, else the noted unused record (claimed), else, with
 * XC_GET_OPEN, a new connection (claimed), else XCRET_NOCONN. Claimed means set to
 * XC_RESERVED, so that other threads' lookups pass over it while the serialization mutex is
 * given up.
 *
 * A record that holds the XID asked for but is held by another caller makes the lookup wait
 * for it (the serialization mutex given up, XC_HELD_WAIT_MS at most, conn/ownership.h) and
 * look again: the holder is checking or settling that branch, and what it leaves decides. A
 * wait that runs out answers XCRET_INUSE: the branch is in use, not unknown.
 * Records held by another caller (xc_held), and records whose rmid was closed under their
 * holder, are passed over by every mode (XC_GET_ANY takes a condemned one that is no longer
 * held, to close it); an XC_CLOSED record is freed only when nobody holds it. While a close
 * of the LRM runs, a lookup that would claim an unused record or open one finds no LRM
 * instead (records that hold a branch are still found).
 *
 * Locks: the LRM's record lock is held from xal_getlrm until xc_get returns; a returned
 * record is held (its record lock taken, xc_held set) until the caller gives it back with
 * xc_release. All of it runs under the serialization mutex. Records are allocated with
 * xal_new and freed with delete.
 */
#ifndef ZORXA_CONN_LOOKUP_H
#define ZORXA_CONN_LOOKUP_H

#include <cstdint>

#include "config/lrminfo.h"
#include "conn/connection.h"
#include "conn/ownership.h"
#include "zorxa/xa.h"

// Returns an XCRET code, or the XA error of xc_open when XC_GET_OPEN had to open a
// connection and could not. *conn is set to null first and is non-null exactly for the
// results 2001..2006. xid may be null when mode lacks XC_GET_XID.
int32_t xc_get(int32_t rmid, const XID *xid, XA_CONNECTION **conn, uint32_t mode);

// Allocates a record for lrm, links it right after the list head (XC_OPENING, held, so
// other threads pass over it and a close waits for it) and connects it (xc_connect).
// XA_OK: *conn is the record, XC_OPENING, held, and the LRM's lock has been released.
// Otherwise XAER_RMERR or XAER_INVAL (XAER_RMFAIL when the rmid was closed meanwhile) with
// *conn null and the record unlinked and freed again.
int xc_open(XA_LRMINFO *lrm, XA_CONNECTION **conn);

// xa_close's side of the rmid's list. A close begins (xc_close_begin: 1, the calling thread
// is the LRM's closer; 0, rmid has no LRM; -1, another thread's close runs), marks the records
// that verbs hold as closed under their holders (xc_condemn_held: how many of them other
// threads hold, those the close waits for; 0 when the rmid has no LRM), and, when it gives
// up, ends (xc_close_end) and leaves the rmid open.
int xc_close_begin(int32_t rmid);
int xc_condemn_held(int32_t rmid);
void xc_close_end(int32_t rmid);
// True while another thread's close of rmid runs (its open waits for the outcome).
bool xc_close_pending(int32_t rmid);

#endif
