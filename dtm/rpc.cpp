/*
 * rpc.cpp: sending a DTM RPC and condensing its results.
 *
 * NOTES
 * The server answers with up to three values: the return status S, the return parameter
 * @xactstatus X and, when the RPC could not run at all, @$rpcerror E. They are condensed into
 * the connection's outcome fields by a fixed table (kOutcomes), so that the rule chains only
 * ever see one shape whatever combination arrived.
 */
#include "dtm/rpc.h"

#include <cstring>
#include <string_view>

#include "config/lrminfo.h"
#include "config/open_string.h"
#include "conn/fetch.h"
#include "dtm/xid.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"
#include "zorxa/zorxa.h"

namespace {

constexpr const char *kRpc = "xa__dtm_rpc";
constexpr const char *kProcess = "xa__dtm_process_results";
constexpr const char *kToXa = "dtm_ret_to_xa";

constexpr int32_t kOpt1Flag = 0x80000;
constexpr int32_t kMtsForm = 0x6000;  // P: the adapter flag word has XA_TMF_MTS_DTM
constexpr int32_t kMtsPrepareOnly = 0x2000;

enum class FlagRule : uint8_t {
  kFixed,       // the value as it stands
  kOpt1,        // plus 0x80000 with LRM option 1
  kP,           // P
  kPNoPrepare,  // P without 0x2000
};

struct KindDef {
  DtmKind kind;
  const char *rpc;
  int32_t flags;
  FlagRule rule;
};

// Several kinds share one RPC and differ in @flags alone: DTM_DETACH, DTM_DETACH_FAIL and
// DTM_DETACH_AFTER_CHECK send $detachZorDtmXact with 0, 0x8 and 0x4. The kind's enum value is the
// index, so a new row goes where its enumerator stands.
constexpr KindDef kKinds[] = {
    {DtmKind::DTM_BEGIN, "$beginZorDtmXact", 0x10, FlagRule::kOpt1},
    {DtmKind::DTM_ATTACH, "$attachZorDtmXact", 0, FlagRule::kOpt1},
    {DtmKind::DTM_ATTACH_NOWAIT, "$attachZorDtmXact", 0x2, FlagRule::kOpt1},
    {DtmKind::DTM_DETACH, "$detachZorDtmXact", 0, FlagRule::kFixed},
    {DtmKind::DTM_DETACH_FAIL, "$detachZorDtmXact", 0x8, FlagRule::kFixed},
    {DtmKind::DTM_DETACH_AFTER_CHECK, "$detachZorDtmXact", 0x4, FlagRule::kFixed},
    {DtmKind::DTM_STATUS, "$statusZorDtmXact", 0, FlagRule::kFixed},
    {DtmKind::DTM_FORGET, "$forgetZorDtmXact", 0, FlagRule::kFixed},
    {DtmKind::DTM_PREPARE, "$prepareZorDtmXact", 0, FlagRule::kP},
    {DtmKind::DTM_COMMIT, "$commitZorDtmXact", 0, FlagRule::kPNoPrepare},
    {DtmKind::DTM_COMMIT_1PC, "$commitZorDtmXact", 0x20, FlagRule::kPNoPrepare},
    {DtmKind::DTM_ROLLBACK, "$rollbackZorDtmXact", 0, FlagRule::kPNoPrepare},
    {DtmKind::DTM_ROLLBACK_ASYNC, "$rollbackZorDtmXact", 0x100, FlagRule::kFixed},
};
static_assert(std::size(kKinds) == static_cast<size_t>(DtmKind::kCount));
// Evaluated at compile time. The size check accepts two swapped rows, which would send the wrong
// RPC for a kind; this loop makes such a swap fail the build.
constexpr bool kinds_in_order() {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(kinds_in_order(), "kKinds is indexed by DtmKind");

// @mode of begin by TM type; a type missing here cannot begin a branch.
struct ModeDef {
  int32_t tm_type;
  int32_t mode;
};
constexpr ModeDef kModes[] = {
    {1, 0x30000}, {2, 0x30000}, {3, 0x30000}, {4, 0x30000}, {10, 0x30000},
};

// A null result is a normal answer for an unlisted TM type: send_rpc then refuses DTM_BEGIN with
// CS_FAIL before anything is sent.
const ModeDef *mode_for(int32_t tm_type) {
  for (const ModeDef &m : kModes) {
    if (m.tm_type == tm_type) return &m;
  }
  return nullptr;
}

CS_RETCODE add_int(CS_COMMAND *cmd, const char *name, CS_INT value) {
  CS_DATAFMT fmt = {};
  std::strncpy(fmt.name, name, CS_MAX_NAME - 1);
  // CS_NULLTERM has the library take the name's length from its terminator. The zeroed fmt
  // supplies that terminator, since strncpy writes at most CS_MAX_NAME - 1 characters.
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_INT_TYPE;
  fmt.maxlength = sizeof(CS_INT);
  fmt.status = CS_INPUTVALUE;
  return ct__param(cmd, &fmt, &value, sizeof(CS_INT), 0);
}

CS_RETCODE add_text(CS_COMMAND *cmd, const char *name, const char *text) {
  CS_DATAFMT fmt = {};
  std::strncpy(fmt.name, name, CS_MAX_NAME - 1);
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_CHAR_TYPE;
  fmt.maxlength = 255;
  fmt.status = CS_INPUTVALUE;
  // The length goes without the terminator, so the server gets exactly the characters of text.
  return ct__param(cmd, &fmt, text, static_cast<CS_INT>(std::strlen(text)), 0);
}

// ---- the outcome-field table ----------------------------------------------------------

enum class Src : uint8_t { kZero, kMinus1, kMinus2, kMinus3, kMinus5, kOne, kS, kX, kE };
enum class Got : uint8_t { kYes, kNo, kAny };
enum class SCase : uint8_t { kAny, kNone, kNegative, kNotNegative };

// One row of the condensing table: e, x and s say which received values it applies to, and the
// three Src fields say where rpcret, rpcstat and transtat come from.
struct Outcome {
  Got e;
  Got x;
  SCase s;
  Src rpcret, rpcstat, transtat;
};

// The first row that applies wins.
constexpr Outcome kOutcomes[] = {
    {Got::kYes, Got::kYes, SCase::kAny, Src::kMinus3, Src::kE, Src::kX},
    {Got::kYes, Got::kNo, SCase::kAny, Src::kMinus2, Src::kE, Src::kMinus1},
    {Got::kNo, Got::kNo, SCase::kNegative, Src::kOne, Src::kS, Src::kMinus1},
    {Got::kNo, Got::kNo, SCase::kNotNegative, Src::kZero, Src::kZero, Src::kS},
    {Got::kNo, Got::kYes, SCase::kNegative, Src::kOne, Src::kS, Src::kX},
    {Got::kNo, Got::kYes, SCase::kNotNegative, Src::kOne, Src::kX, Src::kS},
    {Got::kNo, Got::kYes, SCase::kNone, Src::kMinus5, Src::kZero, Src::kX},
    {Got::kNo, Got::kNo, SCase::kNone, Src::kMinus5, Src::kZero, Src::kMinus1},
};

// The has_ flags are kept apart from the values because 0 and negative numbers are real answers; a
// missing status and a status of 0 lead to different rows of kOutcomes.
struct Received {
  bool has_s = false, has_x = false, has_e = false;
  int32_t s = 0, x = 0, e = 0;
};

int32_t value_of(Src src, const Received &r) {
  switch (src) {
    case Src::kZero:
      return 0;
    case Src::kMinus1:
      return -1;
    case Src::kMinus2:
      return -2;
    case Src::kMinus3:
      return -3;
    case Src::kMinus5:
      return -5;
    case Src::kOne:
      return 1;
    case Src::kS:
      return r.s;
    case Src::kX:
      return r.x;
    case Src::kE:
      return r.e;
  }
  return 0;
}

bool matches(Got want, bool got) {
  return want == Got::kAny || (want == Got::kYes) == got;
}

// SCase::kNone needs the status to be absent, while the two signed cases need it present, so the
// zero default of s is never taken for a received 0.
bool applies(const Outcome &o, const Received &r) {
  if (!matches(o.e, r.has_e) || !matches(o.x, r.has_x)) return false;
  switch (o.s) {
    case SCase::kAny:
      return true;
    case SCase::kNone:
      return !r.has_s;
    case SCase::kNegative:
      return r.has_s && r.s < 0;
    case SCase::kNotNegative:
      return r.has_s && r.s >= 0;
  }
  return false;
}

// With the present rows each combination of received values finds a match: two rows cover a
// received E, and six cover X present or absent against S missing, negative or not negative. S = 4
// alone gives rpcret 0, rpcstat 0, transtat 4; S = -9 alone gives 1, -9, -1. If a row were
// removed, its combination would leave the previous RPC's outcome in the connection.
void fill_outcome(XA_CONNECTION *conn, const Received &r) {
  for (const Outcome &o : kOutcomes) {
    if (applies(o, r)) {
      conn->rpcret = value_of(o.rpcret, r);
      conn->rpcstat = value_of(o.rpcstat, r);
      conn->transtat = value_of(o.transtat, r);
      return;
    }
  }
}

// The single 4-byte integer of a one-row result that was read completely; false otherwise.
bool int_value(const XA_RESULTS &res, int32_t *value) {
  // Type and length are checked before the copy, so a column of another type or a shorter one is
  // never read as four bytes of integer.
  if (res.numcols < 1 || res.rows_read < 1 || res.datafmt[0].datatype != CS_INT_TYPE ||
      res.datafmt[0].maxlength < static_cast<CS_INT>(sizeof(int32_t))) {
    return false;
  }
  std::memcpy(value, res.data[0], sizeof(int32_t));
  return true;
}

bool name_is(const CS_DATAFMT &fmt, std::string_view want) {
  // strnlen bounds the scan to the name array, so a name that fills it without a terminator is
  // still compared correctly.
  return std::string_view(fmt.name, strnlen(fmt.name, CS_MAX_NAME)) == want;
}

// Stands for a missing value in the trace line of process_results; it does not reach the outcome
// fields.
constexpr int32_t kNotReceived = -19999;

// The loop's code for a result that could not be read: the fetch's own failure, or CS_FAIL
// when the fetch itself went well but the result was not what it must be.
CS_RETCODE failing(CS_RETCODE fetch) {
  return fetch == CS_SUCCEED || fetch == CS_END_DATA ? CS_FAIL : fetch;
}

// One parameter result; false when it could not be read. *code gets the fetch's status.
bool take_param(CS_COMMAND *cmd, Received *got, CS_RETCODE *code) {
  XA_RESULTS res;
  // One row is expected. Asking for two lets the fetch run on to the end of the result, and the
  // check below accepts nothing but CS_END_DATA.
  res.rows_wanted = 2;
  const CS_RETCODE rc = xa__conn_fetch_data(cmd, &res);
  bool ok = rc == CS_END_DATA && res.numcols >= 1 && res.rows_read >= 1;
  if (!ok) {
    XALOG(XALOG_ERROR, kProcess, "Failure obtaining CS_PARAM_RESULT");
    *code = failing(rc);
  } else {
    const CS_DATAFMT &fmt = res.datafmt[0];
    int32_t value = 0;
    const bool is_int = int_value(res, &value);
    XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kProcess, "CS_PARAM_RESULT %s, %d", fmt.name, value);
    // A parameter of another type, with an unknown name or arriving a second time is logged and
    // passed over: ok stays true and the loop goes on. The first value received under a name is
    // the one kept.
    if (fmt.datatype != CS_INT_TYPE || !is_int) {
      XALOG(XALOG_WARNING, kProcess, "invalid return parameter type %d", fmt.datatype);
    } else if (!got->has_e && name_is(fmt, "@$rpcerror")) {
      got->has_e = true;
      got->e = value;
      XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "%s = %d", "@$rpcerror", value);
    } else if (!got->has_x && name_is(fmt, "@xactstatus")) {
      got->has_x = true;
      got->x = value;
      XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "%s = %d", "@xactstatus", value);
    } else {
      XALOG(XALOG_WARNING, kProcess, "invalid or duplicated return parameter name %s", fmt.name);
    }
  }
  // Reached on success and failure alike, so the buffers of the fetch are released on both paths.
  // The warnings above print fmt.name out of res and must therefore come before it.
  xa__conn_free_results(&res);
  return ok;
}

// One status result; false when it could not be read or was not the first.
bool take_status(CS_COMMAND *cmd, Received *got, CS_RETCODE *code) {
  bool ok = true;
  // A second status fails the RPC even if it can be read: CS_FAIL in *code makes process_results
  // set rpcret to -4, whatever the values were.
  if (got->has_s) {
    XALOG(XALOG_MESSAGE, kProcess, "duplicate status");
    ok = false;
    *code = CS_FAIL;
  }
  XA_RESULTS res;
  res.rows_wanted = 2;
  const CS_RETCODE rc = xa__conn_fetch_data(cmd, &res);
  int32_t value = 0;
  if (rc == CS_END_DATA && int_value(res, &value)) {
    got->has_s = true;
    got->s = value;
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "%s = %d", "CS_STATUS_RESULT", value);
  } else {
    XALOG(XALOG_WARNING, kProcess, "Failure obtaining CS_STATUS_RESULT");
    ok = false;
    *code = failing(rc);
  }
  xa__conn_free_results(&res);
  return ok;
}

// Collects the values in a local Received and writes the connection's fields once, after the loop.
// The mutex is released before each ct_results and taken back right after it, so the result
// handlers run with it held.
CS_RETCODE process_results(XA_CONNECTION *conn) {
  CS_COMMAND *cmd = conn->xc_cmd;
  Received got;
  CS_RETCODE code = CS_SUCCEED;
  CS_INT type = 0;

  xa_serial_release();
  for (;;) {
    const CS_RETCODE rc = ct_results(cmd, &type);
    xa_serial_take();
    // CS_END_RESULTS, the normal end, also leaves here, and code keeps it for the test after the
    // loop. The mutex has just been taken, so this exit holds it as the caller expects.
    if (rc != CS_SUCCEED) {
      code = rc;
      break;
    }
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "ctresult -> %d, type %d", rc, type);
    bool error = false;
    switch (type) {
      case CS_PARAM_RESULT:
        error = !take_param(cmd, &got, &code);
        break;
      case CS_STATUS_RESULT:
        error = !take_status(cmd, &got, &code);
        break;
      case CS_CMD_DONE:
        XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "%s", "CS_CMD_DONE");
        break;
      case CS_CMD_SUCCEED:
        XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "%s", "CS_CMD_SUCCEED");
        break;
      // Not an error for the loop: the remaining results are still read, as a status or @$rpcerror
      // may follow. If no value arrives at all, the table gives rpcret -5 and the RPC returns
      // CS_FAIL.
      case CS_CMD_FAIL:
        XALOG(XALOG_WARNING, kProcess,
              "CS_CMD_FAIL: Server command failed (improper configuration?)");
        break;
      default:
        XALOG(XALOG_ERROR, kProcess, "Unexpected Tevra Client result %d", type);
        code = CS_FAIL;
        error = true;
        break;
    }
    xa_serial_release();
    if (error) {
      // Discards the unread results so that the command handle can be used again. It may talk to
      // the server, so it runs with the mutex released; the take after it restores the state the
      // caller relies on.
      ct_cancel(nullptr, cmd, CS_CANCEL_ALL);
      xa_serial_take();
      break;
    }
  }

  XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "ret=%d, rpcret=%d, stat=%d, err=%d", code,
              got.has_s ? got.s : kNotReceived, got.has_x ? got.x : kNotReceived,
              got.has_e ? got.e : kNotReceived);
  // Runs before the result code is judged, so after a broken-off loop rpcstat and transtat still
  // come from the values that did arrive, and just rpcret is replaced by -4.
  fill_outcome(conn, got);
  CS_RETCODE ret;
  if (code == CS_END_RESULTS) {
    // rpcret 0 and 1 come from the rows where a status arrived without @$rpcerror. The values -2,
    // -3 and -5 mean an RPC error or a missing status, and give CS_FAIL although the results ended
    // normally.
    ret = conn->rpcret == 0 || conn->rpcret == 1 ? CS_SUCCEED : CS_FAIL;
  } else {
    conn->rpcret = -4;
    ret = code == CS_SUCCEED ? CS_FAIL : code;
  }
  XALOG_TRACE(XAT_MISC, XALOG_MISC, kProcess, "rpcret=%d, rpcstat=%d, transtat=%d", conn->rpcret,
              conn->rpcstat, conn->transtat);
  return ret;
}

// Builds the command step by step: RPC name, @name, @mode for a begin, @status, @flags. Each
// failing step returns at once, before process_results could touch the outcome fields.
CS_RETCODE send_rpc(XA_CONNECTION *conn, DtmKind kind, const XID *xid, int32_t status) {
  XA_LRMINFO *lrm = conn->xc_lrm;
  const KindDef &def = kKinds[static_cast<size_t>(kind)];
  // Computed for each call, since option 1 and the adapter's flag word are run-time state; an
  // attach carries 0 or 0x80000 accordingly.
  const int32_t flags = dtm_rpc_flags(kind, lrm->options, xa_active_adapter->tm_flags);
  CS_COMMAND *cmd = conn->xc_cmd;

  CS_RETCODE rc = ct_command(cmd, CS_RPC_CMD, def.rpc, CS_NULLTERM, CS_NO_RECOMPILE);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kRpc, "ct_command failed");
    return rc;
  }
  // The name is built from the XID and the LRM name through a cache in the connection, so repeated
  // RPCs for one branch can reuse the text.
  const char *xactname = xa__dtm_cached_xactname(&conn->xc_name, xid, lrm->lrm_name);
  rc = add_text(cmd, "@name", xactname);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kRpc, "xa__dtm_rpc: ct_param failed");
    return rc;
  }
  if (kind == DtmKind::DTM_BEGIN) {
    const int32_t tm_type = xa_active_adapter->tm_type;
    const ModeDef *mode = mode_for(tm_type);
    if (mode == nullptr) {
      XALOG(XALOG_ERROR, kRpc, "Invalid TM Type %d", tm_type);
      return CS_FAIL;
    }
    rc = add_int(cmd, "@mode", mode->mode);
    if (rc != CS_SUCCEED) return rc;
  }
  rc = add_int(cmd, "@status", status);
  if (rc != CS_SUCCEED) return rc;
  rc = add_int(cmd, "@flags", flags);
  if (rc != CS_SUCCEED) return rc;

  // The name ends with the LRM name, and the server name below, texts of the open string.
  XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kRpc, "xid: %s sent with rpc: %s with flag: %d, status %d",
              xacmn_masked(xactname).c_str(), def.rpc, flags, status);
  rc = ct_send(cmd);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kRpc, "ct_send failed, %s", xacmn_log_csreturn(rc));
    // The library's code is logged but not passed on: the caller gets CS_FAIL, that is 0, which
    // the first FAILURE rule maps to XAER_RMERR.
    return CS_FAIL;
  }
  const CS_RETCODE ret = xa__dtm_process_results(conn);

  // Learns from the answer just read, so it must follow process_results. The chain gives something
  // other than XA_OK for ret 1 with rpcstat -257 to -260, and for nothing else. The bit is set on
  // the LRM, so one detection counts for the LRM's later RPCs, and the test is skipped once it is
  // set.
  if ((kind == DtmKind::DTM_COMMIT || kind == DtmKind::DTM_ROLLBACK) &&
      (lrm->options & XA_LRM_OPT11) == 0 &&
      dtm_ret_to_xa(DtmChain::HEURISTIC_DETECT_RULES, conn, ret) != XA_OK) {
    // The server reports heuristic outcomes itself: the table query is no longer needed.
    XALOG_TRACE(XAT_V, XALOG_MISC, kRpc, "Server %s detects heuristic completions",
                xacmn_masked(lrm->server_name).c_str());
    lrm->options |= XA_LRM_OPT11;
  }
  return ret;
}

}  // namespace

// Indexes the table without a range check: kind must be below kCount.
const char *dtm_rpc_name(DtmKind kind) {
  return kKinds[static_cast<size_t>(kind)].rpc;
}

int32_t dtm_rpc_flags(DtmKind kind, uint32_t lrm_options, uint32_t tm_flags) {
  const KindDef &def = kKinds[static_cast<size_t>(kind)];
  // P is 0x6000 or 0, and the rule decides how much of it is used. With the MTS bit, DTM_PREPARE
  // sends 0x6000, DTM_COMMIT 0x4000 and DTM_COMMIT_1PC 0x4020; DTM_ROLLBACK_ASYNC is fixed and
  // stays 0x100.
  const int32_t p = (tm_flags & XA_TMF_MTS_DTM) != 0 ? kMtsForm : 0;
  switch (def.rule) {
    case FlagRule::kFixed:
      return def.flags;
    case FlagRule::kOpt1:
      return def.flags | ((lrm_options & XA_LRM_OPT1) != 0 ? kOpt1Flag : 0);
    case FlagRule::kP:
      return def.flags | p;
    case FlagRule::kPNoPrepare:
      return def.flags | (p & ~kMtsPrepareOnly);
  }
  return def.flags;
}

CS_RETCODE xa__dtm_rpc(XA_CONNECTION *conn, DtmKind kind, const XID *xid, int32_t status) {
  // The trace setting is read once, so an "Enter" line gets its closing line even if tracing is
  // switched while the RPC runs.
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kRpc, "Enter");
  const CS_RETCODE ret = send_rpc(conn, kind, xid, status);
  if (traced) XALOG(XALOG_CONN, kRpc, "%s", xacmn_log_csreturn(ret));
  return ret;
}

CS_RETCODE xa__dtm_process_results(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kProcess, "Enter");
  const CS_RETCODE ret = process_results(conn);
  if (traced) XALOG(XALOG_CONN, kProcess, "%s", xacmn_log_csreturn(ret));
  return ret;
}

int dtm_ret_to_xa(DtmChain chain, const XA_CONNECTION *conn, CS_RETCODE ret) {
  const bool traced = xalog_on(XAT_OS);
  if (traced) XALOG(XALOG_QVS, kToXa, "Enter");
  // The order is ret, transtat, rpcret, rpcstat, not the order in which the fields are filled. All
  // are plain integers, so the compiler would not notice a swap.
  const int xa = dtm_rules_decide(chain, ret, conn->transtat, conn->rpcret, conn->rpcstat);
  if (traced) XALOG(XALOG_QVS, kToXa, "%s", xacmn_log_xareturn(xa));
  return xa;
}
