/*
 * connection.cpp: connections: ct_con_alloc, ct_con_drop, ct_connect, ct_close, and the drop
 * test hook. Their properties, options and capabilities are in properties.cpp.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"
#include "platform/client/interfaces.h"
#include "zorcli/testhook.h"

namespace zorcli {

namespace {}  // namespace

// The liveness test has to come first: && stops there for a dropped handle, so connection_idle
// never reads the busy flag of a connection that no longer exists. Only the busy case raises a
// message.
bool connection_usable(CS_CONNECTION *conn, const char *routine) {
  return handle_live(conn) && connection_idle(conn, routine);
}

bool connection_idle(CS_CONNECTION *conn, const char *routine) {
  const bool busy = conn->busy.load(std::memory_order_acquire);
  if (busy) client_error(nullptr, conn, routine, Err::kConnectionBusy);
  return !busy;
}

// Leaves connected and the link as they are, so that a forced ct_close still finds a link to close
// and a login to give back to the context's count.
void mark_dead(CS_CONNECTION *conn) {
  conn->dead = true;
  for (CS_COMMAND *cmd : conn->commands) {
    // A command whose request is still in the transport keeps its state, and below it also stays
    // the active one, so nothing is cleared under the thread that is running it.
    if (!cmd->running) discard_results(cmd, false);
  }
  if (conn->active != nullptr && !conn->active->running) conn->active = nullptr;
}

// Texts that do not fit are cut, not refused. Each copy stops one byte short of its array, so the
// last byte keeps the zero from the memset and every text stays terminated; the length fields give
// the cut length, not the server's.
CS_SERVERMSG to_servermsg(const qvs::ServerMessage &m) {
  CS_SERVERMSG s;
  std::memset(&s, 0, sizeof s);
  s.msgnumber = m.number;
  s.state = m.state;
  s.severity = m.severity;
  const size_t t = m.text.size() < CS_MAX_MSG - 1 ? m.text.size() : CS_MAX_MSG - 1;
  std::memcpy(s.text, m.text.data(), t);
  s.textlen = static_cast<CS_INT>(t);
  const size_t n = m.server.size() < CS_MAX_NAME - 1 ? m.server.size() : CS_MAX_NAME - 1;
  std::memcpy(s.svrname, m.server.data(), n);
  s.svrnlen = static_cast<CS_INT>(n);
  const size_t p = m.proc.size() < CS_MAX_NAME - 1 ? m.proc.size() : CS_MAX_NAME - 1;
  std::memcpy(s.proc, m.proc.data(), p);
  s.proclen = static_cast<CS_INT>(p);
  s.line = m.line;
  return s;
}

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API CS_RETCODE ct_con_alloc(CS_CONTEXT *ctx, CS_CONNECTION **conn) {
  if (conn == nullptr) return CS_FAIL;
  *conn = nullptr;
  CS_RETCODE rc;
  // The output handle is already null here, so a hook that forces a result, like every failure
  // below, leaves the caller with null and not an old pointer.
  if (hook_fire(Call::ct_con_alloc, &rc)) return rc;
  if (ctx == nullptr || !handle_live(ctx)) return CS_FAIL;
  auto *c = new (std::nothrow) CS_CONNECTION;
  if (c == nullptr) {
    client_error(ctx, nullptr, "ct_con_alloc", Err::kNoMemory);
    return CS_MEM_ERROR;
  }
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    // ct_ready is read under the same lock as the settings copied below. A null c carries the
    // refusal out of the block, so that the message is raised once ctx->mu is released.
    if (!ctx->ct_ready) {
      delete c;
      c = nullptr;
    } else {
      // A new connection starts with the context's message handling, login time-out and
      // reply poll.
      c->sink.client_cb = ctx->sink.client_cb;
      c->sink.server_cb = ctx->sink.server_cb;
      c->sink.inline_on = ctx->sink.inline_on;
      c->ctx = ctx;
      connection_defaults(c, ctx->login_timeout, ctx->reply_poll);
    }
  }
  if (c == nullptr) {
    client_error(ctx, nullptr, "ct_con_alloc", Err::kNotInitialised);
    return CS_FAIL;
  }
  // The count is what makes ct_exit and cs_ctx_drop refuse while connections exist. The handle is
  // registered only after the record is filled in.
  ctx->connections.fetch_add(1);
  handle_add(c);
  *conn = c;
  return CS_SUCCEED;
}

// Drops an unconnected connection together with its commands. A connection whose link broke still
// counts as connected, so it needs a forced ct_close first.
ZORCLI_API CS_RETCODE ct_con_drop(CS_CONNECTION *conn) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_con_drop, &rc)) return rc;
  if (!connection_usable(conn, "ct_con_drop")) return CS_FAIL;
  std::vector<CS_COMMAND *> commands;
  bool open;
  {
    std::lock_guard<Lock> lock(conn->mu);
    open = conn->connected;
    // The list is taken only when the drop will go ahead; a refused drop leaves the commands with
    // their connection.
    if (!open) commands.swap(conn->commands);
  }
  if (open) {
    client_error(nullptr, conn, "ct_con_drop", Err::kStillOpen);
    return CS_FAIL;
  }
  for (CS_COMMAND *cmd : commands) {
    handle_remove(cmd);
    delete cmd;
  }
  // The handle leaves the live set before its memory goes, so a later call with it fails the
  // handle check. The context's count is reached through conn and must be lowered before the
  // delete.
  handle_remove(conn);
  conn->ctx->connections.fetch_sub(1);
  delete conn;
  return CS_SUCCEED;
}

// Works in three steps: check and mark busy under the lock, resolve and log in without it, then
// take the lock again to store the link. A failed login leaves the connection allocated, so the
// caller may try again.
ZORCLI_API CS_RETCODE ct_connect(CS_CONNECTION *conn, const CS_CHAR *server, CS_INT snamelen) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_connect, &rc)) return rc;
  if (!connection_usable(conn, "ct_connect")) return CS_FAIL;
  const char *routine = "ct_connect";
  std::string name;
  if (server == nullptr || !text_in(server, snamelen, &name) || name.empty()) {
    client_error(nullptr, conn, routine, Err::kNoServerName);
    return CS_FAIL;
  }
  CS_CONTEXT *ctx = conn->ctx;
  Credentials who;
  Err err = Err::kAlreadyConnected;
  std::string detail;
  bool ok = false;
  {
    std::lock_guard<Lock> lock(conn->mu);
    CS_INT limit;
    bool ready;
    {
      // The context's lock is taken inside the connection's and given up at once; any code that
      // needs both should keep this order.
      std::lock_guard<std::mutex> ctx_lock(ctx->mu);
      limit = ctx->max_connect;
      ready = ctx->ct_ready;
    }
    if (conn->connected) {
      err = Err::kAlreadyConnected;
    } else if (!ready) {
      err = Err::kNotInitialised;
    } else if (ctx->logged_in.load() >= limit) {
      err = Err::kMaxConnect;
      detail = Num(limit).text;
    } else {
      // The login properties are copied here because the login below runs without the lock.
      who.user = conn->user;
      who.password = conn->password;
      who.application = conn->appname;
      conn->busy = true;
      ok = true;
    }
  }
  if (!ok) {
    client_error(nullptr, conn, routine, err, detail.c_str());
    return CS_FAIL;
  }

  Address address;
  LoginResult login;
  if (resolve_server(interfaces_path(context_ifile(ctx)), name, &address, &err, &detail)) {
    login = transport_login(address, who);
  } else {
    login.error = err;
    login.detail = detail;
  }
  {
    std::lock_guard<Lock> lock(conn->mu);
    // Busy is cleared whether or not the login worked; otherwise every later call on this
    // connection would be turned away.
    conn->busy = false;
    if (login.link) {
      conn->link = std::move(login.link);
      conn->connected = true;
      conn->dead = false;
      conn->server = name;
      apply_reply_poll(conn);
      ctx->logged_in.fetch_add(1);
      return CS_SUCCEED;
    }
  }
  // A refusal by the server is reported twice, first as the server's own message and then as the
  // client error that follows from it.
  if (login.refused) server_message(conn, to_servermsg(login.refusal));
  client_error(nullptr, conn, routine, login.error, login.detail.c_str());
  return CS_FAIL;
}

ZORCLI_API CS_RETCODE ct_close(CS_CONNECTION *conn, CS_INT option) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_close, &rc)) return rc;
  if (!connection_usable(conn, "ct_close")) return CS_FAIL;
  // A forced close skips the dead and results-pending checks, but not the busy check above.
  const bool force = option == CS_FORCE_CLOSE;
  std::unique_ptr<Link> link;
  Err err = Err::kNotConnected;
  std::string detail;
  {
    std::lock_guard<Lock> lock(conn->mu);
    if (!conn->connected) {
      err = Err::kNotConnected;
    } else if (option != CS_UNUSED && !force) {
      err = Err::kBadValue;
      detail = Num(option).text;
    } else if (!force && conn->dead) {
      err = Err::kDead;
      detail = "use a forced close";
    } else if (!force && conn->active != nullptr) {
      err = Err::kResultsPending;
    } else {
      for (CS_COMMAND *cmd : conn->commands) discard_results(cmd, true);
      conn->active = nullptr;
      conn->connected = false;
      conn->dead = false;
      link = std::move(conn->link);
      conn->ctx->logged_in.fetch_sub(1);
    }
  }
  // The link doubles as the success flag: it is moved out only in the branch that closes, so null
  // means one of the checks refused and err says which.
  if (!link) {
    client_error(nullptr, conn, "ct_close", err, detail.c_str());
    return CS_FAIL;
  }
  // Closed after the lock is released, when the connection already reads as unconnected and can be
  // connected again.
  link->close();
  return CS_SUCCEED;
}

ZORCLI_API void zorcli_hook_drop_connection(CS_CONNECTION *conn) {
  // Set before the handle check, so the flag is on even when the call then finds nothing to drop.
  g_hooks_live.store(true, std::memory_order_relaxed);
  if (!handle_live(conn)) return;
  Link *link = nullptr;
  {
    std::lock_guard<Lock> lock(conn->mu);
    // A second drop, or one on an unconnected connection, does nothing.
    if (!conn->connected || conn->dead) return;
    mark_dead(conn);
    link = conn->link.get();
  }
  // Outside the lock: a request blocked in the server returns through ct_results, which
  // needs the lock.
  link->drop();
}

}  // extern "C"
