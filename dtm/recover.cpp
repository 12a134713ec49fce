/*
 * recover.cpp: the recovery scan over "sp_transactions".
 *
 * NOTES
 * The procedure lists the in-doubt branches of every LRM on the server; the LRM name at the
 * end of each xactname tells whose it is. The scan keeps the procedure's rows pending on the
 * recovery command between xa_recover calls, so one call reads exactly as many rows as it
 * hands out (plus those of other LRMs it skips).
 */
#include "dtm/recover.h"

#include <cinttypes>
#include <cstring>
#include <source_location>

#include "config/lrminfo.h"
#include "conn/fetch.h"
#include "dtm/xid.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kRecover = "xa__dtm_recover";
constexpr const char *kStart = "xa_dtm_start_scan";
constexpr const char *kScan = "xa_dtm_recov_scan";
constexpr const char *kTerminate = "xa_dtm_terminate_scan";

constexpr const char *kProc = "sp_transactions";
constexpr const char *kQueryType = "xa_recover";
constexpr CS_INT kNameBuffer = 256;

constexpr uint32_t kStartScan = static_cast<uint32_t>(TMSTARTRSCAN);
constexpr uint32_t kEndScan = static_cast<uint32_t>(TMENDRSCAN);

CS_RETCODE start_scan(XA_CONNECTION *conn) {
  CS_RETCODE rc = ct_cmd_alloc(conn->xc_conn, &conn->xc_reccmd);
  if (rc != CS_SUCCEED) {
    conn->xc_reccmd = nullptr;
    XALOG(XALOG_ERROR, kStart, "Unable to allocate command for recovery (%s)",
          xacmn_csreturn_name(rc));
    return rc;
  }
  XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kStart, "recovery command %s %s", kProc, kQueryType);
  CS_COMMAND *cmd = conn->xc_reccmd;
  rc = ct_command(cmd, CS_RPC_CMD, kProc, CS_NULLTERM, CS_NO_RECOMPILE);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kStart, "Unable to declare recovery rpc (%s)", xacmn_csreturn_name(rc));
    return rc;
  }
  CS_DATAFMT fmt = {};
  std::strcpy(fmt.name, "@query_type");
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_CHAR_TYPE;
  fmt.maxlength = 255;
  fmt.status = CS_INPUTVALUE;
  rc = ct__param(cmd, &fmt, kQueryType, static_cast<CS_INT>(std::strlen(kQueryType)), 0);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kStart, "Unable to set state param (%s)", xacmn_csreturn_name(rc));
    return rc;
  }
  rc = ct_send(cmd);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kStart, "Unable to send recovery command (%s)", xacmn_csreturn_name(rc));
  }
  return rc;
}

CS_RETCODE recov_scan(XA_CONNECTION *conn) {
  CS_COMMAND *cmd = conn->xc_reccmd;
  CS_INT type = 0;
  for (;;) {
    xa_serial_release();
    const CS_RETCODE rc = ct_results(cmd, &type);
    xa_serial_take();
    if (rc != CS_SUCCEED) {
      if (rc == CS_FAIL) {
        XALOG(XALOG_ERROR, kScan, "ct_results retcode (%s) , result type %d",
              xacmn_csreturn_name(rc), type);
      } else if (rc != CS_END_RESULTS) {
        XALOG(XALOG_ERROR, kScan, "ct_results (%s), result type %d", xacmn_csreturn_name(rc), type);
      }
      return rc;
    }
    switch (type) {
      case CS_ROW_RESULT:
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kScan, "ct_results loop retcode (%s) , result type %d",
                    xacmn_csreturn_name(rc), type);
        return CS_SUCCEED;
      case CS_PARAM_RESULT:
      case CS_STATUS_RESULT:
      case CS_MSG_RESULT:
      case CS_CMD_DONE:
      case CS_CMD_SUCCEED:
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kScan, "ct_results: result type %d\n No rows returned.",
                    type);
        break;
      case CS_CMD_FAIL:
        XALOG(XALOG_ERROR, kScan, "CS_CMD_FAIL result type %d", type);
        break;
      default:
        XALOG(XALOG_ERROR, kScan, "Unexpected result type %d", type);
        return CS_FAIL;
    }
  }
}

CS_RETCODE terminate_scan(XA_CONNECTION *conn) {
  CS_COMMAND *cmd = conn->xc_reccmd;
  if (cmd == nullptr) return CS_END_RESULTS;
  bool seen = false;
  int32_t status = 0;
  CS_INT type = 0;
  CS_RETCODE rc;
  for (;;) {
    xa_serial_release();
    rc = ct_results(cmd, &type);
    xa_serial_take();
    if (rc != CS_SUCCEED) break;
    switch (type) {
      case CS_ROW_RESULT:
        XALOG(XALOG_WARNING, kTerminate, "CS_ROW_RESULT");
        break;
      case CS_STATUS_RESULT: {
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kTerminate, "ct_results loop CS_STATUS_RESULT");
        if (seen) XALOG(XALOG_MESSAGE, kTerminate, "duplicate status");
        XA_RESULTS res = {};
        res.rows_wanted = 2;
        if (xa__conn_fetch_data(cmd, &res) == CS_END_DATA && res.rows_read >= 1 &&
            res.datafmt[0].datatype == CS_INT_TYPE) {
          std::memcpy(&status, res.data[0], sizeof status);
          XALOG_TRACE(XAT_MISC, XALOG_MISC, kTerminate, "%s = %d", "CS_STATUS_RESULT", status);
        } else {
          status = -1;
          XALOG(XALOG_WARNING, kTerminate, "Failure obtaining CS_STATUS_RESULT");
        }
        seen = true;
        xa__conn_free_results(&res);
        break;
      }
      case CS_PARAM_RESULT:
      case CS_MSG_RESULT:
      case CS_CMD_DONE:
      case CS_CMD_SUCCEED:
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kTerminate, "ct_results loop result type %d", type);
        break;
      case CS_CMD_FAIL:
        XALOG(XALOG_WARNING, kTerminate, "CS_CMD_FAIL");
        break;
      default:
        XALOG(XALOG_ERROR, kTerminate, "Unexpected result type %d", type);
        break;
    }
    ct_cancel(nullptr, cmd, CS_CANCEL_CURRENT);
  }
  if (rc != CS_END_RESULTS && !seen) status = -2;

  const CS_RETCODE cancel = ct_cancel(nullptr, cmd, CS_CANCEL_ALL);
  if (cancel != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kTerminate, "ct_cancel failed %s", xacmn_csreturn_name(cancel));
  }
  const CS_RETCODE drop = ct_cmd_drop(cmd);
  if (drop != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kTerminate, "Unable to free command %s\n", xacmn_csreturn_name(drop));
  }
  conn->xc_reccmd = nullptr;

  if (seen) {
    if (status == 0) return CS_END_RESULTS;
    if (status < 0) {
      XALOG(XALOG_WARNING, kTerminate, "Unable to determine if all XIDs could be returned");
      return CS_FAIL;
    }
    XALOG(XALOG_WARNING, kTerminate,
          "some XIDs could not be returned (databsee still being recovered)");
    return CS_SUCCEED;
  }
  if (status == 0) {
    XALOG(XALOG_WARNING, kTerminate, "No status result to confirm all XIDs were returned");
    return CS_FAIL;
  }
  XALOG(XALOG_WARNING, kTerminate, "Unable to determine if all XIDs could be returned");
  return CS_CANCELED;
}

// Reads rows into xids until count are stored or the rows end; *last gets the last read's
// code (CS_SUCCEED when the batch filled up).
long read_batch(XA_CONNECTION *conn, XID *xids, long count, CS_RETCODE *last) {
  long n = 0;
  const char *own_lrm = conn->xc_lrm->lrm_name;
  while (n < count) {
    char name[kNameBuffer + 1];
    *last = xa__conn_fetch_1c1r(conn->xc_reccmd, CS_CHAR_TYPE, CS_FMT_PADNULL, name, kNameBuffer);
    if (*last != CS_SUCCEED) break;
    name[kNameBuffer] = '\0';
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kRecover, "encoded xid: %s", name);
    XA_XACTNAME_PARTS parts;
    const bool split = xa__dtm_split_xactname(name, &parts);
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kRecover, "formatID %" PRIx32 " , gtridbuf  %s , bqualbuf %s",
                parts.format_id, parts.gtrid, parts.bqual);
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kRecover, "LRM name %s , xa_conn lrm %s", parts.lrm_name,
                own_lrm);
    if (!split || std::strcmp(parts.lrm_name, own_lrm) != 0) continue;  // not ours
    if (!xa__dtm_xid_from_parts(parts, &xids[n])) continue;
    ++n;
  }
  return n;
}

int recover(XA_CONNECTION *conn, XID *xids, long count, long flags) {
  const uint32_t f = static_cast<uint32_t>(flags);
  if ((f & kStartScan) != 0) {
    if (conn->xc_reccmd != nullptr) xa_dtm_terminate_scan(conn);
    if (xa_dtm_start_scan(conn) != CS_SUCCEED) {
      xa_dtm_terminate_scan(conn);
      return XAER_RMERR;
    }
    const CS_RETCODE rc = xa_dtm_recov_scan(conn);
    if (rc == CS_END_RESULTS) {
      xa_dtm_terminate_scan(conn);
      return 0;
    }
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_ERROR, kRecover, "Unexpected start scan result %d", rc);
      xa_dtm_terminate_scan(conn);
      return XAER_RMFAIL;
    }
  }
  if (conn->xc_reccmd == nullptr) {
    XALOG(XALOG_ERROR, kRecover, "No recovery command established");
    return XAER_PROTO;
  }
  CS_RETCODE last = CS_SUCCEED;
  const long n = read_batch(conn, xids, count, &last);
  if (last != CS_SUCCEED && last != CS_END_DATA) {
    xa_dtm_terminate_scan(conn);
    return XAER_RMERR;
  }
  if ((f & kEndScan) != 0 || n < count) {
    XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kRecover,
                "TMENDSCAN or receive count %ld not requested count %ld", n, count);
    const CS_RETCODE rc = xa_dtm_terminate_scan(conn);
    if (rc != CS_END_RESULTS) {
      XALOG(XALOG_ERROR, kRecover, "scan termination failed (%s)", xacmn_csreturn_name(rc));
      return XAER_RMERR;
    }
  }
  return static_cast<int>(n);
}

// Entry and result trace of an operation, under the line of the operation that calls it.
template <typename Op>
auto traced(const char *fn, uint32_t bit, int category, Op op,
            std::source_location where = std::source_location::current()) {
  const bool on = xalog_on(bit);
  const int line = static_cast<int>(where.line());
  if (on) xalog_fmt(fn, line, category, "Enter");
  const auto rc = op();
  if (on) {
    if (category == XALOG_QVS) {
      xalog_fmt(fn, line, category, "%s", xacmn_log_xareturn(rc));
    } else {
      xalog_fmt(fn, line, category, "%s", xacmn_log_csreturn(rc));
    }
  }
  return rc;
}

}  // namespace

int xa__dtm_recover(XA_CONNECTION *conn, XID *xids, long count, long flags) {
  return traced(kRecover, XAT_OS, XALOG_QVS, [&] { return recover(conn, xids, count, flags); });
}

CS_RETCODE xa_dtm_start_scan(XA_CONNECTION *conn) {
  return traced(kStart, XAT_MISC, XALOG_MISC, [&] { return start_scan(conn); });
}

CS_RETCODE xa_dtm_recov_scan(XA_CONNECTION *conn) {
  return traced(kScan, XAT_MISC, XALOG_MISC, [&] { return recov_scan(conn); });
}

CS_RETCODE xa_dtm_terminate_scan(XA_CONNECTION *conn) {
  return traced(kTerminate, XAT_MISC, XALOG_MISC, [&] { return terminate_scan(conn); });
}
