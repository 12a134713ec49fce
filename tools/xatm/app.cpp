/*
 * app.cpp: commands on a connection, the published connection, administration.
 */
#include "tools/xatm/app.h"

#include <cstring>

#include "zorcli/embedded.h"

namespace xatm {

namespace {

constexpr CS_INT kVersion = CS_VERSION_150;
constexpr CS_INT kText = 256;  // a key or value of the server is at most 255 bytes

// The last server message of a connection of the admin context, for error texts: one slot
// a thread, for the callbacks run on the thread whose command raised the message, and
// threaded TMs run commands on several.
std::string &last_message() {
  static thread_local std::string m;
  return m;
}

// Keeps the text by its length, and a length of zero or less leaves it empty. Each message
// replaces the one before it.
CS_RETCODE on_server_message(CS_CONTEXT *, CS_CONNECTION *, CS_SERVERMSG *msg) {
  last_message().assign(msg->text, msg->textlen > 0 ? static_cast<size_t>(msg->textlen) : 0);
  return CS_SUCCEED;
}

// Client library messages go into the same slot as server messages, so an error text shows
// whichever arrived last.
CS_RETCODE on_client_message(CS_CONTEXT *, CS_CONNECTION *, CS_CLIENTMSG *msg) {
  last_message().assign(msg->msgstring,
                        msg->msgstringlen > 0 ? static_cast<size_t>(msg->msgstringlen) : 0);
  return CS_SUCCEED;
}

// Appends the first two columns of each row to rows. The result is true only when fetching ran to
// CS_END_DATA; rows read before a failure stay in the list.
bool fetch_rows(CS_COMMAND *cmd, Rows *rows) {
  CS_INT columns = 0;
  if (ct_res_info(cmd, CS_NUMDATA, &columns, CS_UNUSED, nullptr) != CS_SUCCEED || columns < 2) {
    // Not the key/value rows of a select: read and drop them.
    CS_INT n = 0;
    CS_RETCODE rc;
    // The rows must be consumed even though nobody wants them, because ct_results cannot move on
    // while a result set is still unread.
    while ((rc = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &n)) == CS_SUCCEED) {
    }
    return rc == CS_END_DATA;
  }
  char key[kText], value[kText];
  CS_INT key_len = 0, value_len = 0;
  CS_INT key_ind = 0, value_ind = 0;
  CS_DATAFMT fmt;
  std::memset(&fmt, 0, sizeof fmt);
  fmt.datatype = CS_CHAR_TYPE;
  fmt.format = CS_FMT_UNUSED;
  fmt.maxlength = kText;
  fmt.count = 1;
  if (ct__bind(cmd, 1, &fmt, key, &key_len, &key_ind) != CS_SUCCEED ||
      ct__bind(cmd, 2, &fmt, value, &value_len, &value_ind) != CS_SUCCEED) {
    return false;
  }
  CS_INT n = 0;
  CS_RETCODE rc;
  while ((rc = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &n)) == CS_SUCCEED) {
    // Only a fetch that delivered exactly one row has filled the bound buffers.
    if (n != 1) continue;
    // The buffers carry no terminator, so the returned length decides: a key_len of 3 takes three
    // bytes of key. An indicator of -1 means NULL, which becomes an empty string here.
    rows->emplace_back(std::string(key, key_ind == -1 ? 0 : static_cast<size_t>(key_len)),
                       std::string(value, value_ind == -1 ? 0 : static_cast<size_t>(value_len)));
  }
  return rc == CS_END_DATA;
}

}  // namespace

// Runs one language command and drains all its results before dropping it, so the connection can
// take another. A failure in any result set makes the whole command fail, though rows already
// collected remain in the result.
CommandResult run_command(CS_CONNECTION *conn, const std::string &text) {
  CommandResult r;
  CS_COMMAND *cmd = nullptr;
  if (ct_cmd_alloc(conn, &cmd) != CS_SUCCEED) {
    r.error = "no command could be allocated on the connection";
    return r;
  }
  // Cleared first so that an error text can only come from this command, not from an earlier one
  // on the thread.
  last_message().clear();
  bool ok = ct_command(cmd, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED) == CS_SUCCEED &&
            ct_send(cmd) == CS_SUCCEED;
  bool failed = !ok;
  CS_INT type = 0;
  // Starts as the normal end value, so a command that could not be sent skips both the loop and
  // the cancel below, and is reported through failed alone.
  CS_RETCODE rc = CS_END_RESULTS;
  while (ok && (rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    switch (type) {
      case CS_ROW_RESULT:
        if (!fetch_rows(cmd, &r.rows)) failed = true;
        break;
      case CS_CMD_DONE:
        // With several statements in the text, each one that completes overwrites the count, so
        // the last one's remains.
        ct_res_info(cmd, CS_ROW_COUNT, &r.row_count, CS_UNUSED, nullptr);
        break;
      case CS_CMD_FAIL:
        // The loop goes on after a failed statement, since results may still be pending up to
        // CS_END_RESULTS.
        failed = true;
        break;
      default:
        break;
    }
  }
  if (rc != CS_END_RESULTS) {
    // The loop stopped early, so pending results are discarded; a command with results outstanding
    // cannot be dropped.
    ct_cancel(nullptr, cmd, CS_CANCEL_ALL);
    failed = true;
  }
  ct_cmd_drop(cmd);
  r.ok = !failed;
  if (failed) {
    r.error = last_message().empty() ? "the server refused \"" + text + "\"" : last_message();
  }
  return r;
}

// Builds the same kind of name that publish_record builds and looks it up. Null means not found, a
// name too long for its field, or a failed lookup alike.
CS_CONNECTION *published_connection(CS_CONTEXT *ctx, const std::string &lrm, const std::string &key,
                                    const std::string &thread) {
  CS_OBJNAME name;
  std::memset(&name, 0, sizeof name);
  name.thinkexists = CS_FALSE;
  name.object_type = CS_CONNECTNAME;
  if (lrm.size() >= sizeof name.last_name || key.size() >= sizeof name.first_name) return nullptr;
  std::memcpy(name.last_name, lrm.data(), lrm.size());
  name.lnlen = static_cast<CS_INT>(lrm.size());
  // The first name has to match the publication: MTS entries carry the lookup key there, while TXS
  // and Tuxedo entries leave it unused.
  if (key.empty()) {
    name.fnlen = CS_UNUSED;
  } else {
    std::memcpy(name.first_name, key.data(), key.size());
    name.fnlen = static_cast<CS_INT>(key.size());
  }
  name.scopelen = CS_UNUSED;
  CS_OBJDATA data;
  auto find = [&](const std::string &id) -> CS_CONNECTION * {
    name.thread = id.empty() ? nullptr : const_cast<char *>(id.data());
    name.threadlen = id.empty() ? CS_UNUSED : static_cast<CS_INT>(id.size());
    // The lambda may run twice with the same data, so the record is reset before each lookup.
    std::memset(&data, 0, sizeof data);
    data.buflen = CS_UNUSED;
    // A successful call alone does not mean that the entry was found; actuallyexists tells that.
    if (cs__objects(ctx, CS_GET, &name, &data) != CS_SUCCEED || data.actuallyexists != CS_TRUE) {
      return nullptr;
    }
    return data.connection;
  };
  if (!thread.empty()) return find(thread);
  // TUX and MTS publish under no thread, TXS and TXS2 under the identifier of the thread that
  // started the branch. A lookup matching any thread would hand a thread of a threaded TXS
  // process another thread's branch, so the entry without a thread is asked for first and the
  // calling thread's own second; no adapter publishes both forms, so the order is only cost.
  if (CS_CONNECTION *c = find(""); c != nullptr) return c;
  const std::string own = calling_thread_key(ctx);
  return own.empty() ? nullptr : find(own);
}

// Asks the client library for the thread identifier, as the TXS adapter does for its key. Returns
// an empty string when there is no such primitive, or when the identifier is empty or longer than
// 16 bytes.
std::string calling_thread_key(CS_CONTEXT *ctx) {
  CS_THREAD record;
  std::memset(&record, 0, sizeof record);
  if (cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &record, CS_UNUSED, nullptr) != CS_SUCCEED ||
      record.thread_id == nullptr) {
    return "";
  }
  char id[16];
  CS_INT len = 0;
  if (record.thread_id(id, static_cast<CS_INT>(sizeof id), &len) != CS_SUCCEED || len < 1 ||
      len > static_cast<CS_INT>(sizeof id)) {
    return "";
  }
  // Built with an explicit length because the identifier is raw bytes and may contain zeros.
  return std::string(id, static_cast<size_t>(len));
}

// Connections go before the context they belong to. One that refuses an orderly close, for
// instance with results pending, is closed by force so that it can be dropped.
AdminContext::~AdminContext() {
  for (CS_CONNECTION *c : conns_) {
    if (ct_close(c, CS_UNUSED) != CS_SUCCEED) ct_close(c, CS_FORCE_CLOSE);
    ct_con_drop(c);
  }
  if (ctx_ != nullptr) {
    ct_exit(ctx_, CS_UNUSED);
    cs_ctx_drop(ctx_);
  }
}

// Must succeed before the other methods are used. After a failure, a context already allocated
// stays in ctx_ for the destructor to release.
bool AdminContext::init(const std::string &interfaces, std::string *error) {
  if (cs_ctx_alloc(kVersion, &ctx_) != CS_SUCCEED || ct_init(ctx_, kVersion) != CS_SUCCEED) {
    *error = "the client library refused a context";
    return false;
  }
  // Set on the context, before any connection exists, because connections inherit the callbacks
  // when they are allocated.
  ct_callback(ctx_, nullptr, CS_SET, CS_SERVERMSG_CB,
              reinterpret_cast<CS_VOID *>(&on_server_message));
  ct_callback(ctx_, nullptr, CS_SET, CS_CLIENTMSG_CB,
              reinterpret_cast<CS_VOID *>(&on_client_message));
  if (ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(interfaces.c_str()), CS_NULLTERM,
                nullptr) != CS_SUCCEED) {
    *error = "the interfaces file " + interfaces + " was refused";
    return false;
  }
  return true;
}

bool AdminContext::add_user(const std::string &server, const std::string &user,
                            const std::string &password, bool dtm, std::string *error) {
  if (zorcli_embedded_add_user(ctx_, server.c_str(), user.c_str(), password.c_str(),
                               dtm ? CS_TRUE : CS_FALSE) == CS_SUCCEED) {
    return true;
  }
  std::string why;
  // Called only for the reason it may put into why; its result is not used.
  zorcli::embedded_engine(ctx_, server.c_str(), &why);
  *error = "user " + user + " not added to " + server + (why.empty() ? "" : ": " + why);
  return false;
}

// The returned connection stays owned by this object, whose destructor closes and drops it, so the
// caller must not drop it.
CS_CONNECTION *AdminContext::connect(const std::string &server, const std::string &user,
                                     const std::string &password, std::string *error) {
  CS_CONNECTION *c = nullptr;
  if (ct_con_alloc(ctx_, &c) != CS_SUCCEED) {
    *error = "no connection could be allocated";
    return nullptr;
  }
  last_message().clear();
  ct_con_props(c, CS_SET, CS_USERNAME, const_cast<char *>(user.c_str()), CS_NULLTERM, nullptr);
  ct_con_props(c, CS_SET, CS_PASSWORD, const_cast<char *>(password.c_str()), CS_NULLTERM, nullptr);
  ct_con_props(c, CS_SET, CS_APPNAME, const_cast<char *>("xatm"), CS_NULLTERM, nullptr);
  if (ct_connect(c, server.c_str(), CS_NULLTERM) != CS_SUCCEED) {
    *error = "cannot connect to " + server + (last_message().empty() ? "" : ": " + last_message());
    // A connection that never opened is dropped here and never enters conns_, so the destructor
    // does not see it.
    ct_con_drop(c);
    return nullptr;
  }
  conns_.push_back(c);
  return c;
}

// Leaves conns_ untouched: connections made to that server are still closed and dropped by the
// destructor.
void AdminContext::close_server(const std::string &server) {
  zorcli::embedded_close(ctx_, server.c_str(), false);
}

}  // namespace xatm
