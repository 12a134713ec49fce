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
  int still_associated;       // the branch is associated or suspended on the record found
  int only_associated;        // the lookup found nothing but associated or suspended records
  bool ends_first = false;    // rollback: ends an associated branch with TMFAIL first
  bool nowait_check = false;  // commit: TMNOWAIT without TMONEPHASE waits for nobody
  // The retry's answer, read knowing that the first attempt's request may have been carried
  // out and only its reply lost; commit_sent: that attempt handed a commit request on (commit
  // only; see XA_CONNECTION::xc_commit_sent). nullptr: taken as it is.
  int (*after_lost_reply)(XA_CONNECTION *conn, const XID *xid, long flags, bool commit_sent,
                          int rc) = nullptr;
  // The code when the first request may have been carried out and the reopen for its retry
  // failed with rc; nullptr: rc.
  int (*unreachable_after_request)(long flags, int rc) = nullptr;
};

constexpr int32_t kTranstatPrepared = 7;

// The branch is prepared already: by the first request, whose reply was lost (a TM that
// prepares twice hears XAER_PROTO from the first request, which is never retried). A status
// that cannot be read says nothing about the branch: the server is not usable.
int prepare_after_lost_reply(XA_CONNECTION *conn, const XID *xid, long, bool, int rc) {
  if (rc != XAER_PROTO) return rc;
  const int s = xa__dtm_status(conn, xid, 0);
  if (s == XAER_RMFAIL || s == XAER_RMERR) return XAER_RMFAIL;
  if (s == XA_OK && conn->transtat == kTranstatPrepared) return XA_OK;
  return rc;
}

// After a successful prepare only a commit removes the branch, so "no branch" after a request
// that may have committed it is that commit. A one-phase commit leaves nothing behind on the
// server either way, so there "no branch" after a commit request that may have reached it
// says nothing about the outcome. When the first attempt stopped before its commit request
// (the check's reply was lost), nobody committed the branch: the server let go of it with the
// lost session, rolling it back.
int commit_after_lost_reply(XA_CONNECTION *conn, const XID *, long flags, bool commit_sent,
                            int rc) {
  // The retry got no answer either: a one-phase commit request that either attempt handed on
  // may have committed the branch, and the TM cannot ask again later.
  if ((rc == XAER_RMFAIL || rc == XAER_RMERR) && xa_has_flag(flags, TMONEPHASE) &&
      (commit_sent || conn->xc_commit_sent)) {
    XALOG(XALOG_WARNING, "xa_commit",
          "one-phase commit: the connection was lost again on the retry, the outcome is unknown");
    return XA_HEURHAZ;
  }
  if (rc != XAER_NOTA) return rc;
  if (!xa_has_flag(flags, TMONEPHASE)) {
    XALOG(XALOG_WARNING, "xa_commit",
          "commit: the reply was lost and the prepared branch is gone, the commit is confirmed");
    return XA_OK;
  }
  if (!commit_sent) {
    XALOG(XALOG_WARNING, "xa_commit",
          "one-phase commit: the connection was lost before the commit was sent and the branch "
          "is gone, it was rolled back");
    return XA_RBROLLBACK;
  }
  XALOG(XALOG_WARNING, "xa_commit",
        "one-phase commit: the reply was lost and the branch is gone, the outcome is unknown");
  return XA_HEURHAZ;
}

// A one-phase commit that may have been carried out cannot be asked about again later: the TM
// would commit again and hear "no branch". Two-phase commit stays XAER_RMFAIL: the branch is
// still there to commit after the TM's next open.
int commit_unreachable(long flags, int rc) {
  if (!xa_has_flag(flags, TMONEPHASE)) return rc;
  XALOG(XALOG_WARNING, "xa_commit",
        "one-phase commit: the connection was lost and the server cannot be reached, the "
        "outcome is unknown");
  return XA_HEURHAZ;
}

bool not_ended(const XA_CONNECTION *conn) {
  return conn->xc_state == XC_ASSOC || conn->xc_state == XC_SUSPEND || conn->xc_state == XC_SUSPDET;
}

// The code of a lookup that handed back no usable record (no LRM aside).
int lookup_failure(const CompletionVerb &v, int32_t r) {
  switch (r) {
    case XAER_RMFAIL:
    case XAER_RMERR:
      return XAER_RMFAIL;
    case XCRET_ASSOC:
    case XCRET_SUSPEND:
    case XCRET_SUSPDET:
    case XCRET_INUSE:
      return v.only_associated;
    case XCRET_NOCONN:
      return XAER_NOTA;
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
    xc_release(conn);
    xa_end(xid, rmid, TMFAIL);
    r = xc_get(rmid, xid, &conn, kBorrowLookup);
  }
  if (r == XCRET_NOLRM) return f.result(xc_refusal(rmid));
  if (r != XCRET_MATCH && r != XCRET_CONN) {
    const int rc = lookup_failure(v, r);
    return f.close_on_rmfail(xcret_found(r) ? xc_finish(conn, rc) : rc);
  }
  if (r == XCRET_MATCH && not_ended(conn)) {
    return f.close_on_rmfail(xc_finish(conn, v.still_associated));
  }
  if (v.nowait_check && xa_has_flag(flags, TMNOWAIT) && !xa_has_flag(flags, TMONEPHASE)) {
    if (xa__dtm_status(conn, xid, flags) == XA_OK && conn->transtat == kTranstatAttached) {
      conn->xc_state = XC_UNUSED;
      return f.close_on_rmfail(xc_finish(conn, XA_RETRY));
    }
  }

  conn->xc_state = v.working_state;
  // A request on a connection already known dead never reached the server.
  const bool lost_before = xc_conn_lost(conn);
  int rc = v.operation(conn, xid, flags);
  bool gone = false;
  if (rc == XAER_RMFAIL || rc == XAER_RMERR) {
    const bool commit_sent = conn->xc_commit_sent;
    XA_CONNECTION *reopened = nullptr;
    rc = xc_reopen_conn(rmid, conn, &reopened);
    if (rc != XA_OK) {
      gone = true;
      if (!lost_before && v.unreachable_after_request != nullptr) {
        rc = v.unreachable_after_request(flags, rc);
      }
    } else {
      conn->xc_state = v.working_state;
      rc = v.operation(conn, xid, flags);
      if (!lost_before && v.after_lost_reply != nullptr)
        rc = v.after_lost_reply(conn, xid, flags, commit_sent, rc);
    }
  }
  if (!gone) {
    conn->xc_state = XC_UNUSED;
    conn->xc_xid.formatID = NULLXID;
    // Once the server has answered, its answer stands even if the rmid was closed meanwhile.
    rc = xc_finish(conn, rc);
  }
  // A server that fails twice, the second time on a fresh connection, is not usable.
  if (rc == XAER_RMERR) rc = XAER_RMFAIL;
  return f.close_on_rmfail(rc);
}

const CompletionVerb kPrepare = {
    .name = "xa_prepare",
    .allowed = {TMNOFLAGS},
    .working_state = XC_PREPARING,
    .operation = &xa__dtm_prepare,
    .still_associated = XAER_PROTO,
    .only_associated = XAER_PROTO,
    .after_lost_reply = &prepare_after_lost_reply,
};
const CompletionVerb kCommit = {
    .name = "xa_commit",
    .allowed = {TMNOFLAGS, TMONEPHASE, TMNOWAIT, TMONEPHASE | TMNOWAIT},
    .working_state = XC_COMMITTING,
    .operation = &xa__dtm_commit,
    .still_associated = XAER_PROTO,
    .only_associated = XAER_PROTO,
    .nowait_check = true,
    .after_lost_reply = &commit_after_lost_reply,
    .unreachable_after_request = &commit_unreachable,
};
const CompletionVerb kRollback = {
    .name = "xa_rollback",
    .allowed = {TMNOFLAGS},
    .working_state = XC_ROLLINGBACK,
    .operation = &xa__dtm_rollback,
    .still_associated = XAER_PROTO,
    .only_associated = XAER_PROTO,
    .ends_first = true,
};
const CompletionVerb kForget = {
    .name = "xa_forget",
    .allowed = {TMNOFLAGS},
    .working_state = XC_FORGETTING,
    .operation = &xa__dtm_forget,
    .still_associated = XAER_NOTA,
    .only_associated = XAER_NOTA,
};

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
