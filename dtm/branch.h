/*
 * branch.h: the branch operations, each one or more DTM RPCs and a rule chain.
 *
 * The XA verbs find the branch's connection and call one of these. An operation checks the
 * flags it accepts (TMASYNC removed, the rest compared as a whole 32-bit word), sends its
 * RPCs in a fixed order and maps each outcome to an XA code, with three follow-up rules:
 *   - XAER_NOTA from prepare, commit or rollback asks the heuristic query (heuristic.h),
 *     since an administrator may have completed the branch by hand;
 *   - XA_RETRY with rpcstat -9 (another session is completing the branch) polls the status
 *     once a second until the server stops knowing the branch, reports a heuristic outcome
 *     or fails (await_completion);
 *   - a rollback of a branch attached elsewhere becomes an asynchronous abort.
 * Prepare, one-phase commit and rollback first check, except under MTS, that nobody else has
 * the branch attached, by attaching it without waiting.
 *
 * The operations keep no state: what they leave is the connection's outcome fields and, for
 * the heuristic flag (option 11), the LRM record. They run on the calling TM thread under
 * the serialization mutex; only the result loops give it up, and the one-second waits of
 * await_completion keep it.
 */
#ifndef ZORXA_DTM_BRANCH_H
#define ZORXA_DTM_BRANCH_H

#include <cstdint>

#include "conn/connection.h"
#include "zorcli/zorcli.h"

// @status numbers of the steps.
inline constexpr int32_t XA_DTM_ST_BEGIN = 1;
inline constexpr int32_t XA_DTM_ST_ATTACH = 1;
inline constexpr int32_t XA_DTM_ST_DETACH = 2;
inline constexpr int32_t XA_DTM_ST_SUSPEND = 3;
inline constexpr int32_t XA_DTM_ST_MIGRATE = 4;
inline constexpr int32_t XA_DTM_ST_ROLLBACK_CHECK = 6;
inline constexpr int32_t XA_DTM_ST_PREPARE = 7;
inline constexpr int32_t XA_DTM_ST_COMMIT = 100;
inline constexpr int32_t XA_DTM_ST_ROLLBACK = 101;
inline constexpr int32_t XA_DTM_ST_FORGET = 102;
inline constexpr int32_t XA_DTM_ST_STATUS = 0;

// TMNOFLAGS or TMNOWAIT begins a branch; TMJOIN or TMRESUME (each alone or with TMNOWAIT)
// attaches it. A busy branch gives XA_RETRY only with TMNOWAIT, else XAER_RMERR.
int xa__dtm_start(XA_CONNECTION *conn, const XID *xid, long flags);
// TMSUCCESS, TMFAIL, TMSUSPEND or TMSUSPEND|TMMIGRATE. With LRM option 6 every end but the
// migration first discards what is pending on the connection (xa__dtm_cleanconn).
int xa__dtm_end(XA_CONNECTION *conn, const XID *xid, long flags);
// Flags are not examined. XA_OK, XA_RDONLY, a heuristic code or an error.
int xa__dtm_prepare(XA_CONNECTION *conn, const XID *xid, long flags);
// TMNOFLAGS or TMNOWAIT: two-phase; TMONEPHASE (with or without TMNOWAIT): one-phase.
int xa__dtm_commit(XA_CONNECTION *conn, const XID *xid, long flags);
// Flags other than TMFAIL are not examined; TMFAIL marks the rollback after a broken
// connection, which skips the heuristic query.
int xa__dtm_rollback(XA_CONNECTION *conn, const XID *xid, long flags);
// Flags are not examined. Forgets only a branch the heuristic query finds completed by hand
// (or every branch, once the query is off); otherwise XAER_NOTA.
int xa__dtm_forget(XA_CONNECTION *conn, const XID *xid, long flags);
// Flags are not examined. XA_OK while the server knows the branch.
int xa__dtm_status(XA_CONNECTION *conn, const XID *xid, long flags);
// Polls the branch's status once a second until it is no longer XA_RETRY; no limit.
int await_completion(XA_CONNECTION *conn, const XID *xid);
// Cancels everything outstanding on the connection; the client library's code.
CS_RETCODE xa__dtm_cleanconn(XA_CONNECTION *conn);

#endif
