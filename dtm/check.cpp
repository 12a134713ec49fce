/*
 * check.cpp: is a fresh connection fit for DTM work?
 *
 * NOTES
 * The probe asks the status of a branch nobody can own (the probe XID), so a working DTM
 * facility answers "no such branch". Anything else is diagnosed with two single-value
 * queries, whose only purpose is a log line that tells the administrator what to fix.
 */
#include "dtm/check.h"

#include "config/lrminfo.h"
#include "config/open_string.h"
#include "conn/fetch.h"
#include "conn/lost.h"
#include "dtm/rpc.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

// Function names for the log lines. The anonymous-namespace workers log under the name of the
// public wrapper that calls them, so one_result reports as k1Result and check as kCheck.
constexpr const char *kCheck = "xa__dtm_check";
constexpr const char *kSystran = "xa__systran_check";
constexpr const char *kDosql = "xa__dtm_dosql";
constexpr const char *k1Result = "xa__dtm_1result";

// formatID -1 with one zero byte of gtrid and of bqual: "ffffffff_00_00_:<LRM>".
constexpr XID kProbeXid = {-1, 1, 1, {}};

// Each query must yield one integer in one row, because one_result answers any other shape with a
// code other than 1.
constexpr const char *kConfigQuery =
    "select value from master.dbo.sysconfigures \t\t\t \t\twhere name = \"enable DTM\" ";
constexpr const char *kConfigWhat = "determining DTM configuration status";
// The id itself is used only in a trace line; getting exactly one row back is what shows that the
// table exists.
constexpr const char *kTableQuery =
    "select id from master.dbo.sysobjects \t\t\t\twhere name = \"systransactions\" "
    "\t\t\t\t\tand type = \"S\" ";
constexpr const char *kTableWhat = "Confirming existence of systransactions";

// Reads results to their end and returns 1 only when exactly one row was fetched and
// CS_END_RESULTS followed. Otherwise: 0 no row result at all, 3 the first fetch gave no value, 4 a
// second row result, 6 the row was not the last, -1 a failed ct_results or an unexpected result
// type. The target may already be written when 4, 6 or -1 comes back, so callers use it only after
// 1.
int one_result(XA_CONNECTION *conn, CS_INT datatype, CS_INT format, CS_VOID *target,
               CS_INT maxlength) {
  CS_COMMAND *cmd = conn->xc_cmd;
  bool have_row = false;
  CS_INT type = 0;
  for (;;) {
    // The caller must hold the serialization mutex: it is given up just for the wait in ct_results
    // and taken back before the outcome is looked at. The fetches below run with it held.
    xa_serial_release();
    const CS_RETCODE rc = ct_results(cmd, &type);
    xa_serial_take();
    if (rc != CS_SUCCEED) {
      // At CS_END_RESULTS nothing is pending, so this is the one exit without a drain. The others
      // drain first, since the next request uses the same xc_cmd.
      if (rc == CS_END_RESULTS) return have_row ? 1 : 0;
      xa__conn_drain_results(cmd);
      return -1;
    }
    switch (type) {
      case CS_ROW_RESULT: {
        if (have_row) {
          XALOG_TRACE(XAT_V, XALOG_MISC, k1Result, "more than one result");
          xa__conn_drain_results(cmd);
          return 4;
        }
        if (xa__conn_fetch_1c1r(cmd, datatype, format, target, maxlength) != CS_SUCCEED) {
          xa__conn_drain_results(cmd);
          return 3;
        }
        CS_INT scratch = 0;
        // This second fetch must find the end of the rows: CS_END_DATA shows that the row was the
        // only one and finishes this row result, so that ct_results can move on. Anything else, a
        // fetch error included, gives 6.
        if (xa__conn_fetch_1c1r(cmd, CS_INT_TYPE, CS_FMT_UNUSED, &scratch, sizeof scratch) !=
            CS_END_DATA) {
          XALOG_TRACE(XAT_V, XALOG_MISC, k1Result, "more than one row returned");
          xa__conn_drain_results(cmd);
          return 6;
        }
        have_row = true;
        break;
      }
      case CS_CMD_DONE:
      case CS_CMD_SUCCEED:
        break;
      // CS_CMD_FAIL lands here too, so a query the server rejects gives -1.
      default:
        XALOG_TRACE(XAT_V, XALOG_MISC, k1Result, "Unexpected result type %d", type);
        xa__conn_drain_results(cmd);
        return -1;
    }
  }
}

bool option_set(const XA_CONNECTION *conn, uint32_t bit) {
  return (conn->xc_lrm->options & bit) != 0;
}

int check(XA_CONNECTION *conn) {
  XA_LRMINFO *lrm = conn->xc_lrm;
  // Comes before the probe because the diagnosis below reads option 10, which this call may just
  // have set. While the option stays clear, the lookup is repeated on each check.
  if (!option_set(conn, XA_LRM_OPT10)) xa__systran_check(conn);

  const CS_RETCODE ret = xa__dtm_rpc(conn, DtmKind::DTM_STATUS, &kProbeXid, 0);
  int probe = dtm_ret_to_xa(DtmChain::PROBE_RULES, conn, ret);
  // A probe without an answer because the connection died says nothing about the LRM.
  if (probe == XAER_RMERR && xc_conn_lost(conn)) probe = XAER_RMFAIL;
  switch (probe) {
    case XAER_NOTA:
      return 0;
    // A duplicate ID is still an answer from the DTM facility, so the connection counts as usable
    // and only a warning is logged.
    case XAER_DUPID:
      XALOG(XALOG_WARNING, kCheck, "Unexpected duplicate ID when checking %s for XA usability",
            xacmn_masked(lrm->server_name).c_str());
      return 0;
    case XAER_RMFAIL:
      XALOG(XALOG_ERROR, kCheck,
            "Connection failed after being established. Unable to check %s for XA usability",
            xacmn_masked(lrm->server_name).c_str());
      // Returns at once, as the diagnostic queries would need the same connection.
      return XAER_RMFAIL;
    case XAER_RMERR:
      XALOG(XALOG_ERROR, kCheck, "LRM %s is not usable for XA DTM.",
            xacmn_masked(lrm->lrm_name).c_str());
      break;
    default:
      XALOG(XALOG_ERROR, kCheck, "Unexpected return value %s when checking %s for XA usability",
            xacmn_log_xareturn(probe), xacmn_masked(lrm->server_name).c_str());
      break;
  }

  XALOG(XALOG_NOTE, kCheck, "Connection unusable for DTM, user %s on server %s",
        xacmn_masked(lrm->user_name).c_str(), xacmn_masked(lrm->server_name).c_str());
  XALOG(XALOG_NOTE, kCheck,
        "Connection check return values: ctlib %s, dtm= %d, rpc = %d, status = %d",
        xacmn_log_csreturn(ret), conn->transtat, conn->rpcret, conn->rpcstat);
  // From here the check has failed, and the query only decides which code is returned and which
  // hint is logged.
  CS_INT enabled = -1;
  const int q = xa__dtm_dosql(conn, kConfigQuery, kConfigWhat, CS_INT_TYPE, CS_FMT_UNUSED, &enabled,
                              sizeof enabled);
  if (q == 1 && enabled != 1) {
    XALOG(XALOG_ERROR, kCheck,
          "Server %s is not configured for XA DTM use (sp_configure \"enable DTM\", 1 )",
          xacmn_masked(lrm->server_name).c_str());
    return XAER_RMERR;
  }
  // The configuration query failed as well and option 10 is set, perhaps by the table lookup at
  // the start of this same call.
  if (option_set(conn, XA_LRM_OPT10) && q == -1) {
    XALOG(XALOG_NOTE, kCheck, "Unable to determine configuration for %s (may not be QVS server)",
          xacmn_masked(lrm->server_name).c_str());
    return XAER_RMFAIL;
  }
  // With q 1 and enabled 1, DTM is configured but the probe still failed: XAER_RMERR, as for 0 and
  // 3. The codes 4, 6, -2 and -3, and -1 without option 10, give XAER_RMFAIL.
  return q == 1 || q == 0 || q == 3 ? XAER_RMERR : XAER_RMFAIL;
}

}  // namespace

int xa__dtm_check(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_OS);
  if (traced) XALOG(XALOG_QVS, kCheck, "Enter");
  const int rc = check(conn);
  if (traced) XALOG(XALOG_QVS, kCheck, "%s", xacmn_log_xareturn(rc));
  return rc;
}

void xa__systran_check(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_OS);
  if (traced) XALOG(XALOG_QVS, kSystran, "Enter");
  CS_INT id = -1;
  // Any code but 1 sets both options, a failed send as much as an empty answer. They live in the
  // LRM record rather than the connection, and nothing in this check clears them.
  if (xa__dtm_dosql(conn, kTableQuery, kTableWhat, CS_INT_TYPE, CS_FMT_UNUSED, &id, sizeof id) !=
      1) {
    // Without the table the heuristic query cannot work, and later checks need not ask again.
    conn->xc_lrm->options |= XA_LRM_OPT10 | XA_LRM_OPT11;
  } else {
    XALOG_TRACE(XAT_V, XALOG_MISC, kSystran, "Server %s has systransactions table, ID = %d",
                xacmn_masked(conn->xc_lrm->server_name).c_str(), id);
  }
  if (traced) XALOG(XALOG_QVS, kSystran, "return: Void");
}

// Adds -2 (ct_command failed) and -3 (ct_send failed) to the codes of xa__dtm_1result, which pass
// through unchanged. The description only introduces the log lines.
int xa__dtm_dosql(XA_CONNECTION *conn, const char *sql, const char *description, CS_INT datatype,
                  CS_INT format, CS_VOID *target, CS_INT maxlength) {
  const bool traced = xalog_on(XAT_OS);
  if (traced) XALOG(XALOG_QVS, kDosql, "Enter");
  // Names from the open string may hold a -P inside their value: logged only masked.
  const char *server = conn->xc_lrm->server_name;
  int code;
  CS_RETCODE rc = ct_command(conn->xc_cmd, CS_LANG_CMD, sql, CS_NULLTERM, CS_UNUSED);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kDosql, "%s -- ct_command returned %s for %s", description,
          xacmn_log_csreturn(rc), xacmn_masked(server).c_str());
    code = -2;
  } else if ((rc = ct_send(conn->xc_cmd)) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kDosql, "%s -- ct_send returned %s for %s", description,
          xacmn_log_csreturn(rc), xacmn_masked(server).c_str());
    code = -3;
  } else {
    code = xa__dtm_1result(conn, datatype, format, target, maxlength);
    // Chooses just the log line and its severity: 4 and 6 are warnings because the server did
    // return data, the rest are errors.
    switch (code) {
      case 1:
        break;
      case 0:
        XALOG(XALOG_ERROR, kDosql, "%s -- No results returned from %s, pre 12.0 QVS?", description,
              xacmn_masked(server).c_str());
        break;
      case 3:
        XALOG(XALOG_ERROR, kDosql, "%s -- No rows returned from %s", description,
              xacmn_masked(server).c_str());
        break;
      case 4:
        XALOG(XALOG_WARNING, kDosql, "%s -- Multiple results returned from %s", description,
              xacmn_masked(server).c_str());
        break;
      case 6:
        XALOG(XALOG_WARNING, kDosql, "%s -- Multiple rows returned from %s", description,
              xacmn_masked(server).c_str());
        break;
      default:
        XALOG(XALOG_ERROR, kDosql, "%s -- unexpected result returned from %s", description,
              xacmn_masked(server).c_str());
        break;
    }
  }
  if (traced) XALOG(XALOG_QVS, kDosql, "return: %d", code);
  return code;
}

int xa__dtm_1result(XA_CONNECTION *conn, CS_INT datatype, CS_INT format, CS_VOID *target,
                    CS_INT maxlength) {
  const bool traced = xalog_on(XAT_V);
  if (traced) XALOG(XALOG_MISC, k1Result, "Enter");
  const int code = one_result(conn, datatype, format, target, maxlength);
  if (traced) XALOG(XALOG_MISC, k1Result, "return: %d", code);
  return code;
}
