// lost.cpp: the dead mark of a connection, read from the client library.
#include "conn/lost.h"

bool xc_conn_lost(const XA_CONNECTION *conn) {
  if (conn == nullptr || conn->xc_conn == nullptr) return false;
  CS_INT status = 0;
  return ct_con_props(conn->xc_conn, CS_GET, CS_CON_STATUS, &status, CS_UNUSED, nullptr) ==
             CS_SUCCEED &&
         (status & CS_CONSTAT_DEAD) != 0;
}
