/*
 * open_close.cpp: xa_open and xa_close, a resource-manager instance (rmid) made usable in
 * the process and taken away again.
 *
 * NOTES
 * The first xa_open whose configuration succeeds fixes the TM type for good; one that fails
 * puts the placeholder back, so the next open configures again. The global mutex covers
 * only that choice; the registry and connection work runs under the serialization mutex
 * alone.
 */
#include "config/client_context.h"
#include "config/registry.h"
#include "config/values.h"
#include "conn/branch_xid.h"
#include "conn/connect.h"
#include "conn/lookup.h"
#include "dtm/branch.h"
#include "log/xalog.h"
#include "platform/os/os.h"
#include "tm/adapter.h"
#include "xa/frame.h"
#include "xa/verbs.h"

namespace {

// The [all] section's context settings: 9 entries and the end marker.
constexpr int kContextValues = 10;

// The server's transaction status of a branch that is still attached to a connection.
constexpr int32_t kTranstatInUse = 1;

// A close waits this long, without the serialization mutex, for other threads' verbs to give
// back the records they hold: 3000 looks 10 ms apart, 30 seconds in all.
constexpr uint32_t kHeldPollMs = 10;
constexpr int kHeldPolls = 3000;

void release_record(XA_CONNECTION *conn) {
  (void)xc_release(conn);
}

// The rmid stays open. A mark left on a record would hide it from every lookup by XID for
// good: its branch could never be ended, and every later close would stop at it again.
int give_up(XaVerbFrame &f, int rmid, int rc, XaCallerLine where = XaCallerLine::current()) {
  xc_abandon_close(rmid);
  return f.result(rc, where);
}

// Waits a little for the held records of rmid; false when there are none left to wait for.
bool wait_for_holders(int rmid) {
  if (xc_condemn_held(rmid) == 0) return false;
  const bool released = xa_serial_release() == CS_SUCCEED;
  zos::sleep_ms(kHeldPollMs);
  if (released) xa_serial_take();
  xc_end_closing(rmid);
  return true;
}

// Chooses the TM type and configures the process on the first open. XA_OK or XAER_INVAL.
int choose_tm_type(const char *info, XA_TM_ADAPTER *adapter) {
  if (xa_active_adapter->tm_type == XA_TM_NONE) {
    xa_active_adapter = adapter;  // the configuration may change its XA_TMF_RB_OK bit
    XC_VALUE values[kContextValues] = {};
    values[kContextValues - 1].kind = XC_KIND_END;
    xacmn_clean_val(values, true);
    if (xal_configure(info, values) != 1) {
      xacmn_clean_val(values, false);
      xa_active_adapter = &xa_none_adapter;
      return XAER_INVAL;
    }
    xl_init(values);
    xacmn_clean_val(values, false);
  }
  if (xa_active_adapter->tm_type != adapter->tm_type) {
    XALOG(XALOG_ERROR, "xa_open", "Only one type of Transaction Manager can be used");
    XALOG(XALOG_MESSAGE, "xa_open", "Previous TM type %d, new TM type %d\n",
          xa_active_adapter->tm_type, adapter->tm_type);
    return XAER_INVAL;
  }
  return XA_OK;
}

}  // namespace

int xa_open(const char *info, int rmid, long flags, XA_TM_ADAPTER *adapter) {
  XaVerbFrame f("xa_open", XaVerbArgs::of_info(info, rmid, flags));
  if (!xa_flags_allowed(flags, {TMNOFLAGS})) return f.refuse_flags();

  adapter->lock_global();
  const int chosen = choose_tm_type(info, adapter);
  adapter->unlock_global();
  if (chosen != XA_OK) return f.result(chosen);
  if (info == nullptr) return f.result(XAER_INVAL);

  bool already_open = false;
  if (XA_LRMINFO *known = xal_getlrm(rmid)) {
    _zorxadummy_release_mutex(known->lock);
    already_open = true;
  }
  XA_LRMINFO *lrm = xal_addlrm(rmid, info);
  if (lrm == nullptr) return f.result(XAER_RMERR);
  if (already_open) {
    _zorxadummy_release_mutex(lrm->lock);
    return f.result(XA_OK);
  }
  XA_CONNECTION *conn = nullptr;
  int rc = xc_open(lrm, &conn);
  if (rc != XA_OK) {
    _zorxadummy_release_mutex(lrm->lock);
    xal_freelrm(rmid);
    // The instance is not open, so the TM has nothing to close again.
    return f.result(rc == XAER_RMFAIL ? XAER_RMERR : rc);
  }
  conn->xc_state = XC_UNUSED;
  release_record(conn);
  _zorxadummy_release_mutex(lrm->lock);
  return f.result(XA_OK);
}

int xa_close(const char *info, int rmid, long flags) {
  XaVerbFrame f("xa_close", XaVerbArgs::of_info(info, rmid, flags));
  if (!xa_flags_allowed(flags, {TMNOFLAGS})) return f.refuse_flags();

  // Every pass closes one connection (freed by the next lookup) or ends one branch. A record
  // that another thread's verb holds is not touched: the close marks it, waits for it to be
  // given back and closes it then; that verb ends with XAER_RMFAIL. A holder that gives it
  // back after the wait is over closes the rmid itself through that XAER_RMFAIL.
  bool registered = false;
  int polls = 0;
  XID failed_end = {};
  bool have_failed_end = false;
  for (;;) {
    XA_CONNECTION *conn = nullptr;
    const int32_t r = xc_get(rmid, nullptr, &conn, XC_GET_ANY);
    if (r != XCRET_CONN) {
      if (xcret_found(r)) release_record(conn);
      // Finished meanwhile by the close of a verb that held a record last.
      if (r == XCRET_NOLRM && registered) return f.result(XA_OK);
      registered = registered || r != XCRET_NOLRM;
      if (!wait_for_holders(rmid)) break;
      if (++polls == kHeldPolls) return give_up(f, rmid, XAER_RMERR);
      continue;
    }
    registered = true;
    // A branch whose end failed once is not ended again (the loop would never finish): its
    // connection is closed like the others.
    const bool end_failed = have_failed_end && xc_xid_equal(conn->xc_xid, failed_end);
    if ((conn->xc_state == XC_ASSOC || conn->xc_state == XC_SUSPEND) && !end_failed) {
      const XID xid = conn->xc_xid;
      if (xa__dtm_status(conn, &xid, flags) == XA_OK && conn->transtat == kTranstatInUse) {
        release_record(conn);
        if ((xa_active_adapter->tm_flags & XA_TMF_END_ASSOC) == 0) {
          return give_up(f, rmid, XAER_PROTO);
        }
        if (xa_end(&xid, rmid, TMSUCCESS) != XA_OK) {
          failed_end = xid;
          have_failed_end = true;
        }
        continue;
      }
    }
    conn->xc_state = XC_CLOSING;
    xc_close(conn);
    release_record(conn);
  }

  switch (xal_freelrm(rmid)) {
    case 1:
      return f.result(XA_OK);
    case -4:
      return give_up(f, rmid, XAER_PROTO);
    default:
      return f.result(XAER_RMERR);
  }
}
