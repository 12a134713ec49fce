/*
 * branch_xid.h: the XID a connection serves, compared and copied by its meaningful bytes.
 *
 * An XID means its header (formatID and the two lengths, offsetof(XID, data) bytes) and
 * gtrid_length + bqual_length data bytes; whatever follows in the data array is noise left
 * by the transaction manager. Lengths are clamped to 0..64 wherever they count bytes, so
 * neither operation reads past the meaningful part of the caller's XID, even when its
 * lengths are out of range.
 */
#ifndef ZORXA_CONN_BRANCH_XID_H
#define ZORXA_CONN_BRANCH_XID_H

#include <cstddef>

#include "zorxa/xa.h"

// Bytes of an XID that carry its meaning: the header and the clamped data lengths.
size_t xc_xid_meaningful_bytes(const XID &xid);

// True when both XIDs have the same sum of clamped lengths and the same bytes up to it
// (header included, so 3/5 and 5/3 differ). formatID -1 is not special here: xc_get decides
// that the null XID matches nothing.
bool xc_xid_equal(const XID &a, const XID &b);

// Zeroes all of *dst and copies the meaningful bytes of *src into it; the header fields are
// copied unchanged even when they lie outside 0..64.
void xc_xid_copy(XID *dst, const XID *src);

#endif
