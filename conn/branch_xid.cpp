/*
 * Compares and copies XIDs by one shared byte count, the header plus both clamped lengths: lengths
 * 3 and 5 give 8 data bytes. Copying zeroes the target first, so no old bytes remain behind them.
 */
#include "conn/branch_xid.h"

#include <cstring>

#include "log/xid_bounds.h"

size_t xc_xid_meaningful_bytes(const XID &xid) {
  return offsetof(XID, data) +
         static_cast<size_t>(xid_clamp_length(xid.gtrid_length, MAXGTRIDSIZE)) +
         static_cast<size_t>(xid_clamp_length(xid.bqual_length, MAXBQUALSIZE));
}

bool xc_xid_equal(const XID &a, const XID &b) {
  const size_t n = xc_xid_meaningful_bytes(a);
  if (n != xc_xid_meaningful_bytes(b)) return false;
  return std::memcmp(&a, &b, n) == 0;
}

void xc_xid_copy(XID *dst, const XID *src) {
  std::memset(dst, 0, sizeof *dst);
  std::memcpy(dst, src, xc_xid_meaningful_bytes(*src));
}
