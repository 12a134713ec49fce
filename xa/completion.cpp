/*
 * completion.cpp: xa_prepare, xa_commit, xa_rollback, xa_forget and xa_complt.
 *
 * NOTES
 * The server knows a branch by its encoded XID, so a completion verb needs no particular
 * connection: it borrows the one that still holds the XID, else an idle one, else a newly
 * opened one, for its one request. The four working verbs share complete_branch and differ
 * only in the data of CompletionVerb.
 */
#include <initializer_list>

#include "conn/connect.h"
#include "conn/lookup.h"
#include "conn/lost.h"
#include "dtm/branch.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"
#include "xa/frame.h"
#include "xa/verbs.h"

namespace {

constexpr uint32_t kLookup = XC_GET_XID | XC_GET_UNUSED | XC_GET_OPEN;
constexpr uint32_t kBorrowLookup = XC_GET_UNUSED | XC_GET_OPEN;
static_assert(kLookup == 0xe && kBorrowLookup == 0xc);

constexpr int32_t kTranstatAttached = 1;

struct CompletionVerb {
  const char *name;
  std::initializer_list<uint32_t> allowed;
  int32_t working_state;
  int (*operation)(XA_CONNECTION *conn, const XID *xid, long flags);
  int still_associated;  // the branch is associated or suspended on the record found
  int only_associated;   // the lookup found nothing but associated or suspended records
  bool ends_first;       // rollback: ends an associated branch with TMFAIL first
  bool nowait_check;     // commit: TMNOWAIT without TMONEPHASE waits for nobody
  // The retry's answer, read knowing that the first request may have been carried out and
  // only its reply lost; nullptr: taken as it is.
  int (*after_lost_reply)(XA_CONNECTION *conn, const XID *xid, long flags, int rc);
};

constexpr int32_t kTranstatPrepared = 7;

// The branch is prepared already: by the first request, whose reply was lost (a TM that
// prepares twice hears XAER_PROTO from the first request, which is never retried).
int prepare_after_lost_reply(XA_CONNECTION *conn, const XID *xid, long, int rc) {
  if (rc != XAER_PROTO) return rc;
  if (xa__dtm_status(conn, xid, 0) == XA_OK && conn->transtat == kTranstatPrepared) return XA_OK;
  return rc;
}

// A one-phase commit leaves nothing behind on the server, so "no branch" after a request that
// may have committed it says nothing about the outcome. Two-phase commit keeps XAER_NOTA:
// after a successful prepare only a commit removes the branch.
int commit_after_lost_reply(XA_CONNECTION *, const XID *, long flags, int rc) {
  if (rc != XAER_NOTA || !xa_has_flag(flags, TMONEPHASE)) return rc;
  XALOG(XALOG_WARNING, "xa_commit",
        "one-phase commit: the reply was lost and the branch is gone, the outcome is unknown");
  return XA_HEURHAZ;
}

// Gives the record back: rc, or XAER_RMFAIL when the rmid was closed while it was held.
int give_back(XA_CONNECTION *conn, int rc) {
  return xc_release(conn) ? XAER_RMFAIL : rc;
}

bool not_ended(const XA_CONNECTION *conn) {
  return conn->xc_state == XC_ASSOC || conn->xc_state == XC_SUSPEND || conn->xc_state == XC_SUSPDET;
}

// The code of a lookup that handed back no usable record.
int lookup_failure(const CompletionVerb &v, int32_t r) {
  switch (r) {
    case XAER_RMFAIL:
    case XAER_RMERR:
      return XAER_RMFAIL;
    case XCRET_ASSOC:
    case XCRET_SUSPEND:
    case XCRET_SUSPDET:
      return v.only_associated;
    case XCRET_NOCONN:
      return XAER_NOTA;
    case XCRET_NOLRM:
      return XAER_INVAL;
    default:
      return r >= 2000 ? XAER_RMFAIL : r;
  }
}

int complete_branch(const CompletionVerb &v, const XID *xid, int rmid, long flags) {
  XaVerbFrame f(v.name, XaVerbArgs::of_xid(xid, rmid, flags));
  if (!xa_flags_allowed(flags, v.allowed)) return f.refuse_flags();
  if (xa_no_branch_xid(xid)) return f.result(XAER_INVAL);

  XA_CONNECTION *conn = nullptr;
  int32_t r = xc_get(rmid, xid, &conn, kLookup);
  if (v.ends_first && r == XCRET_MATCH && not_ended(conn)) {
    if (give_back(conn, XA_OK) != XA_OK) return f.close_on_rmfail(XAER_RMFAIL);
    xa_end(xid, rmid, TMFAIL);
    r = xc_get(rmid, xid, &conn, kBorrowLookup);
  }
  if (r != XCRET_MATCH && r != XCRET_CONN) {
    const int rc = lookup_failure(v, r);
    return f.close_on_rmfail(xcret_found(r) ? give_back(conn, rc) : rc);
  }
  if (r == XCRET_MATCH && not_ended(conn)) {
    return f.close_on_rmfail(give_back(conn, v.still_associated));
  }
  if (v.nowait_check && xa_has_flag(flags, TMNOWAIT) && !xa_has_flag(flags, TMONEPHASE)) {
    if (xa__dtm_status(conn, xid, flags) == XA_OK && conn->transtat == kTranstatAttached) {
      conn->xc_state = XC_UNUSED;
      return f.close_on_rmfail(give_back(conn, XA_RETRY));
    }
  }

  conn->xc_state = v.working_state;
  // A request on a connection already known dead never reached the server.
  const bool lost_before = xc_conn_lost(conn);
  int rc = v.operation(conn, xid, flags);
  bool gone = false;
  if (rc == XAER_RMFAIL || rc == XAER_RMERR) {
    XA_CONNECTION *reopened = nullptr;
    rc = xc_reopen_conn(rmid, conn, &reopened);
    if (rc != XA_OK) {
      gone = true;
    } else {
      conn->xc_state = v.working_state;
      rc = v.operation(conn, xid, flags);
      if (!lost_before && v.after_lost_reply != nullptr)
        rc = v.after_lost_reply(conn, xid, flags, rc);
    }
  }
  if (!gone) {
    conn->xc_state = XC_UNUSED;
    conn->xc_xid.formatID = NULLXID;
    rc = give_back(conn, rc);
  }
  // A server that fails twice, the second time on a fresh connection, is not usable.
  if (rc == XAER_RMERR) rc = XAER_RMFAIL;
  return f.close_on_rmfail(rc);
}

const CompletionVerb kPrepare = {
    "xa_prepare", {TMNOFLAGS}, XC_PREPARING, &xa__dtm_prepare,         XAER_PROTO,
    XAER_PROTO,   false,       false,        &prepare_after_lost_reply};
const CompletionVerb kCommit = {"xa_commit",
                                {TMNOFLAGS, TMONEPHASE, TMNOWAIT, TMONEPHASE | TMNOWAIT},
                                XC_COMMITTING,
                                &xa__dtm_commit,
                                XAER_PROTO,
                                XAER_PROTO,
                                false,
                                true,
                                &commit_after_lost_reply};
const CompletionVerb kRollback = {"xa_rollback", {TMNOFLAGS}, XC_ROLLINGBACK, &xa__dtm_rollback,
                                  XAER_PROTO,    XAER_PROTO,  true,           false,
                                  nullptr};
const CompletionVerb kForget = {"xa_forget", {TMNOFLAGS}, XC_FORGETTING, &xa__dtm_forget, XAER_NOTA,
                                XAER_NOTA,   false,       false,         nullptr};

}  // namespace

int xa_prepare(const XID *xid, int rmid, long flags) {
  return complete_branch(kPrepare, xid, rmid, flags);
}
int xa_commit(const XID *xid, int rmid, long flags) {
  return complete_branch(kCommit, xid, rmid, flags);
}
int xa_rollback(const XID *xid, int rmid, long flags) {
  return complete_branch(kRollback, xid, rmid, flags);
}
int xa_forget(const XID *xid, int rmid, long flags) {
  return complete_branch(kForget, xid, rmid, flags);
}

// Nothing here runs asynchronously, so there is never anything to complete.
int xa_complt(int *, int *, int, long) {
  const char *fn = "xa_complt";
  XALOG_TRACE(XAT_XA, XALOG_XA, fn, "Enter");
  XALOG(XALOG_ERROR, fn, "Return %s\n%s", xacmn_log_xareturn(XAER_PROTO),
        "xa_complete is not provided");
  return XAER_PROTO;
}
