/*
 * objclean.cpp: the clean-up of the application's cursors and dynamic statements.
 *
 * NOTES
 * Under MTS and Tuxedo every thread has the same key, so the LRM's and thread's objects of
 * every branch of the process share one key space; each lookup and clear here is therefore
 * restricted to entries that hold this connection (CS_OBJ_ON_CONNECTION), and other
 * branches' objects are passed over.
 *
 * The walk asks the store for "any cursor of this LRM, thread and connection" again after
 * each cursor, so it sees the store as the clean-up leaves it. The store answers with the first
 * match in storing order; a cursor object whose exact clear failed is therefore the next answer
 * again, and its command has been dropped meanwhile. The walk ends there instead of
 * querying that command once more.
 */
#include "conn/objclean.h"

#include <cstdint>
#include <cstring>

#include "config/lrminfo.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kCleanCursors = "xc_obj_cln_curs";
constexpr const char *kDealloc = "xc__obj_curs_dealloc";
constexpr const char *kCleanDynsql = "xa__obj_cln_dynsql";
constexpr const char *kDynsqlDrop = "xa__obj_dynsql_drop";
constexpr const char *kObjLog = "xc__obj_log";

// The data buffer of a cursor lookup: one byte more than a mapping, so that a stored datum
// of another length is seen as such.
constexpr CS_INT kLookupBuffer = XC_MAPPING_LEN + 1;
constexpr size_t kCursorNameBuffer = 255;

// Lookups and clears of the entries that hold the connection being cleaned.
constexpr CS_INT kOwnGet = CS_GET | CS_OBJ_ON_CONNECTION;
constexpr CS_INT kOwnClear = CS_CLEAR | CS_OBJ_ON_CONNECTION;

// A name record for the LRM and the calling thread, lookup form, with wildcard first name
// and scope.
CS_OBJNAME lrm_name_record(const XA_CONNECTION *conn, CS_INT obj_type, XA_THREAD_KEY *key) {
  CS_OBJNAME name;
  std::memset(&name, 0, sizeof name);
  name.thinkexists = CS_FALSE;
  name.object_type = obj_type;
  const char *lrm = conn->xc_lrm->lrm_name;
  const size_t len = strnlen(lrm, sizeof conn->xc_lrm->lrm_name);
  std::memcpy(name.last_name, lrm, len);
  name.lnlen = static_cast<CS_INT>(len);
  name.fnlen = CS_WILDCARD;
  name.scope = nullptr;
  name.scopelen = CS_WILDCARD;
  name.thread = key->id;
  name.threadlen = key->length;
  return name;
}

// The statement name of a mapping and its length as a key field takes it; a NUL-terminated
// name is measured here, inside its 256 bytes.
CS_INT mapping_name(const CS_BYTE *mapping, CS_CHAR *out) {
  std::memcpy(out, mapping + XC_MAPPING_NAME, CS_OBJ_NAME);
  CS_INT len = 0;
  std::memcpy(&len, mapping + XC_MAPPING_NAMELEN, sizeof len);
  if (len == CS_NULLTERM) len = static_cast<CS_INT>(strnlen(out, CS_OBJ_NAME));
  return len;
}

void drain(CS_COMMAND *cmd) {
  CS_INT type = 0;
  while (ct_results(cmd, &type) == CS_SUCCEED) {
  }
}

CS_RETCODE clean_cursors(CS_CONTEXT *ctx, XA_CONNECTION *conn) {
  XA_THREAD_KEY key{};
  if (xa_active_adapter->thread_key != nullptr) (void)xa_active_adapter->thread_key(&key);

  CS_COMMAND *failed_clear = nullptr;
  for (;;) {
    CS_OBJNAME name = lrm_name_record(conn, CS_CURSORNAME, &key);
    CS_BYTE stored[kLookupBuffer];
    CS_OBJDATA data = {CS_FALSE, conn->xc_conn, nullptr, stored, kLookupBuffer};
    (void)cs__objects(ctx, kOwnGet, &name, &data);
    if (data.command == nullptr) break;
    if (data.command == failed_clear) break;

    CS_CHAR cursor[kCursorNameBuffer];
    CS_INT len = 0;
    const CS_RETCODE rc = ct_cmd_props(data.command, CS_GET, CS_CUR_NAME, cursor,
                                       static_cast<CS_INT>(sizeof cursor), &len);
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_WARNING, kCleanCursors, "ct_cmd_props(CS_GET CS_CUR_NAME) failed, rc=%i\n", rc);
      if (xalog_on(XAT_MISC)) xc__obj_log("ct_cmd_props(CS_GET CS_CUR_NAME) failure", &name, &data);
      return CS_FAIL;
    }
    if (len < 0) len = 0;
    if (len > static_cast<CS_INT>(sizeof cursor)) len = static_cast<CS_INT>(sizeof cursor);
    if (len > 0 && cursor[len - 1] == '\0') --len;
    std::memcpy(name.first_name, cursor, static_cast<size_t>(len));
    name.fnlen = len;

    (void)xc__obj_curs_dealloc(data.command);
    if (data.buflen == XC_MAPPING_LEN) (void)xa__obj_cln_dynsql(ctx, conn, stored, &name, &data);

    name.thinkexists = CS_TRUE;
    CS_OBJDATA own = {CS_FALSE, conn->xc_conn, nullptr, nullptr, CS_UNUSED};
    const CS_RETCODE cleared = cs__objects(ctx, kOwnClear, &name, &own);
    if (cleared != CS_SUCCEED) {
      XALOG(XALOG_WARNING, kCleanCursors, "cs_objects clear cursor failed, rc=%i\n", cleared);
      failed_clear = data.command;
    }
  }

  CS_OBJNAME table = lrm_name_record(conn, CS_TABLENAME, &key);
  CS_OBJDATA own = {CS_FALSE, conn->xc_conn, nullptr, nullptr, CS_UNUSED};
  const CS_RETCODE rc = cs__objects(ctx, kOwnClear, &table, &own);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_WARNING, kCleanCursors, "cs_objects clear of cursor table failed, rc=%i\n", rc);
  }
  return CS_SUCCEED;
}

CS_RETCODE curs_dealloc(CS_COMMAND *cmd) {
  CS_INT status = 0;
  CS_RETCODE rc = ct_cmd_props(cmd, CS_GET, CS_CUR_STATUS, &status, CS_UNUSED, nullptr);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kDealloc, "ct_cmd_props(CS_GET, CS_CUR_STATUS) failed, rc=%i\n", rc);
    return CS_FAIL;
  }
  if ((status & CS_CURSTAT_OPEN) != 0) {
    rc = ct_cursor(cmd, CS_CURSOR_CLOSE, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_DEALLOC);
    if (rc == CS_FAIL) {
      XALOG(XALOG_ERROR, kDealloc, "ct_cursor(CS_CURSOR_CLOSE, CS_DEALLOC) failed, rc=%i\n", rc);
    }
  } else if ((status & CS_CURSTAT_CLOSED) != 0) {
    rc = ct_cursor(cmd, CS_CURSOR_DEALLOC, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED);
    if (rc == CS_FAIL) {
      XALOG(XALOG_ERROR, kDealloc, "ct_cursor(CS_CURSOR_DEALLOC) failed, rc=%i\n", rc);
    }
  } else {
    return CS_FAIL;
  }
  if (rc != CS_SUCCEED) return rc;

  rc = ct_send(cmd);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kDealloc, "ct_send failed, rc=%i\n", rc);
    return rc;
  }
  drain(cmd);
  rc = ct_cmd_drop(cmd);
  if (rc != CS_SUCCEED) XALOG(XALOG_ERROR, kDealloc, "ct_cmd_drop failed, rc=%i\n", rc);
  return rc;
}

CS_RETCODE clean_dynsql(CS_CONTEXT *ctx, XA_CONNECTION *conn, const CS_BYTE *mapping,
                        CS_OBJNAME *cursor_name) {
  CS_OBJNAME name;
  std::memset(&name, 0, sizeof name);
  name.thinkexists = CS_FALSE;
  name.object_type = CS_STATEMENTNAME;
  name.thread = cursor_name->thread;
  name.threadlen = cursor_name->threadlen;
  const char *lrm = conn->xc_lrm->lrm_name;
  const size_t lrm_len = strnlen(lrm, sizeof conn->xc_lrm->lrm_name);
  std::memcpy(name.last_name, lrm, lrm_len);
  name.lnlen = static_cast<CS_INT>(lrm_len);
  name.fnlen = mapping_name(mapping, name.first_name);
  name.scope = nullptr;
  name.scopelen = CS_WILDCARD;
  CS_OBJDATA data = {CS_FALSE, conn->xc_conn, nullptr, nullptr, CS_UNUSED};

  if (cs__objects(ctx, kOwnGet, &name, &data) == CS_SUCCEED && data.actuallyexists == CS_TRUE) {
    (void)xa__obj_dynsql_drop(conn, mapping, &name, &data);
    name.thinkexists = CS_TRUE;
    CS_OBJDATA own = {CS_FALSE, conn->xc_conn, nullptr, nullptr, CS_UNUSED};
    const CS_RETCODE rc = cs__objects(ctx, kOwnClear, &name, &own);
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_WARNING, kCleanDynsql, "cs_objects clear statement failed, rc=%i\n", rc);
    }
  }

  // The mapping is keyed by the statement name, then the cursor name.
  CS_OBJNAME map;
  std::memset(&map, 0, sizeof map);
  map.thinkexists = CS_TRUE;
  map.object_type = CS_TABLENAME;
  map.lnlen = mapping_name(mapping, map.last_name);
  std::memcpy(map.first_name, cursor_name->first_name, sizeof map.first_name);
  map.fnlen = cursor_name->fnlen;
  map.scope = nullptr;
  map.scopelen = CS_WILDCARD;
  map.thread = cursor_name->thread;
  map.threadlen = cursor_name->threadlen;
  const CS_RETCODE rc = cs__objects(ctx, CS_CLEAR, &map, nullptr);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_WARNING, kCleanDynsql,
          "cs_objects clear of dynamic statement mapping failed, rc=%i\n", rc);
  }
  return CS_SUCCEED;
}

CS_RETCODE dynsql_drop(CS_OBJNAME *name, CS_OBJDATA *data) {
  CS_COMMAND *cmd = data->command;
  CS_RETCODE rc = ct_dynamic(cmd, CS_DEALLOC, name->first_name, name->fnlen, nullptr, CS_UNUSED);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_WARNING, kDynsqlDrop, "ct_dynamic failed, rc=%i\n", rc);
  } else {
    rc = ct_send(cmd);
    if (rc != CS_SUCCEED) {
      XALOG(XALOG_WARNING, kDynsqlDrop, "ct_send failed, rc=%i\n", rc);
    } else {
      drain(cmd);
    }
  }
  rc = ct_cmd_drop(cmd);
  if (rc != CS_SUCCEED) XALOG(XALOG_WARNING, kDynsqlDrop, "ct_cmd_drop failed, rc=%i\n", rc);
  return rc;
}

unsigned long as_number(const void *p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// A name field as text: its counted bytes, or up to its NUL within the field.
int shown_length(const CS_CHAR *field, CS_INT len) {
  if (len == CS_NULLTERM) return static_cast<int>(strnlen(field, CS_OBJ_NAME));
  return len > CS_OBJ_NAME ? CS_OBJ_NAME : static_cast<int>(len);
}

bool shown(CS_INT len) {
  return len > 0 || len == CS_NULLTERM;
}

void log_name(const CS_OBJNAME &n) {
  XALOG(XALOG_VERBOSE, kObjLog, "object name.think_exists %d", n.thinkexists);
  XALOG(XALOG_VERBOSE, kObjLog, "object name.obj_type %d", n.object_type);
  XALOG(XALOG_VERBOSE, kObjLog, "object name.lnlen %d", n.lnlen);
  if (shown(n.lnlen)) {
    XALOG(XALOG_VERBOSE, kObjLog, "object name.last_name %.*s", shown_length(n.last_name, n.lnlen),
          n.last_name);
  }
  XALOG(XALOG_VERBOSE, kObjLog, "object name.fnlen %d", n.fnlen);
  if (shown(n.fnlen)) {
    XALOG(XALOG_VERBOSE, kObjLog, "object name.first_name %.*s",
          shown_length(n.first_name, n.fnlen), n.first_name);
  }
  char hex[XC_OBJ_HEX_SIZE];
  XALOG(XALOG_VERBOSE, kObjLog, "object name.scopelen %d", n.scopelen);
  if (shown(n.scopelen)) {
    xc__obj_hex(n.scope, n.scopelen, hex, sizeof hex);
    XALOG(XALOG_VERBOSE, kObjLog, "object name.scope %s", hex);
  }
  XALOG(XALOG_VERBOSE, kObjLog, "object name.threadlen %d", n.threadlen);
  if (shown(n.threadlen)) {
    xc__obj_hex(n.thread, n.threadlen, hex, sizeof hex);
    XALOG(XALOG_VERBOSE, kObjLog, "object name.thread %s", hex);
  }
}

void log_data(const CS_OBJDATA &d) {
  XALOG(XALOG_VERBOSE, kObjLog, "object data.actuallyexists %d", d.actuallyexists);
  XALOG(XALOG_VERBOSE, kObjLog, "object data.connection 0x%lx", as_number(d.connection));
  XALOG(XALOG_VERBOSE, kObjLog, "object data.command 0x%lx", as_number(d.command));
  XALOG(XALOG_VERBOSE, kObjLog, "object data.buffer 0x%lx", as_number(d.buffer));
  XALOG(XALOG_VERBOSE, kObjLog, "object data.buflen %d", d.buflen);
}

}  // namespace

CS_RETCODE xc_obj_cln_curs(CS_CONTEXT *ctx, XA_CONNECTION *conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kCleanCursors, "Enter");
  const CS_RETCODE ret = clean_cursors(ctx, conn);
  if (traced) XALOG(XALOG_CONN, kCleanCursors, "%s", xacmn_log_csreturn(ret));
  return ret;
}

CS_RETCODE xc__obj_curs_dealloc(CS_COMMAND *cmd) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kDealloc, "Enter");
  const CS_RETCODE ret = curs_dealloc(cmd);
  if (traced) XALOG(XALOG_CONN, kDealloc, "%s", xacmn_log_csreturn(ret));
  return ret;
}

CS_RETCODE xa__obj_cln_dynsql(CS_CONTEXT *ctx, XA_CONNECTION *conn, const CS_BYTE *mapping,
                              CS_OBJNAME *cursor_name, CS_OBJDATA *) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kCleanDynsql, "Enter");
  const CS_RETCODE ret = clean_dynsql(ctx, conn, mapping, cursor_name);
  if (traced) XALOG(XALOG_MISC, kCleanDynsql, "%s", xacmn_log_csreturn(ret));
  return ret;
}

CS_RETCODE xa__obj_dynsql_drop(XA_CONNECTION *, const CS_BYTE *, CS_OBJNAME *name,
                               CS_OBJDATA *data) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kDynsqlDrop, "Enter");
  const CS_RETCODE ret = dynsql_drop(name, data);
  if (traced) XALOG(XALOG_MISC, kDynsqlDrop, "%s", xacmn_log_csreturn(ret));
  return ret;
}

void xc__obj_log(const char *title, const CS_OBJNAME *name, const CS_OBJDATA *data) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kObjLog, "Enter");
  if (xalog_on(XAT_V)) {
    XALOG(XALOG_VERBOSE, kObjLog, "%s\n", title != nullptr ? title : "<nil>");
    if (name != nullptr) log_name(*name);
    if (data != nullptr) log_data(*data);
  }
  if (traced) XALOG(XALOG_MISC, kObjLog, "return: Void");
}

void xc__obj_hex(const void *bytes, CS_INT length, char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (bytes == nullptr) return;
  const auto *b = static_cast<const unsigned char *>(bytes);
  if (length == CS_NULLTERM) {
    std::strncpy(out, static_cast<const char *>(bytes), size);
    out[size - 1] = '\0';
    return;
  }
  if (length <= 0) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Each step writes at most three characters, and the terminator must still fit.
  const long limit = static_cast<long>(size) - 4;
  long pos = 0;
  for (CS_INT i = 0; i < length && pos <= limit; ++i) {
    out[pos++] = kDigits[b[i] >> 4];
    out[pos++] = kDigits[b[i] & 0xf];
    if ((i + 1) % 4 == 0 && i + 1 < length) out[pos++] = '.';
  }
  out[pos] = '\0';
}
