/*
 * recover.cpp: xa_recover, the in-doubt branches of an rmid handed out in batches.
 *
 * NOTES
 * The scan itself is the DTM layer's; this verb chooses the connection that carries it and
 * keeps that connection XC_RECOVERING between the calls of one scan, so no other verb takes
 * it and the next call finds it again (XC_GET_RECOVER wins over an idle connection).
 */
#include "dtm/recover.h"

#include "conn/connect.h"
#include "conn/lookup.h"
#include "log/xalog.h"
#include "xa/frame.h"
#include "xa/verbs.h"

namespace {

constexpr uint32_t kLookup = XC_GET_RECOVER | XC_GET_UNUSED | XC_GET_OPEN;
static_assert(kLookup == 0x4c);

}  // namespace

int xa_recover(XID *xids, long count, int rmid, long flags) {
  const char *fn = "xa_recover";
  XaVerbFrame f(fn, XaVerbArgs::of_count(count, rmid, flags));
  if (!xa_flags_allowed(flags, {TMSTARTRSCAN, TMSTARTRSCAN | TMENDRSCAN, TMENDRSCAN, TMNOFLAGS})) {
    return f.refuse_flags();
  }
  if (count < 1 || xids == nullptr) return f.result(XAER_INVAL);

  XA_CONNECTION *conn = nullptr;
  const int32_t r = xc_get(rmid, nullptr, &conn, kLookup);
  if (r != XCRET_CONN && r != XCRET_RECOVER) {
    if (xcret_found(r)) xc_release(conn);
    return f.close_on_rmfail(XAER_RMFAIL);
  }

  conn->xc_state = XC_RECOVERING;
  int n = xa__dtm_recover(conn, xids, count, flags);
  bool gone = false;
  // Only a scan's start can be repeated: a later batch depends on the scan the broken
  // connection carried.
  if ((n == XAER_RMFAIL || n == XAER_RMERR) && xa_has_flag(flags, TMSTARTRSCAN)) {
    XA_CONNECTION *reopened = nullptr;
    n = xc_reopen_conn(rmid, conn, &reopened);
    if (n != XA_OK) {
      gone = true;
      // The server cannot be reached: XAER_RMFAIL, which closes the rmid, as for the other
      // verbs; a server that answered and is not fit for DTM keeps its own code.
      if (n == XAER_RMERR) n = XAER_RMFAIL;
    } else {
      conn->xc_state = XC_RECOVERING;
      n = xa__dtm_recover(conn, xids, count, flags);
    }
  }
  if (!gone) {
    const bool scan_open = !xa_has_flag(flags, TMENDRSCAN) && n >= count;
    if (!scan_open) conn->xc_state = XC_UNUSED;
    // The rmid closed meanwhile: a scan left open on the record is gone with it.
    n = xc_finish(conn, n, scan_open);
  }
  if (n < 0) return f.close_on_rmfail(n);
  XALOG_TRACE(XAT_MISC, XALOG_MISC, fn, "XIDs requested %ld XIDs returned %d", count, n);
  return f.count(n);
}
