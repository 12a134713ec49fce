/*
 * association.cpp: xa_start and xa_end, a branch tied to one connection and untied again.
 *
 * NOTES
 * Association lives in the connection record (xc_state, xc_xid), not in the thread, so any
 * thread that reaches the rmid's connection list may end, suspend or resume a branch.
 *
 * xa_start, in order: find or open a connection; with LRM option 5 settle suspended
 * branches first; settle a branch still associated on the rmid (MTS waits for the server to
 * let go of it, the others end it with TMFAIL); then begin, join or resume the branch on
 * the server and publish the connection for the application.
 *
 * Records handed out by xc_get are held until given back here (conn/ownership.h decides what a
 * verb whose rmid was closed under its record answers); once xc_reopen_conn fails, or once an
 * xa_close may have run (an XAER_RMFAIL result), a record is never touched again.
 */
#include <cstring>

#include "config/client_state.h"
#include "config/lrminfo.h"
#include "conn/branch_xid.h"
#include "conn/callbacks.h"
#include "conn/connect.h"
#include "conn/lookup.h"
#include "conn/objclean.h"
#include "dtm/branch.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "platform/os/os.h"
#include "tm/adapter.h"
#include "xa/frame.h"
#include "xa/verbs.h"

namespace {

constexpr uint32_t kStartLookup = XC_GET_XID | XC_GET_UNUSED | XC_GET_OPEN | XC_GET_ASSOC;
constexpr uint32_t kEndLookup = XC_GET_XID | XC_GET_UNUSED | XC_GET_OPEN;
constexpr uint32_t kBorrowLookup = XC_GET_UNUSED | XC_GET_OPEN;
static_assert(kStartLookup == 0x1e && kEndLookup == 0xe && kBorrowLookup == 0xc);

// Transaction statuses of the server: still attached to a connection, and suspended.
constexpr int32_t kTranstatAttached = 1;
constexpr int32_t kTranstatSuspended = 4;

// The MTS wait for the server to detach another branch: 2, 4, ... 128 seconds.
constexpr int kFirstWaitSec = 2;
constexpr int kWaitLimitSec = 180;
// An option-5 join whose branch the server keeps reporting suspended is suspended again and
// retried after this pause. It keeps its record held meanwhile, so it gives up before a lookup
// waiting for that branch would (conn/ownership.h), and a server that never lets go does not
// hold the TM thread for ever.
constexpr uint32_t kJoinRetryMs = 2000;
constexpr int kJoinRetries = static_cast<int>(XC_HELD_WAIT_MS / kJoinRetryMs) - 1;
static_assert((kJoinRetries + 1) * kJoinRetryMs <= XC_HELD_WAIT_MS);

constexpr uint32_t kEventVerbose = XAT_EVENT | XAT_V;

// Gives the record back; true when the rmid was closed while this verb held it.
bool release_record(XA_CONNECTION *conn) {
  return xc_release(conn);
}

bool is_mts() {
  return xa_active_adapter->tm_type == XA_TM_MTS;
}
bool has_tm_flag(uint32_t bit) {
  return (xa_active_adapter->tm_flags & bit) != 0;
}
bool option5(const XA_CONNECTION *conn) {
  return (conn->xc_lrm->options & XA_LRM_OPT5) != 0;
}

bool suspended(const XA_CONNECTION *conn) {
  return conn->xc_state == XC_SUSPEND || conn->xc_state == XC_SUSPDET;
}

void set_unused(XA_CONNECTION *conn) {
  conn->xc_state = XC_UNUSED;
  conn->xc_xid.formatID = NULLXID;
}

bool same_branch(const XID &a, const XID &b) {
  return a.formatID != NULLXID && b.formatID != NULLXID && xc_xid_equal(a, b);
}

// A lost connection that a reopen cannot mend, or a request that fails again on the fresh
// connection: the resource manager is not usable, which the TM must hear as XAER_RMFAIL
// (XAER_RMERR would say that it is). A server that answered and is not fit for DTM keeps
// its own code.
int reopen_failure(int rc) {
  return rc == XAER_RMERR ? XAER_RMFAIL : rc;
}

// A connection failure gets one reopen and one more try of op. *gone: the reopen failed and
// the record is closed.
template <typename Op>
int with_one_reopen(int rmid, XA_CONNECTION *conn, int32_t working_state, bool *gone, Op op) {
  int rc = op();
  if (rc != XAER_RMFAIL && rc != XAER_RMERR) return rc;
  XA_CONNECTION *reopened = nullptr;
  rc = xc_reopen_conn(rmid, conn, &reopened);
  if (rc != XA_OK) {
    *gone = true;
    return reopen_failure(rc);
  }
  conn->xc_state = working_state;
  return reopen_failure(op());
}

// Withdraws the publication of the record that still serves xid, if one does.
void withdraw_publication(int rmid, const XID &xid) {
  XA_CONNECTION *conn = nullptr;
  if (xc_get(rmid, &xid, &conn, XC_GET_XID) != XCRET_MATCH) {
    if (conn != nullptr) release_record(conn);
    return;
  }
  xa_active_adapter->cs_obj_clear(conn);
  release_record(conn);
}

// Option 5: before a start, a suspended branch that keeps its connection is detached, unless
// this start resumes it. Returns the lookup result the start goes on with; *resume_here when
// the start is an option-5 resume on the record in *conn.
int32_t settle_option5(int rmid, const XID *xid, long flags, int32_t r, XA_CONNECTION **conn,
                       bool *resume_here) {
  if (r != XCRET_MATCH) {
    if (r == XCRET_CONN) (*conn)->xc_state = XC_UNUSED;
    if (release_record(*conn)) return XAER_RMFAIL;
    r = xc_get(rmid, xid, conn, XC_GET_XID);
  }
  if (r == XCRET_MATCH && (*conn)->xc_state == XC_SUSPEND &&
      xa_flags_without_nowait(flags) == static_cast<uint32_t>(TMRESUME)) {
    *resume_here = true;
    return r;
  }
  if (xcret_found(r) && release_record(*conn)) return XAER_RMFAIL;
  r = xc_get(rmid, xid, conn, XC_GET_SUSPEND);
  if (r == XCRET_SUSPEND) {
    XA_CONNECTION *s = *conn;
    bool gone = false;
    xa__detachconn(rmid, s, TMSUSPEND, &gone);
    *conn = nullptr;
    if (!gone) {
      s->xc_state = XC_SUSPDET;
      if (release_record(s)) return XAER_RMFAIL;
    }
    r = XCRET_NOCONN;
  }
  if (!xcret_found(r)) r = xc_get(rmid, xid, conn, kStartLookup);
  return r;
}

// Join check: a suspended branch of the rmid that the server no longer knows is ended; one
// it still knows makes the join go without waiting. Returns the extra flags of the join.
long join_extra_flags(int rmid, const XID *xid, long flags) {
  for (;;) {
    XA_CONNECTION *other = nullptr;
    const int32_t r = xc_get(rmid, xid, &other, XC_GET_SUSPEND);
    if (r != XCRET_SUSPEND) {
      if (xcret_found(r)) release_record(other);
      return 0;
    }
    const XID oxid = other->xc_xid;
    const int s = xa__dtm_status(other, &oxid, flags);
    release_record(other);
    if (s == XA_OK) return xa_has_flag(flags, TMNOWAIT) ? 0 : TMNOWAIT;
    xa_end(&oxid, rmid, TMFAIL);
  }
}

// Step 6 of a start on the claimed record: sets the branch up on the server and publishes
// the connection.
int set_up_branch(int rmid, XA_CONNECTION *conn, const XID *xid, long flags, bool *gone) {
  const char *fn = "xa_start";
  xc_xid_copy(&conn->xc_xid, xid);
  XALOG_TRACE(kEventVerbose, XALOG_EVENT, fn, "xa_start: set up XID %s",
              xacmn_log_dump_xid(&conn->xc_xid));
  const long extra = xa_has_flag(flags, TMJOIN) ? join_extra_flags(rmid, xid, flags) : 0;

  int rc = XA_OK;
  for (int pass = 0;; ++pass) {
    rc = with_one_reopen(rmid, conn, XC_STARTING, gone,
                         [&] { return xa__dtm_start(conn, xid, flags | extra); });
    if (extra == TMNOWAIT && rc == XA_RETRY) rc = XAER_PROTO;
    if (*gone || rc != XA_OK || !xa_has_flag(flags, TMJOIN) || !option5(conn) ||
        conn->transtat != kTranstatSuspended) {
      break;
    }
    xa__dtm_end(conn, xid, TMSUSPEND | TMMIGRATE);
    if (pass == kJoinRetries) {  // given up with the branch suspended again, as it was found
      rc = XAER_PROTO;
      break;
    }
    // Other threads' verbs run during the pause; this record stays XC_STARTING and held, so
    // none of them takes it.
    const bool released = xa_serial_release() == CS_SUCCEED;
    zos::sleep_ms(kJoinRetryMs);
    if (released) xa_serial_take();
  }
  if (*gone) return rc;
  if (rc == XA_OK && xa_has_flag(flags, TMRESUME) && option5(conn) &&
      conn->transtat != kTranstatSuspended) {
    xa__dtm_end(conn, xid, TMSUCCESS);
    rc = XAER_PROTO;
  }
  if (rc == XA_OK) {
    const CS_RETCODE p = xa_active_adapter->cs_obj_insert(conn);
    if (p != CS_SUCCEED) {
      XALOG(XALOG_ERROR, fn, "Unable to record connection for retrieval (%d)\n", p);
      rc = XAER_RMERR;
      // The record goes back to the pool: the branch must not stay attached to it. A branch
      // begun here has done nothing and is ended failed; one joined or resumed is detached
      // as the other association left it.
      const long detach = xa_flags_without_nowait(flags) == static_cast<uint32_t>(TMNOFLAGS)
                              ? TMFAIL
                          : xa_has_flag(flags, TMRESUME) ? TMSUSPEND
                                                         : TMSUCCESS;
      (void)xa__dtm_end(conn, xid, detach);
    }
  }
  return rc;
}

// Step 4 of a start: another record of the rmid is associated (*r is XCRET_ASSOC, *conn that
// record). MTS waits for the server to let go of that branch and ends it with TMSUCCESS. The
// other adapters, whose thread of control has one branch at a time, end it with TMFAIL and
// refuse the start when the server still knew it. True when the start is over, with its
// result in *rc; otherwise *r and *conn are the lookup the start goes on with.
bool settle_associated(int rmid, const XID *xid, long flags, int32_t *r, XA_CONNECTION **conn,
                       int *rc) {
  const char *fn = "xa_start";
  const uint32_t base = xa_flags_without_nowait(flags);
  int period = kFirstWaitSec;
  while (*r == XCRET_ASSOC) {
    XA_CONNECTION *assoc = *conn;
    const XID axid = assoc->xc_xid;
    int ret = XA_OK;
    bool settle = false;
    if (same_branch(axid, *xid)) {
      ret = base == static_cast<uint32_t>(TMNOFLAGS) ? XAER_DUPID : XAER_PROTO;
      settle = true;
      if (release_record(assoc)) {
        *r = XAER_RMFAIL;
        return false;
      }
    } else {
      const bool other_thread = assoc->xc_thread != xc_thread_token();
      const int s = xa__dtm_status(assoc, &axid, 0);
      if (s != XAER_NOTA && s != XAER_RMERR) ret = XAER_PROTO;
      const int32_t transtat = assoc->transtat;
      if (release_record(assoc)) {
        *r = XAER_RMFAIL;
        return false;
      }
      if (is_mts()) {
        if (s == XA_OK && transtat == kTranstatAttached) {
          if (period >= kWaitLimitSec) {
            XALOG_TRACE(kEventVerbose, XALOG_EVENT, fn, "xa_start: time out for QVS to dettach\n");
            *r = XAER_RMFAIL;
            return false;
          }
          // Other threads' verbs, that branch's own end among them, run during the wait.
          xa_serial_release();
          zos::sleep_ms(static_cast<uint32_t>(period) * 1000u);
          xa_serial_take();
          period *= 2;
          XALOG_TRACE(kEventVerbose, XALOG_EVENT, fn, "xa_start: sleep %d sec for QVS to dettach\n",
                      period);
        } else {
          XALOG_TRACE(kEventVerbose, XALOG_EVENT, fn,
                      "xa_start: after %d sec, QVS dettached the transaction\n", period);
          settle = true;
        }
      } else if (other_thread && xa_active_adapter->tm_type == XA_TM_TUX) {
        // Each thread's start would end the branch of another and the work of both would go
        // to the one published connection: the TM runs threads that the switch cannot tell.
        XALOG(XALOG_ERROR, fn,
              "xa_start: another thread has branch %s associated on rmid %d: a Tuxedo process "
              "is one thread of control, and that branch is ended with TMFAIL",
              xacmn_log_dump_xid(&axid), rmid);
      }
    }
    const bool ended = settle || !is_mts();
    if (ended) {
      if (has_tm_flag(XA_TMF_END_ASSOC)) {
        const int e = xa_end(&axid, rmid, TMSUCCESS);
        // After XAER_RMFAIL the rmid is closed and the record may be freed; the close has
        // withdrawn the publication with the connection. Otherwise the record is looked up
        // again: another thread may have closed it while the end waited for the server.
        if (e != XA_OK && e != XAER_RMFAIL) withdraw_publication(rmid, axid);
      } else {
        // The server still knew the branch: the start is refused whatever the end answered
        // (TMFAIL makes it answer a rollback code). An end that closed the rmid says so.
        const int e = xa_end(&axid, rmid, TMFAIL);
        if (ret != XA_OK) {
          *rc = e == XAER_RMFAIL ? XAER_RMFAIL : ret;
          return true;
        }
      }
    }
    *r = xc_get(rmid, xid, conn, kStartLookup);
    // An end that could not find the branch by its XID leaves the same record associated,
    // and the loop would end it again for ever.
    if (ended && *r == XCRET_ASSOC && *conn == assoc && xc_xid_equal((*conn)->xc_xid, axid)) {
      release_record(*conn);
      XALOG(XALOG_ERROR, fn, "xa_start: associated branch %s could not be ended",
            xacmn_log_dump_xid(&axid));
      *rc = ret != XA_OK ? ret : XAER_PROTO;
      return true;
    }
  }
  return false;
}

// The common part of an end on the held record of its branch: detaches it (when detach), leaves
// it in new_state and gives it back. Returns the end's code.
int end_held(int rmid, XA_CONNECTION *conn, long flags, int32_t new_state, bool detach) {
  int rc = XA_OK;
  conn->xc_state = XC_ENDING;
  const bool callbacks = xalog_on(XAT_CT | XAT_V);
  if (callbacks) xc_install_callbacks(conn);
  bool gone = false;
  if (detach) rc = xa__detachconn(rmid, conn, flags, &gone);
  if (gone) return rc;
  if (callbacks) xc_deinstall_callbacks(conn);
  conn->xc_state = new_state;
  if (new_state == XC_UNUSED) conn->xc_xid.formatID = NULLXID;
  // A suspended branch keeps its record: that is state the closed rmid cannot keep.
  return xc_finish(conn, rc, new_state != XC_UNUSED);
}

}  // namespace

int xa_start(const XID *xid, int rmid, long flags) {
  const char *fn = "xa_start";
  XaVerbFrame f(fn, XaVerbArgs::of_xid(xid, rmid, flags));
  if (!xa_flags_allowed(
          flags, {TMNOFLAGS, TMJOIN, TMRESUME, TMNOWAIT, TMNOWAIT | TMJOIN, TMNOWAIT | TMRESUME})) {
    return f.refuse_flags();
  }
  if (xa_no_branch_xid(xid)) return f.result(XAER_INVAL);
  const uint32_t base = xa_flags_without_nowait(flags);

  XA_CONNECTION *conn = nullptr;
  int32_t r = xc_get(rmid, xid, &conn, kStartLookup);
  bool set_up = true;
  if (xcret_found(r) && option5(conn)) {
    bool resume_here = false;
    r = settle_option5(rmid, xid, flags, r, &conn, &resume_here);
    set_up = !resume_here;
  }
  int rc = XA_OK;
  if (settle_associated(rmid, xid, flags, &r, &conn, &rc)) return f.result(rc);

  switch (r) {
    case XAER_RMFAIL:
    case XAER_RMERR:
      return f.close_on_rmfail(XAER_RMFAIL);
    case XCRET_NOLRM:
      return f.result(xc_refusal(rmid));
    case XCRET_NOCONN:
      return f.result(XAER_NOTA);
    case XCRET_INUSE:
      return f.result(XAER_PROTO);
    case XCRET_SUSPEND:
    case XCRET_SUSPDET:
      return f.close_on_rmfail(xc_finish(conn, XAER_PROTO));
    case XCRET_MATCH:
      if (suspended(conn) && base != static_cast<uint32_t>(TMRESUME)) {
        if (release_record(conn)) return f.close_on_rmfail(XAER_RMFAIL);
        if (base == static_cast<uint32_t>(TMJOIN)) {
          XALOG(XALOG_NOTE, fn, "Attempt to join transaction suspended in same thread");
          return f.result(XAER_PROTO);
        }
        return f.result(XAER_DUPID);
      }
      break;
    case XCRET_CONN:
      break;
    default:
      if (xcret_found(r)) {
        release_record(conn);
        return f.close_on_rmfail(XAER_RMFAIL);
      }
      return f.close_on_rmfail(r);
  }

  conn->xc_state = XC_STARTING;
  bool gone = false;
  if (set_up) rc = set_up_branch(rmid, conn, xid, flags, &gone);
  if (gone) return f.close_on_rmfail(rc);
  if (rc == XA_OK && conn->xc_closed_under) {
    // The rmid was closed while the branch was set up: the TM hears XAER_RMFAIL, so the branch
    // must not stay on the connection, published or attached.
    (void)xa_active_adapter->cs_obj_clear(conn);
    (void)xa__dtm_end(conn, xid, TMFAIL);
    set_unused(conn);
  } else if (rc == XA_OK) {
    conn->xc_state = XC_ASSOC;
    conn->xc_thread = xc_thread_token();
  } else {
    set_unused(conn);
  }
  // Logged before a close on XAER_RMFAIL can free the record.
  XALOG_TRACE(kEventVerbose, XALOG_EVENT, fn, "xa_start: done, XID %s",
              xacmn_log_dump_xid(&conn->xc_xid));
  // A branch set up on a record whose rmid closed meanwhile is not the TM's to use.
  return f.close_on_rmfail(xc_finish(conn, rc, rc == XA_OK));
}

int xa_end(const XID *xid, int rmid, long flags) {
  XaVerbFrame f("xa_end", XaVerbArgs::of_xid(xid, rmid, flags));
  if (!xa_flags_allowed(flags, {TMSUCCESS, TMSUSPEND, TMSUSPEND | TMMIGRATE, TMFAIL})) {
    return f.refuse_flags();
  }
  if (xa_no_branch_xid(xid)) return f.result(XAER_INVAL);

  int32_t new_state = XC_UNUSED;
  bool detach = true;
  XA_CONNECTION *conn = nullptr;
  if (xa_has_flag(flags, TMSUSPEND)) {
    const int32_t r = xc_get(rmid, xid, &conn, XC_GET_XID);
    if (r != XCRET_MATCH) {
      if (xcret_found(r) && release_record(conn)) return f.close_on_rmfail(XAER_RMFAIL);
      switch (r) {
        case XCRET_NOCONN:
          return f.close_on_rmfail(xa__check_xid(nullptr, xid, rmid));
        case XCRET_NOLRM:
          return f.result(xc_refusal(rmid));
        case XCRET_INUSE:
          return f.result(XAER_PROTO);
        default:
          return f.close_on_rmfail(XAER_RMFAIL);
      }
    }
    if (conn->xc_state != XC_ASSOC) return f.close_on_rmfail(xc_finish(conn, XAER_PROTO));
    if (static_cast<uint32_t>(flags) == static_cast<uint32_t>(TMSUSPEND)) {
      if (option5(conn)) {
        new_state = XC_SUSPEND;
        detach = false;
      } else {
        new_state = XC_SUSPDET;
      }
    }
  } else {
    const int32_t r = xc_get(rmid, xid, &conn, kEndLookup);
    switch (r) {
      case XCRET_NOLRM:
        return f.result(xc_refusal(rmid));
      case XCRET_INUSE:
        return f.result(XAER_PROTO);
      // No record holds the branch: the server's answer for it is returned as it is, without
      // closing the rmid (a dead idle connection or a heuristically completed branch says
      // nothing about the other branches of the rmid).
      case XCRET_NOCONN:
        return f.result(xa__check_xid(nullptr, xid, rmid));
      case XCRET_CONN: {
        const int rc = xa__check_xid(conn, xid, rmid);
        set_unused(conn);
        return f.result(xc_finish(conn, rc));
      }
      case XCRET_MATCH:
        if (conn->xc_state != XC_ASSOC && !suspended(conn)) {
          return f.close_on_rmfail(xc_finish(conn, XAER_PROTO));
        }
        if (conn->xc_state == XC_SUSPDET) detach = false;  // no longer on the connection
        break;
      default:
        if (xcret_found(r)) release_record(conn);
        return f.close_on_rmfail(XAER_RMFAIL);
    }
  }
  return f.close_on_rmfail(end_held(rmid, conn, flags, new_state, detach));
}

int xa__end_held(int rmid, XA_CONNECTION *conn, long flags) {
  return end_held(rmid, conn, flags, XC_UNUSED, conn->xc_state != XC_SUSPDET);
}

int xa__detachconn(int rmid, XA_CONNECTION *conn, long flags, bool *gone) {
  const char *fn = "xa__detachconn";
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, fn, "Enter");
  *gone = false;

  int err = XA_OK;
  if (xc_obj_cln_curs(xal_global_context, conn) != CS_SUCCEED) err = XAER_RMFAIL;
  const CS_RETCODE p = xa_active_adapter->cs_obj_clear(conn);
  if (p != CS_SUCCEED) {
    XALOG(XALOG_ERROR, fn, "Unable to forget connection being closed (%d)\n", p);
    err = XAER_RMFAIL;
  }
  const XID xid = conn->xc_xid;
  int r = xa__dtm_end(conn, &xid, flags);
  if (r == XAER_RMFAIL || r == XAER_RMERR) {
    XA_CONNECTION *reopened = nullptr;
    r = xc_reopen_conn(rmid, conn, &reopened);
    if (r != XA_OK) {
      *gone = true;
      r = reopen_failure(r);
    } else {
      conn->xc_state = XC_ROLLINGBACK;
      r = xa__dtm_rollback(conn, &xid, TMFAIL);
      if (r == XAER_RMFAIL || r == XAER_RMERR) {
        // Cut again: nothing is known of the branch, and the server cannot be reached.
        r = XAER_RMFAIL;
      } else if (has_tm_flag(XA_TMF_RB_OK)) {
        // Rollback codes only where the TM accepts them from xa_end.
        if (r == XA_OK) r = XA_RBCOMMFAIL;
        if (r == XAER_NOTA) r = XA_RBROLLBACK;
      } else if (r == XA_OK || r == XAER_NOTA) {
        // Rolled back here, or with the lost session: prepare and commit will not find it.
        XALOG(XALOG_WARNING, fn,
              "xa_end: connection failures have caused connection to be closed.");
        XALOG(XALOG_WARNING, fn, "xa_end: xid %s has been rolled back.", xacmn_log_dump_xid(&xid));
        XALOG(XALOG_WARNING, fn,
              "xa_end: XAER_NOTA results are expected from xa_prepare and xa_commit");
      }
    }
  }
  if (r == XAER_NOTA) {
    r = XA_OK;
  } else if (r == XA_RBPROTO) {
    r = has_tm_flag(XA_TMF_RB_OK) ? XA_RBROLLBACK : XAER_NOTA;
  }
  if (err != XA_OK) r = err;
  if (traced) XALOG(XALOG_CONN, fn, "%s", xacmn_log_xareturn(r));
  return r;
}

int xa__check_xid(XA_CONNECTION *conn, const XID *xid, int rmid) {
  const char *fn = "xa__check_xid";
  const bool traced = xalog_on(XAT_V);
  if (traced) XALOG(XALOG_MISC, fn, "Enter");
  auto done = [&](int rc) {
    if (traced) XALOG(XALOG_MISC, fn, "%s", xacmn_log_xareturn(rc));
    return rc;
  };

  const bool borrowed = conn == nullptr;
  int32_t r = XCRET_CONN;
  if (borrowed) r = xc_get(rmid, xid, &conn, kBorrowLookup);
  if (r == XCRET_CONN) {
    // The server holds the branch when the status is read, or is answered as busy, in a wrong
    // state or completed heuristically: no connection here is associated with it. Only a status
    // that could not be read says nothing about it.
    const int s = xa__dtm_status(conn, xid, 0);
    const int rc = s == XA_OK || s == XAER_PROTO ? XAER_PROTO
                   : s == XAER_NOTA              ? XAER_NOTA
                                                 : XAER_RMFAIL;
    if (borrowed) {
      conn->xc_state = XC_UNUSED;
      return done(xc_finish(conn, rc));
    }
    return done(rc);
  }
  if (xcret_found(r)) {
    conn->xc_state = XC_UNUSED;
    release_record(conn);
    return done(XAER_RMERR);
  }
  return done(r == XCRET_NOLRM ? xc_refusal(rmid) : XAER_RMERR);
}
