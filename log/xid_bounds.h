/*
 * xid_bounds.h: which data bytes of an XID hold its gtrid and its bqual.
 *
 * A transaction manager passes lengths of 0..64, but the library never trusts them to stay
 * inside the 128 data bytes. Each length is clamped to 0..64 (negative counts as 0). The
 * bqual starts right behind the clamped gtrid, so a gtrid_length above 64 moves it to offset
 * 64 and never further: the two parts together never pass the end of the data. The log's
 * XID dump and the server name of a branch use these same bounds, so what the log shows is
 * what the server was sent.
 */
#ifndef ZORXA_LOG_XID_BOUNDS_H
#define ZORXA_LOG_XID_BOUNDS_H

#include "zorxa/xa.h"

inline int xid_clamp_length(long length, int max) {
  if (length < 0) return 0;
  if (length > max) return max;
  return static_cast<int>(length);
}

inline int xid_gtrid_length(const XID &xid) {
  return xid_clamp_length(xid.gtrid_length, MAXGTRIDSIZE);
}
inline int xid_bqual_offset(const XID &xid) {
  return xid_gtrid_length(xid);
}
inline int xid_bqual_length(const XID &xid) {
  return xid_clamp_length(xid.bqual_length, MAXBQUALSIZE);
}

static_assert(MAXGTRIDSIZE + MAXBQUALSIZE <= XIDDATASIZE, "clamped parts fit the data");

#endif
