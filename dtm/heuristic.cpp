/*
 * heuristic.cpp: the state of a branch as the server's transaction table records it.
 *
 * NOTES
 * The branch name goes into the query as a quoted literal. Its encoded parts cannot hold a
 * quote, but the LRM name comes from the open string, so quotes in it are doubled: the name
 * is always read as one literal and never changes what the query does.
 */
#include "dtm/heuristic.h"

#include <cstddef>
#include <cstring>

#include "config/lrminfo.h"
#include "conn/fetch.h"
#include "dtm/xid.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kFn = "xa_dtm_check_heur";
constexpr char kHead[] = "select state from master..systransactions where xactname = \"";
constexpr char kTail[] = "\" ";
// Every character of the name doubled at worst.
constexpr size_t kQuerySize = sizeof kHead + 2 * XA_XACTNAME_SIZE + sizeof kTail;

void build_query(const char *name, char *out) {
  char *p = out;
  std::memcpy(p, kHead, sizeof kHead - 1);
  p += sizeof kHead - 1;
  for (const char *s = name; *s != '\0'; ++s) {
    if (*s == '"') *p++ = '"';
    *p++ = *s;
  }
  std::memcpy(p, kTail, sizeof kTail);  // with the terminator
}

int state_to_xa(int32_t state) {
  switch (state) {
    case XA_DTM_STATE_HEURCOM:
      return XA_HEURCOM;
    case XA_DTM_STATE_HEURRB:
      return XA_HEURRB;
    default:
      return XAER_PROTO;
  }
}

int check_heur(XA_CONNECTION *conn, const XID *xid) {
  XA_LRMINFO *lrm = conn->xc_lrm;
  if ((lrm->options & XA_LRM_OPT11) != 0) return XAER_INVAL;

  char name[XA_XACTNAME_SIZE];
  xa__dtm_encode_xid(xid, lrm->lrm_name, name);
  char sql[kQuerySize];
  build_query(name, sql);

  CS_COMMAND *cmd = conn->xc_cmd;
  if (ct_command(cmd, CS_LANG_CMD, sql, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kFn, "xa_dtm_check_heur: ct_command failed");
    return XAER_RMFAIL;
  }
  if (ct_send(cmd) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kFn, "xa_dtm_check_heur: ct_send failed");
    return XAER_RMFAIL;
  }

  CS_INT state = 0;
  CS_INT type = 0;
  for (;;) {
    xa_serial_release();
    const CS_RETCODE rc = ct_results(cmd, &type);
    xa_serial_take();
    if (rc != CS_SUCCEED) {
      // The results are over (or gone) without a row result: nothing is recorded.
      return rc == CS_END_RESULTS ? XAER_NOTA : XAER_RMFAIL;
    }
    if (type == CS_CMD_DONE || type == CS_CMD_SUCCEED) continue;
    if (type != CS_ROW_RESULT) {
      XALOG(XALOG_ERROR, kFn, "xa_dtm_check_heur: unexpected result type %d", type);
      xa__conn_drain_results(cmd);
      return XAER_RMFAIL;
    }
    CS_RETCODE f = xa__conn_fetch_1c1r(cmd, CS_INT_TYPE, CS_FMT_UNUSED, &state, sizeof state);
    if (f != CS_SUCCEED) {
      xa__conn_drain_results(cmd);
      if (f == CS_END_DATA) return XAER_NOTA;
      XALOG(XALOG_ERROR, kFn, "xa_dtm_check_heur: fetch failed %s", xacmn_csreturn_name(f));
      return XAER_RMERR;
    }
    CS_INT extra = 0;
    f = xa__conn_fetch_1c1r(cmd, CS_INT_TYPE, CS_FMT_UNUSED, &extra, sizeof extra);
    if (f != CS_END_DATA) {
      XALOG(XALOG_ERROR, kFn, "xa_dtm_check_heur: improper end data %s", xacmn_csreturn_name(f));
      xa__conn_drain_results(cmd);
      return XAER_RMERR;
    }
    break;
  }
  xa__conn_drain_results(cmd);
  return state_to_xa(state);
}

}  // namespace

int xa_dtm_check_heur(XA_CONNECTION *conn, const XID *xid) {
  const bool traced = xalog_on(XAT_OS);
  if (traced) XALOG(XALOG_QVS, kFn, "Enter");
  const int rc = check_heur(conn, xid);
  if (traced) XALOG(XALOG_QVS, kFn, "%s", xacmn_log_xareturn(rc));
  return rc;
}
