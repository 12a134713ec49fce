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
 * for it (the serialization mutex given up, 10 ms at a time, 30 seconds at most) and look
 * again: the holder is checking or settling that branch, and what it leaves decides.
 * Records held by another caller (xc_held), and records whose rmid was closed under their
 * holder, are passed over by every mode (XC_GET_ANY takes a condemned one that is no longer
 * held, to close it); an XC_CLOSED record is freed only when nobody holds it. While the
 * LRM is closing, a lookup that would claim an unused record or open one finds no LRM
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

// Gives a held record back. True when its rmid was closed while it was held: the caller's
// verb then ends with XAER_RMFAIL, and the record is left for the close to finish.
bool xc_release(XA_CONNECTION *conn);

// xa_close's view of the records it must not touch: marks every held record of rmid's list
// as closed under its holder and returns how many there are (0 when the rmid has no LRM).
// With any held, the LRM is closing until xc_end_closing: the close sets that only while it
// waits without the serialization mutex, so that no other thread takes on new work then.
int xc_condemn_held(int32_t rmid);
void xc_end_closing(int32_t rmid);
// A close that gives up leaves the rmid open: the records it (or a close before it) marked
// are the TM's again, found by their XID and given back without XAER_RMFAIL.
void xc_abandon_close(int32_t rmid);

// Identifies the calling thread for as long as it lives (XC_GET_OWN, xc_thread).
const void *xc_thread_token();

#endif
