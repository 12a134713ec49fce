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
#include "conn/connect.h"
#include "conn/lookup.h"
#include "conn/ownership.h"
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

void release_record(XA_CONNECTION *conn) {
  (void)xc_release(conn);
}

// Gives the serialization mutex up for one look of a wait for another thread's work.
void pause_for_others() {
  const bool released = xa_serial_release() == CS_SUCCEED;
  zos::sleep_ms(XC_HELD_POLL_MS);
  if (released) xa_serial_take();
}

// Waits for another thread's close of rmid to decide. False when the bound ran out first.
bool wait_for_close(int rmid) {
  for (int polls = 0; xc_close_pending(rmid); ++polls) {
    if (polls == XC_HELD_POLLS) return false;
    pause_for_others();
  }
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

  // A close of the rmid by another thread decides first: registered now, the rmid would be
  // gone as soon as that close finished.
  if (!wait_for_close(rmid)) return f.result(XAER_RMERR);
  bool already_open = false;
  if (XA_LRMINFO *known = xal_getlrm(rmid)) {
    _zorxadummy_release_mutex(known->lock);
    already_open = true;
  }
  XA_LRMINFO *lrm = xal_addlrm(rmid, info);
  if (lrm == nullptr) return f.result(XAER_RMERR);
  xc_forget_failed_close(rmid);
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

namespace {

// The close gives up and the rmid stays open: the records still held keep their marks, so
// each holder answers by the closed-under rule and its record is closed when it is given
// back (conn/ownership.h). The TM closes again.
int give_up(XaVerbFrame &f, int rmid, int rc, XaCallerLine where = XaCallerLine::current()) {
  xc_close_end(rmid);
  xc_forget_failed_close(rmid);
  return f.result(rc, where);
}

int close_rmid(XaVerbFrame &f, int rmid, long flags, bool failed) {
  // One close at a time: a second one waits for the first's outcome and closes what is left.
  int begun = xc_close_begin(rmid);
  if (begun < 0) {
    if (!wait_for_close(rmid)) return f.result(XAER_RMERR);
    begun = xc_close_begin(rmid);
  }
  if (begun > 0 && failed) xc_note_failed_close(rmid);

  // Every pass closes one connection (freed by the next lookup) or ends one branch. A record
  // that another thread's verb holds is not touched: the close marks it, waits for it to be
  // given back and closes it then; that verb answers by the closed-under rule.
  bool registered = begun > 0;
  int polls = 0;
  for (;;) {
    XA_CONNECTION *conn = nullptr;
    const int32_t r = xc_get(rmid, nullptr, &conn, XC_GET_ANY);
    if (r != XCRET_CONN) {
      if (xcret_found(r)) release_record(conn);
      if (r == XCRET_NOLRM) break;
      // Records held by this thread are given back only after the close: not waited for.
      if (xc_condemn_held(rmid) == 0) break;
      if (++polls == XC_HELD_POLLS) return give_up(f, rmid, XAER_RMERR);
      pause_for_others();
      continue;
    }
    if (conn->xc_state == XC_ASSOC || conn->xc_state == XC_SUSPEND) {
      const XID xid = conn->xc_xid;
      if (xa__dtm_status(conn, &xid, flags) == XA_OK && conn->transtat == kTranstatInUse) {
        if ((xa_active_adapter->tm_flags & XA_TMF_END_ASSOC) == 0) {
          release_record(conn);
          return give_up(f, rmid, XAER_PROTO);
        }
        // Ended on the record this close holds, so no other verb can take it meanwhile; the
        // record is no longer associated afterwards, and a later pass closes it.
        (void)xa__end_held(rmid, conn, TMSUCCESS);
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
      // Nothing was registered for this thread's key: a close that another thread finished
      // meanwhile has closed it.
      return f.result(registered ? XA_OK : XAER_RMERR);
  }
}

}  // namespace

int xa_close(const char *info, int rmid, long flags) {
  XaVerbFrame f("xa_close", XaVerbArgs::of_info(info, rmid, flags));
  if (!xa_flags_allowed(flags, {TMNOFLAGS})) return f.refuse_flags();
  return close_rmid(f, rmid, flags, false);
}

int xa__close_failed(int rmid) {
  XaVerbFrame f("xa_close", XaVerbArgs::of_info("", rmid, TMNOFLAGS));
  return close_rmid(f, rmid, TMNOFLAGS, true);
}
