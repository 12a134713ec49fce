/*
 * connect.cpp: xc_connect and the login, xa__conn_connect.
 *
 * NOTES
 * The settings are applied in phases that the masks select (settings.h):
 *   before the login:  built in first (0xa00), configured properties and capabilities
 *                      (0x2200), built in last (0x1200);
 *   after the login:   built in first (0xc00), configured options (0x2400), built in last
 *                      (0x1400).
 * Every failure exit undoes, in reverse order, what was made before it; the lists are
 * emptied on every exit after they were read.
 */
#include "conn/connect.h"

#include "config/client_state.h"
#include "config/lrminfo.h"
#include "config/open_string.h"
#include "config/values.h"
#include "config/xa_config.h"
#include "conn/adapter_ops.h"
#include "conn/callbacks.h"
#include "conn/lost.h"
#include "conn/settings.h"
#include "dtm/check.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kConnect = "xc_connect";
constexpr const char *kLogin = "xa__conn_connect";

constexpr uint32_t kBuiltinFirst = XC_KIND_BUILTIN_FIRST;
constexpr uint32_t kBuiltinLast = XC_KIND_BUILTIN_LAST;
constexpr uint32_t kConfigured = XC_KIND_CONFIG_FILE;
constexpr uint32_t kBefore = XC_KIND_BEFORE_CONNECT;
constexpr uint32_t kAfter = XC_KIND_AFTER_CONNECT;

// The configured settings of one connect, read from the LRM's [xa] section.
class SettingsLists {
 public:
  SettingsLists() {
    caps_[XC_CONNECT_CAPABILITIES - 1].kind = XC_KIND_END;
    props_[XC_CONNECT_PROPERTIES - 1].kind = XC_KIND_END;
    opts_[XC_CONNECT_OPTIONS - 1].kind = XC_KIND_END;
    xacmn_clean_val(caps_, true);
    xacmn_clean_val(props_, true);
    xacmn_clean_val(opts_, true);
  }
  ~SettingsLists() { release(); }
  SettingsLists(const SettingsLists &) = delete;
  SettingsLists &operator=(const SettingsLists &) = delete;

  bool read(const char *lrm_name) {
    return xal_lrm_lookup(lrm_name, nullptr, caps_, props_, opts_) == 1;
  }
  void release() {
    xacmn_clean_val(caps_, false);
    xacmn_clean_val(props_, false);
    xacmn_clean_val(opts_, false);
  }
  const XC_VALUE *capabilities() const { return caps_; }
  const XC_VALUE *properties() const { return props_; }
  const XC_VALUE *options() const { return opts_; }

 private:
  XC_VALUE caps_[XC_CONNECT_CAPABILITIES] = {};
  XC_VALUE props_[XC_CONNECT_PROPERTIES] = {};
  XC_VALUE opts_[XC_CONNECT_OPTIONS] = {};
};

// Undoing a connect: what exists is taken down in reverse order and the record's handles
// are cleared. Lists are emptied by their own destructor.
void drop_connection(XA_CONNECTION *conn) {
  ct_con_drop(conn->xc_conn);
  conn->xc_conn = nullptr;
  conn->xc_cmd = nullptr;
}

void close_and_drop(XA_CONNECTION *conn, bool free_adapter_state) {
  if (free_adapter_state) xc_adapter_conn_free(conn);
  ct_close(conn->xc_conn, CS_FORCE_CLOSE);
  drop_connection(conn);
}

int connect_record(XA_CONNECTION *conn) {
  xc_drop_undropped();
  if (ct_con_alloc(xal_global_context, &conn->xc_conn) != CS_SUCCEED) {
    conn->xc_conn = nullptr;
    XALOG(XALOG_ERROR, kConnect, "ct_con_alloc() failed!");
    return XAER_RMERR;
  }
  SettingsLists lists;
  if (!lists.read(conn->xc_lrm->lrm_name)) {
    lists.release();
    drop_connection(conn);
    return XAER_RMERR;
  }

  if (xc_set_values(conn, XC_BUILTIN_VALUES, kBuiltinFirst | kBefore) != 1 ||
      xc_set_values(conn, lists.properties(), kConfigured | kBefore) != 1 ||
      xc_set_values(conn, lists.capabilities(), kConfigured | kBefore) != 1 ||
      xc_set_values(conn, XC_BUILTIN_VALUES, kBuiltinLast | kBefore) != 1) {
    drop_connection(conn);
    return XAER_RMERR;
  }

  (void)xc_install_callbacks(conn);

  const CS_RETCODE login = xa__conn_connect(conn);
  if (login != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kConnect, "Connect(%s) failed, rc=%i",
          xacmn_masked(conn->xc_lrm->server_name).c_str(), login);
    drop_connection(conn);
    return XAER_RMERR;
  }

  if (xc_adapter_conn_init(conn) != 1) {
    close_and_drop(conn, false);
    return XAER_RMERR;
  }

  CS_INT abort_ms = 5000;
  if (ct_con_props(conn->xc_conn, CS_SET, CS_ABORT_CONDITION, &abort_ms, CS_UNUSED, nullptr) !=
      CS_SUCCEED) {
    XALOG(XALOG_ERROR, kConnect, "unable to condition for abort, client library hangs may occur");
  }

  if (xc_set_values(conn, XC_BUILTIN_VALUES, kBuiltinFirst | kAfter) != 1 ||
      xc_set_values(conn, lists.options(), kConfigured | kAfter) != 1 ||
      xc_set_values(conn, XC_BUILTIN_VALUES, kBuiltinLast | kAfter) != 1) {
    close_and_drop(conn, true);
    return XAER_RMERR;
  }

  if (ct_cmd_alloc(conn->xc_conn, &conn->xc_cmd) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kConnect, "ct_cmd_alloc() failed!");
    close_and_drop(conn, true);
    return XAER_RMERR;
  }
  lists.release();

  if (xa__dtm_check(conn) != 0) {
    // A check cut short by a lost connection says nothing about the server: the TM may try
    // again. Only a server that answered and is not fit for DTM is the caller's problem.
    const int rc = xc_conn_lost(conn) ? XAER_RMFAIL : XAER_INVAL;
    xc_adapter_conn_free(conn);
    ct_close(conn->xc_conn, CS_FORCE_CLOSE);
    ct_cmd_drop(conn->xc_cmd);
    drop_connection(conn);
    return rc;
  }

  (void)xc_deinstall_callbacks(conn);
  return XA_OK;
}

CS_RETCODE set_text(CS_CONNECTION *handle, CS_INT property, const char *text) {
  return ct_con_props(handle, CS_SET, property, const_cast<char *>(text), CS_NULLTERM, nullptr);
}

CS_RETCODE login(XA_CONNECTION *conn) {
  CS_CONTEXT *ctx = nullptr;
  CS_RETCODE rc = cs_ctx_global(xal_client_version, &ctx);
  if (rc != CS_SUCCEED) return rc;

  const XA_LRMINFO *lrm = conn->xc_lrm;
  CS_CONNECTION *handle = conn->xc_conn;
  if (set_text(handle, CS_APPNAME, lrm->lrm_name) != CS_SUCCEED) {
    XALOG(XALOG_MESSAGE, kLogin, "xa_conn_connect: failed to set application name");
  }
  if (lrm->user_name[0] != '\0') {
    rc = set_text(handle, CS_USERNAME, lrm->user_name);
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_ERROR, kLogin, "xa_conn_connect: failed to set user name\n");
      return rc;
    }
  }
  if (lrm->password[0] != '\0') {
    rc = set_text(handle, CS_PASSWORD, lrm->password);
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_ERROR, kLogin, "xa_conn_connect: failed to set password");
      return rc;
    }
  }
  // Server and user may come from an open string whose -P sits inside their value.
  if (xalog_on(XAT_EVENT | XAT_V)) {
    XALOG(XALOG_EVENT, kLogin, "xc__open: Connecting to serv: %s, user: %s\n",
          xacmn_masked(lrm->server_name).c_str(), xacmn_masked(lrm->user_name).c_str());
  }

  rc = ct_connect(handle, lrm->server_name, CS_NULLTERM);
  if (rc != CS_FAIL) return rc;

  // A plain refusal may come from the high-availability failover itself: try once more
  // without it. Other statuses (pending, busy) are not refusals.
  CS_INT off = CS_FALSE;
  if (ct_con_props(handle, CS_SET, CS_HAFAILOVER, &off, CS_UNUSED, nullptr) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kLogin, "unable to clear failover for retry");
    return CS_FAIL;
  }
  rc = ct_connect(handle, lrm->server_name, CS_NULLTERM);
  if (rc == CS_SUCCEED) {
    XALOG(XALOG_WARNING, kLogin, "Connected without failover to serv: %s, user: %s",
          xacmn_masked(lrm->server_name).c_str(), xacmn_masked(lrm->user_name).c_str());
  }
  return rc;
}

}  // namespace

int xc_connect(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kConnect, "Enter");
  const int ret = connect_record(conn);
  if (traced) XALOG(XALOG_CONN, kConnect, "%s", xacmn_log_xareturn(ret));
  return ret;
}

CS_RETCODE xa__conn_connect(XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kLogin, "Enter");
  const CS_RETCODE ret = login(conn);
  if (traced) XALOG(XALOG_CONN, kLogin, "%s", xacmn_log_csreturn(ret));
  return ret;
}
