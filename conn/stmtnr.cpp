/*
 * stmtnr.cpp: ZorXA_GetStatementNr, the statement numbers an MTS application draws from the
 * connection associated with its branch: the one its own thread's xa_start associated, else,
 * since a branch may move to another thread, the rmid's one associated connection.
 *
 * The application calls it outside any XA verb, so it takes the serialization mutex itself
 * for the lookup and the counter update.
 */
#include <cstdint>

#include "conn/lookup.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"
#include "zorxa/zorxa.h"

namespace {

constexpr const char *kStmtNr = "ZorXA_GetStatementNr";

// A number (1 or more) or an XA error code.
int next_number(int rmid) {
  const bool serialized = xa_serial_take() == CS_SUCCEED;
  XA_CONNECTION *conn = nullptr;
  int ret = XAER_PROTO;
  // Under MTS every thread shares the rmid's list, and another thread's branch has a counter
  // of its own: with several associated, only this thread's own is this thread's to count on.
  int32_t r = xc_get(rmid, nullptr, &conn, XC_GET_ASSOC | XC_GET_OWN);
  if (r != XCRET_ASSOC) r = xc_get(rmid, nullptr, &conn, XC_GET_ASSOC | XC_GET_ONLY);
  if (r == XCRET_ASSOC) {
    ret = XAER_INVAL;
    if (xa_active_adapter->tm_type == XA_TM_MTS && conn->xc_stmtnr != nullptr) {
      ret = *conn->xc_stmtnr;
      *conn->xc_stmtnr = ret + 1;
    }
    xc_release(conn);
  }
  if (serialized) xa_serial_release();
  return ret;
}

}  // namespace

extern "C" ZORXA_EXPORT int ZorXA_GetStatementNr(int rmid) {
  const bool traced = xalog_on(XAT_XA);
  if (traced) XALOG(XALOG_XA, kStmtNr, "Enter");
  const int ret = next_number(rmid);
  if (traced) {
    if (ret > 0) {
      XALOG(XALOG_XA, kStmtNr, "%s", xacmn_log_value(static_cast<uintptr_t>(ret)));
    } else {
      XALOG(XALOG_XA, kStmtNr, "%s", xacmn_log_xareturn(ret));
    }
  }
  return ret;
}
