/*
 * branch.cpp: start, end, prepare, commit, rollback, forget and status of a branch.
 *
 * NOTES
 * Each operation is "send, map through a chain, apply the follow-up rules"; the follow-ups
 * run in a fixed order that matters. Commit and rollback ask the heuristic query before they
 * poll a busy branch, so a branch another session was completing and that has since gone
 * comes back as XAER_NOTA from the poll without a query; prepare polls first and then asks.
 */
#include "dtm/branch.h"

#include "config/lrminfo.h"
#include "dtm/heuristic.h"
#include "dtm/rpc.h"
#include "log/caller_line.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "platform/os/os.h"
#include "tm/adapter.h"

namespace {

constexpr uint32_t kJoin = static_cast<uint32_t>(TMJOIN);
constexpr uint32_t kResume = static_cast<uint32_t>(TMRESUME);
constexpr uint32_t kNoWait = static_cast<uint32_t>(TMNOWAIT);
constexpr uint32_t kSuccess = static_cast<uint32_t>(TMSUCCESS);
constexpr uint32_t kFail = static_cast<uint32_t>(TMFAIL);
constexpr uint32_t kSuspend = static_cast<uint32_t>(TMSUSPEND);
constexpr uint32_t kMigrate = static_cast<uint32_t>(TMMIGRATE);
constexpr uint32_t kOnePhase = static_cast<uint32_t>(TMONEPHASE);
constexpr uint32_t kAsync = static_cast<uint32_t>(TMASYNC);

constexpr int32_t kBusy = -9;  // rpcstat: another session is completing the branch
constexpr uint32_t kPollMs = 1000;

// The flags as a 32-bit word without TMASYNC, which changes nothing here.
uint32_t plain(long flags) {
  return static_cast<uint32_t>(flags) & ~kAsync;
}
// The flags as the caller passed them, for "Invalid flags %d".
int32_t as_passed(long flags) {
  return static_cast<int32_t>(static_cast<uint32_t>(flags));
}

bool option(const XA_CONNECTION *conn, uint32_t bit) {
  return (conn->xc_lrm->options & bit) != 0;
}
bool mts() {
  return (xa_active_adapter->tm_flags & XA_TMF_MTS_DTM) != 0;
}

// One RPC mapped through a chain (its option-1 or MTS variant where it has one).
int request(XA_CONNECTION *conn, DtmKind kind, const XID *xid, int32_t status, DtmChain chain) {
  const CS_RETCODE ret = xa__dtm_rpc(conn, kind, xid, status);
  return dtm_ret_to_xa(dtm_chain_for(chain, option(conn, XA_LRM_OPT1), mts()), conn, ret);
}

bool is_heuristic(int xa) {
  return xa == XA_HEURMIX || xa == XA_HEURRB || xa == XA_HEURCOM || xa == XA_HEURHAZ;
}

// The check before prepare and one-phase commit: nobody else may have the branch attached.
// XA_OK once the check attach has been undone.
int busy_check(XA_CONNECTION *conn, const XID *xid, DtmChain chain) {
  const int xa = request(conn, DtmKind::DTM_ATTACH_NOWAIT, xid, XA_DTM_ST_ATTACH, chain);
  if (xa == XA_RETRY) return XAER_PROTO;
  if (xa != XA_OK) return xa;
  xa__dtm_rpc(conn, DtmKind::DTM_DETACH_AFTER_CHECK, xid, XA_DTM_ST_DETACH);
  return XA_OK;
}

// XAER_NOTA from commit or rollback, after asking the transaction table.
int nota_after_commit_or_rollback(XA_CONNECTION *conn, const XID *xid, const char *fn,
                                  const char *conflict) {
  const int h = xa_dtm_check_heur(conn, xid);
  if (h == XAER_PROTO) {
    XALOG(XALOG_ERROR, fn, "%s", conflict);
    return XAER_RMERR;
  }
  return h == XAER_INVAL ? XAER_NOTA : h;
}

int start(XA_CONNECTION *conn, const XID *xid, long flags) {
  const uint32_t f = plain(flags);
  if (f == 0 || f == kNoWait) {
    return request(conn, DtmKind::DTM_BEGIN, xid, XA_DTM_ST_BEGIN, DtmChain::BEGIN_RULES);
  }
  DtmChain chain;
  if (f == kJoin || f == (kJoin | kNoWait)) {
    chain = DtmChain::JOIN_RULES;
  } else if (f == kResume || f == (kResume | kNoWait)) {
    chain = DtmChain::RESUME_RULES;
  } else {
    XALOG(XALOG_ERROR, "xa__dtm_start", "Invalid flags %d", as_passed(flags));
    return XAER_INVAL;
  }
  const bool nowait = (f & kNoWait) != 0;
  const DtmKind kind = nowait ? DtmKind::DTM_ATTACH_NOWAIT : DtmKind::DTM_ATTACH;
  const int xa = request(conn, kind, xid, XA_DTM_ST_ATTACH, chain);
  if (xa == XA_RETRY && !nowait) {
    // Without TMNOWAIT the server waits for the branch itself; busy now means it gave up.
    XALOG(XALOG_ERROR, "xa__dtm_start", "Unexpected DTM BUSY indication");
    return XAER_RMERR;
  }
  return xa;
}

int end(XA_CONNECTION *conn, const XID *xid, long flags) {
  const uint32_t f = plain(flags);
  if (option(conn, XA_LRM_OPT6) && f != (kSuspend | kMigrate)) xa__dtm_cleanconn(conn);
  DtmKind kind = DtmKind::DTM_DETACH;
  int32_t status;
  DtmChain chain;
  if (f == kSuccess) {
    status = XA_DTM_ST_DETACH;
    chain = DtmChain::END_RULES;
  } else if (f == kFail) {
    // The end-fail rules tell the TM the branch is rolled back: the server must not let a
    // later prepare or one-phase commit keep its work.
    kind = DtmKind::DTM_DETACH_FAIL;
    status = XA_DTM_ST_DETACH;
    chain = DtmChain::END_FAIL_RULES;
  } else if (f == kSuspend) {
    status = XA_DTM_ST_SUSPEND;
    chain = DtmChain::SUSPEND_RULES;
  } else if (f == (kSuspend | kMigrate)) {
    status = XA_DTM_ST_MIGRATE;
    chain = DtmChain::SUSPEND_RULES;
  } else {
    XALOG(XALOG_ERROR, "xa__dtm_end", "Invalid flags %d", as_passed(flags));
    return XAER_INVAL;
  }
  return request(conn, kind, xid, status, chain);
}

int prepare(XA_CONNECTION *conn, const XID *xid) {
  constexpr const char *fn = "xa__dtm_prepare";
  if (!mts()) {
    const int check = busy_check(conn, xid, DtmChain::PREPARE_CHECK_RULES);
    if (check != XA_OK) return check;
  }
  int xa = request(conn, DtmKind::DTM_PREPARE, xid, XA_DTM_ST_PREPARE, DtmChain::PREPARE_RULES);
  if (xa == XA_RETRY && conn->rpcstat == kBusy) xa = await_completion(conn, xid);
  if (xa != XAER_NOTA) return xa;
  const int h = xa_dtm_check_heur(conn, xid);
  if (h == XAER_PROTO) {
    XALOG(XALOG_ERROR, fn,
          "internal state conflict XAER_PROTO vs. XAER_NOTA. Returning XAER_RMERR");
    return XAER_RMERR;
  }
  if (is_heuristic(h)) XALOG(XALOG_MESSAGE, fn, "xa__dtm_prepare: Heuristic completion ocurred");
  // XAER_INVAL only says that no query was made: the server's "no such branch" stands.
  return h == XAER_INVAL ? XAER_NOTA : h;
}

int commit(XA_CONNECTION *conn, const XID *xid, long flags) {
  constexpr const char *fn = "xa__dtm_commit";
  const uint32_t f = plain(flags);
  conn->xc_commit_sent = false;
  int xa;
  if (f == 0 || f == kNoWait) {
    conn->xc_commit_sent = true;
    xa = request(conn, DtmKind::DTM_COMMIT, xid, XA_DTM_ST_COMMIT, DtmChain::COMMIT_RULES);
  } else if (f == kOnePhase || f == (kOnePhase | kNoWait)) {
    if (!mts()) {
      const int check = busy_check(conn, xid, DtmChain::COMMIT_CHECK_RULES);
      if (check != XA_OK) return check;
    }
    conn->xc_commit_sent = true;
    xa = request(conn, DtmKind::DTM_COMMIT_1PC, xid, XA_DTM_ST_COMMIT, DtmChain::COMMIT_1PC_RULES);
  } else {
    XALOG(XALOG_ERROR, fn, "Invalid flags %d", as_passed(flags));
    xa = XAER_INVAL;
  }
  if (xa == XAER_NOTA) {
    xa = nota_after_commit_or_rollback(
        conn, xid, fn, "internal state conflict XAER_PROTO vs. XAER_NOTA. Returning XAER_RMERR");
  }
  if (xa == XA_RETRY && conn->rpcstat == kBusy) xa = await_completion(conn, xid);
  return xa;
}

int rollback(XA_CONNECTION *conn, const XID *xid, long flags) {
  constexpr const char *fn = "xa__dtm_rollback";
  int xa = XA_OK;
  if (!mts()) {
    xa = request(conn, DtmKind::DTM_ATTACH_NOWAIT, xid, XA_DTM_ST_ROLLBACK_CHECK,
                 DtmChain::ROLLBACK_CHECK_RULES);
  }
  if (xa == XA_OK) {
    xa = request(conn, DtmKind::DTM_ROLLBACK, xid, XA_DTM_ST_ROLLBACK, DtmChain::ROLLBACK_RULES);
  }
  if (xa == XA_RBOTHER) {
    // Attached to another session: mark it, the server undoes it when that session lets go.
    XALOG(XALOG_MESSAGE, fn, "Performing asyncronous abort");
    const CS_RETCODE ret = xa__dtm_rpc(conn, DtmKind::DTM_ROLLBACK_ASYNC, xid, XA_DTM_ST_ROLLBACK);
    xa = dtm_ret_to_xa(DtmChain::ROLLBACK_RULES, conn, ret);
    if (xa == XA_RBOTHER) xa = XAER_RMERR;
  }
  if (xa == XAER_NOTA && (static_cast<uint32_t>(flags) & kFail) == 0) {
    xa = nota_after_commit_or_rollback(
        conn, xid, fn,
        "xa__dtm_rollback: internal state conflict XAER_PROTO vs. XAER_NOTA. Returning "
        "XAER_RMERR\n");
  }
  if (xa == XA_RETRY && conn->rpcstat == kBusy) xa = await_completion(conn, xid);
  return xa;
}

int forget(XA_CONNECTION *conn, const XID *xid) {
  int xa = xa_dtm_check_heur(conn, xid);
  if (is_heuristic(xa) || xa == XAER_INVAL) {
    xa = request(conn, DtmKind::DTM_FORGET, xid, XA_DTM_ST_FORGET, DtmChain::FORGET_RULES);
  }
  return xa == XAER_PROTO ? XAER_NOTA : xa;
}

int poll(XA_CONNECTION *conn, const XID *xid) {
  int xa;
  do {
    zos::sleep_ms(kPollMs);
    xa = request(conn, DtmKind::DTM_STATUS, xid, XA_DTM_ST_STATUS, DtmChain::AWAIT_RULES);
  } while (xa == XA_RETRY);
  return xa;
}

// The frame of an operation: QVS I/F trace of entry and result, under the line of the
// operation that calls it.
template <typename Op>
int traced(const char *fn, Op op, XaCallerLine where = XaCallerLine::current()) {
  const bool on = xalog_on(XAT_OS);
  const int line = where.line();
  if (on) xalog_fmt(fn, line, XALOG_QVS, "Enter");
  const int xa = op();
  if (on) xalog_fmt(fn, line, XALOG_QVS, "%s", xacmn_log_xareturn(xa));
  return xa;
}

}  // namespace

int xa__dtm_start(XA_CONNECTION *conn, const XID *xid, long flags) {
  return traced("xa__dtm_start", [&] { return start(conn, xid, flags); });
}

int xa__dtm_end(XA_CONNECTION *conn, const XID *xid, long flags) {
  return traced("xa__dtm_end", [&] { return end(conn, xid, flags); });
}

int xa__dtm_prepare(XA_CONNECTION *conn, const XID *xid, long) {
  return traced("xa__dtm_prepare", [&] { return prepare(conn, xid); });
}

int xa__dtm_commit(XA_CONNECTION *conn, const XID *xid, long flags) {
  return traced("xa__dtm_commit", [&] { return commit(conn, xid, flags); });
}

int xa__dtm_rollback(XA_CONNECTION *conn, const XID *xid, long flags) {
  return traced("xa__dtm_rollback", [&] { return rollback(conn, xid, flags); });
}

int xa__dtm_forget(XA_CONNECTION *conn, const XID *xid, long) {
  return traced("xa__dtm_forget", [&] { return forget(conn, xid); });
}

int xa__dtm_status(XA_CONNECTION *conn, const XID *xid, long) {
  return traced("xa__dtm_status", [&] {
    return request(conn, DtmKind::DTM_STATUS, xid, XA_DTM_ST_STATUS, DtmChain::STATUS_RULES);
  });
}

int await_completion(XA_CONNECTION *conn, const XID *xid) {
  return traced("await_completion", [&] { return poll(conn, xid); });
}

CS_RETCODE xa__dtm_cleanconn(XA_CONNECTION *conn) {
  constexpr const char *fn = "xa__dtm_cleanconn";
  const bool on = xalog_on(XAT_XC);
  if (on) XALOG(XALOG_CONN, fn, "Enter");
  const CS_RETCODE rc = ct_cancel(conn->xc_conn, nullptr, CS_CANCEL_ALL);
  if (rc != CS_SUCCEED) {
    XALOG_TRACE(XAT_V, XALOG_MISC, fn, "Unable to cancel connection content, error %s",
                xacmn_log_csreturn(rc));
  }
  if (on) XALOG(XALOG_CONN, fn, "%s", xacmn_log_csreturn(rc));
  return rc;
}
