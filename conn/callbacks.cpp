/*
 * callbacks.cpp: installing and removing the library's message callbacks, and the
 * callbacks themselves.
 *
 * NOTES
 * Inline handling shows in ct_callback CS_GET as the client library's own handler
 * functions. To tell "the connection had inline handling" from "the application had its
 * own callbacks", the first install switches a connection to inline handling once and reads
 * those handlers back (xc_setup_ctdiagcb). The install has saved the connection's callbacks
 * before that, so nothing of the application's is lost.
 */
#include "conn/callbacks.h"

#include <cstring>

#include "log/codenames.h"
#include "log/xalog.h"

CS_CLIENTMSG_FUNC xc_diag_climsg_cb = nullptr;
CS_SERVERMSG_FUNC xc_diag_srvmsg_cb = nullptr;

namespace {

constexpr const char *kInstall = "xc_install_callbacks";
constexpr const char *kDeinstall = "xc_deinstall_callbacks";
constexpr const char *kClientCb = "xaclientmsg_cb";
constexpr const char *kServerCb = "xaservermsg_cb";

// The function pointer travels through the client library's data-pointer argument.
template <typename F>
CS_VOID *as_arg(F fn) {
  return reinterpret_cast<CS_VOID *>(fn);
}

CS_RETCODE install(XA_CONNECTION *conn) {
  CS_CLIENTMSG_FUNC client = nullptr;
  CS_RETCODE rc = ct_callback(nullptr, conn->xc_conn, CS_GET, CS_CLIENTMSG_CB, &client);
  if (rc != CS_SUCCEED) return rc;
  conn->xc_climsg_cb = client;
  CS_SERVERMSG_FUNC server = nullptr;
  rc = ct_callback(nullptr, conn->xc_conn, CS_GET, CS_SERVERMSG_CB, &server);
  if (rc != CS_SUCCEED) return rc;
  conn->xc_srvmsg_cb = server;

  if (xc_diag_climsg_cb == nullptr || xc_diag_srvmsg_cb == nullptr) {
    (void)xc_setup_ctdiagcb(conn->xc_conn);
  }
  rc = ct_callback(nullptr, conn->xc_conn, CS_SET, CS_CLIENTMSG_CB, as_arg(&xaclientmsg_cb));
  if (rc == CS_SUCCEED) {
    rc = ct_callback(nullptr, conn->xc_conn, CS_SET, CS_SERVERMSG_CB, as_arg(&xaservermsg_cb));
  }
  return rc;
}

// Inline handling back on, and the messages stored while the library had the connection
// discarded.
CS_RETCODE restore_inline(CS_CONNECTION *handle, CS_INT type) {
  const CS_RETCODE rc = ct__diag(handle, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr);
  (void)ct__diag(handle, CS_CLEAR, type, CS_UNUSED, nullptr);
  return rc;
}

CS_RETCODE deinstall(XA_CONNECTION *conn) {
  CS_RETCODE client_rc = CS_SUCCEED;
  CS_RETCODE server_rc = CS_SUCCEED;
  const CS_CLIENTMSG_FUNC client = conn->xc_climsg_cb;
  const CS_SERVERMSG_FUNC server = conn->xc_srvmsg_cb;

  if (client == nullptr || client == xc_diag_climsg_cb) {
    client_rc = restore_inline(conn->xc_conn, CS_CLIENTMSG_TYPE);
  }
  if (server == nullptr || server == xc_diag_srvmsg_cb) {
    server_rc = restore_inline(conn->xc_conn, CS_SERVERMSG_TYPE);
  }
  if (client != xc_diag_climsg_cb) {
    client_rc = ct_callback(nullptr, conn->xc_conn, CS_SET, CS_CLIENTMSG_CB, as_arg(client));
  }
  conn->xc_climsg_cb = nullptr;
  if (server != xc_diag_srvmsg_cb) {
    server_rc = ct_callback(nullptr, conn->xc_conn, CS_SET, CS_SERVERMSG_CB, as_arg(server));
  }
  conn->xc_srvmsg_cb = nullptr;
  return client_rc != CS_SUCCEED ? client_rc : server_rc;
}

// A message text as the log shows it: at most its counted bytes, never past the buffer.
struct MsgText {
  char text[CS_MAX_MSG + 1];
};

MsgText message_text(const CS_CHAR *text, CS_INT len, const char *none, const char *too_long) {
  MsgText out{};
  const char *chosen = nullptr;
  if (len <= 0) {
    chosen = none;
  } else if (len >= CS_MAX_MSG) {
    chosen = too_long;
  }
  if (chosen != nullptr) {
    std::strncpy(out.text, chosen, CS_MAX_MSG);
  } else {
    std::memcpy(out.text, text, static_cast<size_t>(len));
  }
  return out;
}

}  // namespace

CS_RETCODE xc_install_callbacks(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kInstall, "Enter");
  const CS_RETCODE ret = install(conn);
  if (traced) XALOG(XALOG_CONN, kInstall, "%s", xacmn_log_csreturn(ret));
  return ret;
}

CS_RETCODE xc_deinstall_callbacks(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kDeinstall, "Enter");
  const CS_RETCODE ret = conn == nullptr ? CS_SUCCEED : deinstall(conn);
  if (traced) XALOG(XALOG_CONN, kDeinstall, "%s", xacmn_log_csreturn(ret));
  return ret;
}

CS_RETCODE xc_setup_ctdiagcb(CS_CONNECTION *handle) {
  if (xc_diag_climsg_cb != nullptr && xc_diag_srvmsg_cb != nullptr) return CS_SUCCEED;
  CS_RETCODE rc = ct__diag(handle, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr);
  if (rc != CS_SUCCEED) return rc;
  CS_RETCODE first_failure = CS_SUCCEED;
  if (xc_diag_climsg_cb == nullptr) {
    rc = ct_callback(nullptr, handle, CS_GET, CS_CLIENTMSG_CB, &xc_diag_climsg_cb);
    if (rc != CS_SUCCEED) {
      xc_diag_climsg_cb = nullptr;
      first_failure = rc;
    }
  }
  if (xc_diag_srvmsg_cb == nullptr) {
    rc = ct_callback(nullptr, handle, CS_GET, CS_SERVERMSG_CB, &xc_diag_srvmsg_cb);
    if (rc != CS_SUCCEED) {
      xc_diag_srvmsg_cb = nullptr;
      if (first_failure == CS_SUCCEED) first_failure = rc;
    }
  }
  return first_failure;
}

CS_RETCODE xaclientmsg_cb(CS_CONTEXT *, CS_CONNECTION *, CS_CLIENTMSG *msg) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kClientCb, "Enter");
  // Severity 0 is an informational message of the client library: not worth a line.
  if (msg != nullptr && msg->severity != 0) {
    const MsgText t = message_text(msg->msgstring, msg->msgstringlen, "No Client message",
                                   "Client message too long");
    const auto n = static_cast<uint32_t>(msg->msgnumber);
    XALOG(XALOG_MESSAGE, kClientCb, "Nr=%d, Sev=%d, L=%d, O=%d; Msg: %s\n",
          static_cast<int>(n & 0xffu), static_cast<int>((n >> 8) & 0xffu),
          static_cast<int>((n >> 24) & 0xffu), static_cast<int>((n >> 16) & 0xffu), t.text);
  }
  if (traced) XALOG(XALOG_MISC, kClientCb, "%s", xacmn_log_csreturn(CS_SUCCEED));
  return CS_SUCCEED;
}

CS_RETCODE xaservermsg_cb(CS_CONTEXT *, CS_CONNECTION *, CS_SERVERMSG *msg) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kServerCb, "Enter");
  if (msg != nullptr) {
    const MsgText t =
        message_text(msg->text, msg->textlen, "No Server message", "Server message too long");
    XALOG(XALOG_MESSAGE, kServerCb, "Server %.*s, Sev=%d, Nr=%d; Msg: %s\n",
          static_cast<int>(strnlen(msg->svrname, sizeof msg->svrname)), msg->svrname,
          static_cast<int>(msg->severity), static_cast<int>(msg->msgnumber), t.text);
  }
  if (traced) XALOG(XALOG_MISC, kServerCb, "%s", xacmn_log_csreturn(CS_SUCCEED));
  return CS_SUCCEED;
}
