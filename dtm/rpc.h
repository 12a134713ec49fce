/*
 * rpc.h: the DTM remote procedure calls and the mapping of their outcome to XA codes.
 *
 * Every change to a branch on the server is one of these RPCs. xa__dtm_rpc sends one on the
 * connection's command handle with the branch's xactname and reads all its results; the
 * summary lands in the connection's outcome fields (rpcret, rpcstat, transtat), and the
 * returned `ret` is 1 only when the results ended normally and rpcret is 0 or 1. The caller
 * then maps ret and the fields through a rule chain with dtm_ret_to_xa.
 *
 * The outcome fields are never cleared: when the command, a parameter or the send fails,
 * they still describe the previous RPC, and ret (0 or the client's code) decides first.
 *
 * Threads: the caller holds the serialization mutex; the result loop gives it up around
 * each ct_results (and the cancel after an error) and returns holding it once.
 */
#ifndef ZORXA_DTM_RPC_H
#define ZORXA_DTM_RPC_H

#include <cstdint>

#include "conn/connection.h"
#include "dtm/rules.h"
#include "zorcli/zorcli.h"

// The kinds of request; each fixes the RPC name, its @flags and whether @mode is sent.
enum class DtmKind : uint8_t {
  DTM_BEGIN,
  DTM_ATTACH,
  DTM_ATTACH_NOWAIT,
  DTM_DETACH,
  DTM_DETACH_FAIL,  // end with TMFAIL: the server keeps the branch for its rollback only
  DTM_DETACH_AFTER_CHECK,
  DTM_STATUS,
  DTM_FORGET,
  DTM_PREPARE,
  DTM_COMMIT,
  DTM_COMMIT_1PC,
  DTM_ROLLBACK,
  DTM_ROLLBACK_ASYNC,
  kCount,
};

// The RPC name of a kind.
const char *dtm_rpc_name(DtmKind kind);
// The @flags value a kind carries now: option 1 of the LRM and the active adapter's MTS bit
// are read at the moment of the call.
int32_t dtm_rpc_flags(DtmKind kind, uint32_t lrm_options, uint32_t tm_flags);

// Sends the RPC for xid with @status `status` and reads its results. Returns ret: 1 on
// success, otherwise 0 or the client library's code of the failing step.
CS_RETCODE xa__dtm_rpc(XA_CONNECTION *conn, DtmKind kind, const XID *xid, int32_t status);

// Reads the results of the RPC just sent on conn->xc_cmd, fills the outcome fields and
// returns ret. Only xa__dtm_rpc calls it.
CS_RETCODE xa__dtm_process_results(XA_CONNECTION *conn);

// The XA code that the chain gives for ret and the connection's outcome fields. Reads
// nothing else and changes nothing.
int dtm_ret_to_xa(DtmChain chain, const XA_CONNECTION *conn, CS_RETCODE ret);

#endif
