/*
 * close.cpp: xc_close and xc_reopen_conn.
 *
 * NOTES
 * xc_close chooses its steps from the connection status it reads:
 *
 *   status & 3   cancel   drop commands   close
 *   1            yes      yes             normal (forced when the normal one fails)
 *   3 (dead)     no       yes             forced
 *   0, 2         no       yes             none
 *   unreadable   no       no              none      (only the connection is dropped)
 *
 * The serialization mutex is given up from after the withdrawal of the publication until
 * the record is updated at the end, so that other TM threads run while this one waits for
 * the network. Meanwhile the record is touched only through its own handles, never its
 * list.
 *
 * A client connection that could not be dropped (its close failed, or its status could not
 * be read) still holds one of the client context's connection slots. It is kept aside and
 * closed by force and dropped again before the next connect, so that failed closes cannot
 * use the slots up.
 */
#include <vector>

#include "config/lrminfo.h"
#include "conn/adapter_ops.h"
#include "conn/callbacks.h"
#include "conn/connect.h"
#include "conn/lookup.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kClose = "xc_close";
constexpr const char *kReopen = "xc_reopen_conn";

constexpr CS_INT kStatusMask = CS_CONSTAT_CONNECTED | CS_CONSTAT_DEAD;

enum class Closing { kNormal, kForced, kNone };

// Client connections whose drop failed. Guarded by the serialization mutex.
std::vector<CS_CONNECTION *> &undropped() {
  static std::vector<CS_CONNECTION *> list;
  return list;
}

bool read_status(CS_CONNECTION *handle, CS_INT *status) {
  const CS_RETCODE rc = ct_con_props(handle, CS_GET, CS_CON_STATUS, status, CS_UNUSED, nullptr);
  if (rc == CS_SUCCEED) return true;
  XALOG(XALOG_ERROR, kClose, "unable to get connection status, %x", static_cast<unsigned>(rc));
  return false;
}

void drop_commands(XA_CONNECTION *conn) {
  CS_RETCODE rc;
  if (conn->xc_reccmd != nullptr) {
    rc = ct_cmd_drop(conn->xc_reccmd);
    if (rc != CS_SUCCEED) {
      XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kClose, "unable to drop recovery command, %x",
                  static_cast<unsigned>(rc));
    }
    conn->xc_reccmd = nullptr;
  }
  if (conn->xc_cmd == nullptr) {
    XALOG(XALOG_ERROR, kClose, "xc_cmd NULL, no command to drop");
    return;
  }
  rc = ct_cmd_drop(conn->xc_cmd);
  if (rc != CS_SUCCEED) {
    XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kClose, "unable to drop command, %x",
                static_cast<unsigned>(rc));
  }
  conn->xc_cmd = nullptr;
}

// Closes and drops the client connection; false when it could not be dropped.
bool close_client(XA_CONNECTION *conn) {
  CS_CONNECTION *handle = conn->xc_conn;
  CS_INT status = 0;
  bool readable = read_status(handle, &status);
  if (readable && (status & kStatusMask) == CS_CONSTAT_CONNECTED) {
    const CS_RETCODE rc = ct_cancel(handle, nullptr, CS_CANCEL_ALL);
    if (rc != CS_SUCCEED) {
      XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kClose, "unable to cancel results (CS_CANCEL_ALL), %x",
                  static_cast<unsigned>(rc));
    }
    readable = read_status(handle, &status);
  }

  Closing closing = Closing::kNone;
  if (readable) {
    drop_commands(conn);
    switch (status & kStatusMask) {
      case CS_CONSTAT_CONNECTED:
        closing = Closing::kNormal;
        break;
      case CS_CONSTAT_CONNECTED | CS_CONSTAT_DEAD:
        closing = Closing::kForced;
        break;
      default:
        break;
    }
  }

  (void)xc_adapter_conn_free(conn);

  CS_RETCODE rc;
  if (closing == Closing::kNormal) {
    rc = ct_close(handle, CS_UNUSED);
    if (rc != CS_SUCCEED) {
      XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kClose, "close failure (NORMAL), %x",
                  static_cast<unsigned>(rc));
      closing = Closing::kForced;
    }
  }
  if (closing == Closing::kForced) {
    rc = ct_close(handle, CS_FORCE_CLOSE);
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_ERROR, kClose, "unable to close (FORCED), %x", static_cast<unsigned>(rc));
    }
  }
  rc = ct_con_drop(handle);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kClose, "unable to drop connection, %x", static_cast<unsigned>(rc));
    return false;
  }
  return true;
}

int close_record(XA_CONNECTION *conn) {
  if (conn->xc_conn == nullptr) {
    XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kClose, "connection already closed");
    return XA_OK;
  }
  (void)xc_adapter_unpublish(conn);
  const bool released = xa_serial_release() == CS_SUCCEED;
  const bool dropped = close_client(conn);
  if (released) xa_serial_take();
  if (!dropped) undropped().push_back(conn->xc_conn);
  conn->xc_conn = nullptr;
  conn->xc_state = XC_CLOSED;
  _zorxadummy_release_mutex(conn->xc_mutex);
  return XA_OK;
}

int reopen(XA_CONNECTION *conn, XA_CONNECTION **out) {
  conn->xc_state = XC_CLOSING;
  const CS_CLIENTMSG_FUNC client = conn->xc_climsg_cb;
  const CS_SERVERMSG_FUNC server = conn->xc_srvmsg_cb;

  (void)xc_adapter_unpublish(conn);
  (void)ct_cancel(conn->xc_conn, nullptr, CS_CANCEL_PENDING);
  (void)xc_close(conn);

  // The connect gives up the serialization mutex in its readiness check; the record keeps
  // a working state meanwhile, so no other thread's lookup takes or frees it.
  conn->xc_state = XC_CLOSING;
  const int rc = xc_connect(conn);
  if (rc != XA_OK) {
    // Gone for the verb: closed and no longer held, so the next lookup frees it.
    conn->xc_state = XC_CLOSED;
    const bool closed_under = xc_release(conn);
    return closed_under ? XAER_RMFAIL : rc;
  }

  // The new connection keeps the library's callbacks; what the old one had saved is what a
  // later deinstall must give back.
  (void)xc_install_callbacks(conn);
  conn->xc_climsg_cb = client;
  conn->xc_srvmsg_cb = server;
  conn->xc_state = XC_RESERVED;
  *out = conn;
  return XA_OK;
}

}  // namespace

void xc_drop_undropped() {
  std::vector<CS_CONNECTION *> &list = undropped();
  for (size_t i = 0; i < list.size();) {
    CS_CONNECTION *handle = list[i];
    CS_INT status = 0;
    if (ct_con_props(handle, CS_GET, CS_CON_STATUS, &status, CS_UNUSED, nullptr) == CS_SUCCEED &&
        (status & CS_CONSTAT_CONNECTED) != 0) {
      (void)ct_close(handle, CS_FORCE_CLOSE);
    }
    if (ct_con_drop(handle) == CS_SUCCEED) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

int xc_close(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kClose, "Enter");
  const int ret = close_record(conn);
  if (traced) XALOG(XALOG_CONN, kClose, "%s", xacmn_log_xareturn(ret));
  return ret;
}

int xc_reopen_conn(int32_t, XA_CONNECTION *conn, XA_CONNECTION **out) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kReopen, "Enter");
  *out = nullptr;
  const int ret = reopen(conn, out);
  if (traced) XALOG(XALOG_CONN, kReopen, "%s", xacmn_log_xareturn(ret));
  return ret;
}
