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
#include <string_view>

#include "config/lrminfo.h"
#include "config/open_string.h"
#include "conn/fetch.h"
#include "conn/lost.h"
#include "dtm/xid.h"
#include "log/caller_line.h"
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

// The one 4-byte integer of the current status or parameter result; false when it could not
// be read. *rpcerror: it was the parameter that says the procedure could not run.
bool read_int(CS_COMMAND *cmd, int32_t *value, bool *rpcerror) {
  XA_RESULTS res;
  res.rows_wanted = 2;
  const bool ok = xa__conn_fetch_data(cmd, &res) == CS_END_DATA && res.rows_read >= 1 &&
                  res.numcols >= 1 && res.datafmt[0].datatype == CS_INT_TYPE;
  if (ok) std::memcpy(value, res.data[0], sizeof *value);
  if (rpcerror != nullptr) {
    *rpcerror = ok && std::string_view(res.datafmt[0].name,
                                       strnlen(res.datafmt[0].name, CS_MAX_NAME)) == "@$rpcerror";
  }
  xa__conn_free_results(&res);
  return ok;
}

void warn_status(const char *fn, int32_t status) {
  if (status < 0) {
    XALOG(XALOG_WARNING, fn, "Unable to determine if all XIDs could be returned");
  } else if (status > 0) {
    XALOG(XALOG_WARNING, fn, "some XIDs could not be returned (databsee still being recovered)");
  }
}

// Before the rows, the procedure may already have said that the list is not to be trusted:
// a status other than 0, an RPC error or a failed command. *refused then, and the scan fails
// even when rows follow.
CS_RETCODE recov_scan(XA_CONNECTION *conn, bool *refused) {
  CS_COMMAND *cmd = conn->xc_reccmd;
  CS_INT type = 0;
  bool status_seen = false;
  *refused = false;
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
      } else if (!status_seen && !*refused) {
        XALOG(XALOG_WARNING, kScan, "No status result to confirm all XIDs were returned");
        *refused = true;
      }
      return rc == CS_END_RESULTS && *refused ? CS_FAIL : rc;
    }
    switch (type) {
      case CS_ROW_RESULT:
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kScan, "ct_results loop retcode (%s) , result type %d",
                    xacmn_csreturn_name(rc), type);
        return *refused ? CS_FAIL : CS_SUCCEED;
      case CS_PARAM_RESULT:
      case CS_STATUS_RESULT: {
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kScan, "ct_results: result type %d\n No rows returned.",
                    type);
        int32_t value = -1;
        bool rpcerror = false;
        const bool read = read_int(cmd, &value, &rpcerror);
        if (type == CS_STATUS_RESULT) {
          if (!read) XALOG(XALOG_WARNING, kScan, "Failure obtaining CS_STATUS_RESULT");
          status_seen = true;
          warn_status(kScan, value);
          if (value != 0) *refused = true;
        } else if (rpcerror) {
          XALOG(XALOG_ERROR, kScan, "%s could not run (@$rpcerror %d)", kProc, value);
          *refused = true;
        }
        break;
      }
      case CS_MSG_RESULT:
      case CS_CMD_DONE:
      case CS_CMD_SUCCEED:
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kScan, "ct_results: result type %d\n No rows returned.",
                    type);
        break;
      case CS_CMD_FAIL:
        XALOG(XALOG_ERROR, kScan, "CS_CMD_FAIL result type %d", type);
        *refused = true;
        break;
      default:
        XALOG(XALOG_ERROR, kScan, "Unexpected result type %d", type);
        return CS_FAIL;
    }
  }
}

// Frees the recovery command with whatever it still has pending.
void drop_scan(XA_CONNECTION *conn) {
  CS_COMMAND *cmd = conn->xc_reccmd;
  const CS_RETCODE cancel = ct_cancel(nullptr, cmd, CS_CANCEL_ALL);
  if (cancel != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kTerminate, "ct_cancel failed %s", xacmn_csreturn_name(cancel));
  }
  const CS_RETCODE drop = ct_cmd_drop(cmd);
  if (drop != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kTerminate, "Unable to free command %s\n", xacmn_csreturn_name(drop));
  }
  conn->xc_reccmd = nullptr;
}

CS_RETCODE terminate_scan(XA_CONNECTION *conn) {
  CS_COMMAND *cmd = conn->xc_reccmd;
  if (cmd == nullptr) return CS_END_RESULTS;
  bool seen = false;
  bool failed = false;  // a failed command or an RPC error: the list is not to be trusted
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
        if (read_int(cmd, &status, nullptr)) {
          XALOG_TRACE(XAT_MISC, XALOG_MISC, kTerminate, "%s = %d", "CS_STATUS_RESULT", status);
        } else {
          status = -1;
          XALOG(XALOG_WARNING, kTerminate, "Failure obtaining CS_STATUS_RESULT");
        }
        seen = true;
        break;
      }
      case CS_PARAM_RESULT: {
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kTerminate, "ct_results loop result type %d", type);
        int32_t value = 0;
        bool rpcerror = false;
        if (read_int(cmd, &value, &rpcerror) && rpcerror) {
          XALOG(XALOG_ERROR, kTerminate, "%s could not run (@$rpcerror %d)", kProc, value);
          failed = true;
        }
        break;
      }
      case CS_MSG_RESULT:
      case CS_CMD_DONE:
      case CS_CMD_SUCCEED:
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kTerminate, "ct_results loop result type %d", type);
        break;
      case CS_CMD_FAIL:
        XALOG(XALOG_WARNING, kTerminate, "CS_CMD_FAIL");
        failed = true;
        break;
      default:
        XALOG(XALOG_ERROR, kTerminate, "Unexpected result type %d", type);
        break;
    }
    ct_cancel(nullptr, cmd, CS_CANCEL_CURRENT);
  }
  if (rc != CS_END_RESULTS && !seen) status = -2;
  drop_scan(conn);

  if (seen) {
    warn_status(kTerminate, status);
    if (status < 0) return CS_FAIL;
    if (status > 0) return CS_SUCCEED;
    return failed ? CS_FAIL : CS_END_RESULTS;
  }
  if (status == 0) {
    XALOG(XALOG_WARNING, kTerminate, "No status result to confirm all XIDs were returned");
    return CS_FAIL;
  }
  XALOG(XALOG_WARNING, kTerminate, "Unable to determine if all XIDs could be returned");
  return CS_CANCELED;
}

// True when name ends with "_:" and the LRM name: a branch name of that LRM, even one whose
// other fields do not split.
bool ends_with_lrm(std::string_view name, std::string_view lrm) {
  return name.size() >= lrm.size() + 2 && name.ends_with(lrm) &&
         name.substr(name.size() - lrm.size() - 2, 2) == "_:";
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
    // The name ends with an LRM name, a text of some open string.
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kRecover, "encoded xid: %s", xacmn_masked(name).c_str());
    XA_XACTNAME_PARTS parts;
    const bool split = xa__dtm_split_xactname(name, &parts);
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kRecover, "formatID %" PRIx32 " , gtridbuf  %s , bqualbuf %s",
                parts.format_id, parts.gtrid, parts.bqual);
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kRecover, "LRM name %s , xa_conn lrm %s",
                xacmn_masked(parts.lrm_name).c_str(), xacmn_masked(own_lrm).c_str());
    if (!split ? !ends_with_lrm(name, own_lrm) : std::strcmp(parts.lrm_name, own_lrm) != 0) {
      continue;  // another LRM's, or not a branch name at all
    }
    if (!split || !xa__dtm_xid_from_parts(parts, &xids[n])) {
      XALOG(XALOG_WARNING, kRecover, "Skipped in-doubt branch %s: its name does not decode",
            xacmn_masked(name).c_str());
      continue;
    }
    if (xids[n].formatID == NULLXID) {
      // The readiness check's probe: no TM's branch, and a null XID would tell the TM nothing.
      XALOG(XALOG_WARNING, kRecover, "Skipped in-doubt branch %s: it names the null XID",
            xacmn_masked(name).c_str());
      continue;
    }
    ++n;
  }
  return n;
}

// The code of a scan that failed: the server's list cannot be trusted (XAER_RMERR), or the
// server cannot be reached (XAER_RMFAIL).
int scan_failure(const XA_CONNECTION *conn) {
  return xc_conn_lost(conn) ? XAER_RMFAIL : XAER_RMERR;
}

int recover(XA_CONNECTION *conn, XID *xids, long count, long flags) {
  const uint32_t f = static_cast<uint32_t>(flags);
  if ((f & kStartScan) != 0) {
    if (conn->xc_reccmd != nullptr) xa_dtm_terminate_scan(conn);
    if (xa_dtm_start_scan(conn) != CS_SUCCEED) {
      xa_dtm_terminate_scan(conn);
      return scan_failure(conn);
    }
    bool refused = false;
    const CS_RETCODE rc = xa_dtm_recov_scan(conn, &refused);
    if (rc == CS_END_RESULTS) {
      drop_scan(conn);  // nothing is pending: the status has been read and was 0
      return 0;
    }
    if (refused) {
      drop_scan(conn);
      XALOG(XALOG_ERROR, kRecover, "recovery scan refused by %s", kProc);
      return scan_failure(conn);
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
    return scan_failure(conn);
  }
  if ((f & kEndScan) != 0 || n < count) {
    XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kRecover,
                "TMENDSCAN or receive count %ld not requested count %ld", n, count);
    const CS_RETCODE rc = xa_dtm_terminate_scan(conn);
    if (rc != CS_END_RESULTS) {
      XALOG(XALOG_ERROR, kRecover, "scan termination failed (%s)", xacmn_csreturn_name(rc));
      return scan_failure(conn);
    }
  }
  return static_cast<int>(n);
}

// Entry and result trace of an operation, under the line of the operation that calls it.
template <typename Op>
auto traced(const char *fn, uint32_t bit, int category, Op op,
            XaCallerLine where = XaCallerLine::current()) {
  const bool on = xalog_on(bit);
  const int line = where.line();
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

CS_RETCODE xa_dtm_recov_scan(XA_CONNECTION *conn, bool *refused) {
  return traced(kScan, XAT_MISC, XALOG_MISC, [&] { return recov_scan(conn, refused); });
}

CS_RETCODE xa_dtm_terminate_scan(XA_CONNECTION *conn) {
  return traced(kTerminate, XAT_MISC, XALOG_MISC, [&] { return terminate_scan(conn); });
}
