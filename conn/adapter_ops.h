/*
 * adapter_ops.h: the active adapter's per-connection operations as the connection manager
 * calls them. A slot the active table lacks (the placeholder before the first open) does
 * nothing and succeeds, so the connection code never calls through a null slot.
 */
#ifndef ZORXA_CONN_ADAPTER_OPS_H
#define ZORXA_CONN_ADAPTER_OPS_H

#include "conn/connection.h"
#include "tm/adapter.h"

inline int xc_adapter_conn_init(XA_CONNECTION *conn) {
  const XA_TM_ADAPTER *a = xa_active_adapter;
  return a->xa_conn_init != nullptr ? a->xa_conn_init(conn) : 1;
}

inline int xc_adapter_conn_free(XA_CONNECTION *conn) {
  const XA_TM_ADAPTER *a = xa_active_adapter;
  return a->xa_conn_free != nullptr ? a->xa_conn_free(conn) : 1;
}

inline CS_RETCODE xc_adapter_unpublish(XA_CONNECTION *conn) {
  const XA_TM_ADAPTER *a = xa_active_adapter;
  return a->cs_obj_clear != nullptr ? a->cs_obj_clear(conn) : CS_SUCCEED;
}

#endif
