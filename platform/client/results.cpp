/*
 * results.cpp: running a sent command and walking what the server answered: ct_results,
 * ct_res_info, ct_cancel. Columns and rows are read by fetch.cpp.
 *
 * NOTES
 * The first ct_results after ct_send runs the command's requests over the connection's link
 * (without the connection's lock, so ct_cancel from another thread can reach the link) and
 * keeps the whole reply. Each ct_results then walks the reply: server messages are delivered
 * on the way, each result, command-done, succeeded or failed marker is one CS_SUCCEED with its
 * type, and the end is CS_END_RESULTS. Rows not fetched when ct_results moves on are dropped.
 *
 * An opened cursor yields its rows as a CS_CURSOR_RESULT: the open is followed at once by a
 * fetch of kCursorBatch rows, and ct_fetch asks the server for the next batch when a full one
 * has been read. A cursor without rows gives no cursor result, only its CS_CMD_DONE (the
 * server describes columns only with rows).
 */
#include <cstring>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"

namespace zorcli {

namespace {

CS_INT result_type_of(qvs::ItemKind kind) {
  switch (kind) {
    case qvs::ItemKind::kParamResult:
      return CS_PARAM_RESULT;
    case qvs::ItemKind::kStatusResult:
      return CS_STATUS_RESULT;
    case qvs::ItemKind::kRowResult:
      return CS_ROW_RESULT;
    case qvs::ItemKind::kCursorResult:
      return CS_CURSOR_RESULT;
    case qvs::ItemKind::kCmdDone:
      return CS_CMD_DONE;
    case qvs::ItemKind::kCmdSucceed:
      return CS_CMD_SUCCEED;
    case qvs::ItemKind::kCmdFail:
      return CS_CMD_FAIL;
    case qvs::ItemKind::kMessage:
    case qvs::ItemKind::kDropped:
      return 0;
  }
  return 0;
}

bool has_fail(const qvs::Reply &r) {
  for (const qvs::Item &i : r.items) {
    if (i.kind == qvs::ItemKind::kCmdFail) return true;
  }
  return false;
}

struct Executed {
  qvs::Reply reply;
  // The cursor state after the requests that the server ran without a failure.
  bool cursor_changed = false;
  CS_INT cursor_status = CS_CURSTAT_NONE;
};

// Runs the requests in order; stops after one that dropped the link or was cancelled.
Executed run_requests(Link *link, const std::vector<Request> &requests, CS_INT cursor_status) {
  using K = Request::Kind;
  Executed ex;
  ex.cursor_status = cursor_status;
  for (const Request &req : requests) {
    qvs::Reply r = link->execute(req);
    const bool stop = r.is_dropped() || r.cancelled;
    const bool ok = !stop && !has_fail(r);
    if (ok) {
      switch (req.kind) {
        case K::kCursorDeclare:
          ex.cursor_status = CS_CURSTAT_DECLARED;
          ex.cursor_changed = true;
          break;
        case K::kCursorOpen:
          ex.cursor_status = CS_CURSTAT_OPEN;
          ex.cursor_changed = true;
          break;
        case K::kCursorClose:
          ex.cursor_status = CS_CURSTAT_CLOSED;
          ex.cursor_changed = true;
          break;
        case K::kCursorDeallocate:
          ex.cursor_status = CS_CURSTAT_NONE;
          ex.cursor_changed = true;
          break;
        default:
          break;
      }
    }
    const bool opens_next = &req != &requests.back() && (&req + 1)->kind == K::kCursorOpen;
    if (ok && (req.kind == K::kCursorOpen || (req.kind == K::kCursorDeclare && opens_next))) {
      // One send is one command for the caller: a declare sent with its open, and the open
      // itself, give way to the first batch of rows and its end.
      std::erase_if(r.items, [](const qvs::Item &i) {
        return i.kind == qvs::ItemKind::kCmdDone || i.kind == qvs::ItemKind::kCmdSucceed;
      });
    }
    if (ok && req.kind == K::kCursorOpen) {
      Request fetch;
      fetch.kind = K::kCursorFetch;
      fetch.name = req.name;
      fetch.rows = kCursorBatch;
      qvs::Reply rows = link->execute(fetch);
      for (qvs::Item &i : rows.items) r.items.push_back(std::move(i));
      r.cancelled = rows.cancelled;
    }
    const bool cancelled = r.cancelled;
    if (ex.reply.items.empty()) {
      ex.reply.items = std::move(r.items);
    } else {
      for (qvs::Item &i : r.items) ex.reply.items.push_back(std::move(i));
    }
    if (cancelled) ex.reply.cancelled = true;
    if (stop || ex.reply.cancelled || ex.reply.is_dropped()) break;
  }
  return ex;
}

}  // namespace

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API CS_RETCODE ct_results(CS_COMMAND *cmd, CS_INT *result_type) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_results, &rc)) return rc;
  if (!handle_live(cmd)) return CS_FAIL;
  CS_CONNECTION *conn = cmd->conn;
  const char *routine = "ct_results";
  if (result_type == nullptr) {
    client_error(nullptr, conn, routine, Err::kNullArgument, "result type");
    return CS_FAIL;
  }
  std::unique_lock<Lock> lock(conn->mu);
  auto fail = [&](Err e, const char *detail) {
    lock.unlock();
    client_error(nullptr, conn, routine, e, detail);
    return CS_FAIL;
  };
  if (conn->busy) return fail(Err::kConnectionBusy, nullptr);
  if (conn->dead) {
    discard_results(cmd, false);
    return fail(Err::kDead, "the server connection was lost");
  }
  if (cmd->phase == Phase::kSent) {
    // While running, nobody else touches the requests: the connection is busy, and ct_cancel
    // only flags a running command.
    const std::vector<Request> &requests = cmd->requests;
    Link *link = conn->link.get();
    cmd->running = true;
    conn->busy = true;
    lock.unlock();
    Executed ex = run_requests(link, requests, cmd->cursor_status);
    lock.lock();
    cmd->running = false;
    conn->busy = false;
    if (ex.cursor_changed) cmd->cursor_status = ex.cursor_status;
    if (cmd->cancel_requested || ex.reply.cancelled) {
      const bool keep = cmd->cancel_keeps_command;
      cmd->cancel_requested = false;
      cmd->cancel_keeps_command = false;
      discard_results(cmd, !keep);
      return CS_CANCELED;
    }
    if (conn->dead && !ex.reply.is_dropped()) {
      discard_results(cmd, false);
      return fail(Err::kDead, "the server connection was lost");
    }
    cmd->reply = std::move(ex.reply);
    cmd->phase = Phase::kResults;
    cmd->next_item = 0;
  }
  if (cmd->phase != Phase::kResults) return fail(Err::kNoCommand, nullptr);
  cmd->current = -1;  // rows left unread are dropped
  cmd->binds.clear();
  cmd->cursor_more = false;
  for (;;) {
    if (cmd->next_item >= cmd->reply.items.size()) {
      discard_results(cmd, false);
      return CS_END_RESULTS;
    }
    const size_t at = cmd->next_item++;
    const qvs::Item &item = cmd->reply.items[at];
    switch (item.kind) {
      case qvs::ItemKind::kMessage: {
        const CS_SERVERMSG m = to_servermsg(item.message);
        lock.unlock();
        server_message(conn, m);
        lock.lock();
        if (cmd->phase != Phase::kResults) return fail(Err::kNoCommand, nullptr);
        continue;
      }
      case qvs::ItemKind::kDropped:
        mark_dead(conn);
        return fail(Err::kDead, "the server dropped the connection");
      case qvs::ItemKind::kParamResult:
      case qvs::ItemKind::kStatusResult:
      case qvs::ItemKind::kRowResult:
      case qvs::ItemKind::kCursorResult:
        cmd->current = static_cast<int>(at);
        cmd->row = 0;
        cmd->binds.assign(item.columns.size(), Binding{});
        cmd->cursor_more = item.kind == qvs::ItemKind::kCursorResult &&
                           item.rows.size() == static_cast<size_t>(kCursorBatch);
        break;
      case qvs::ItemKind::kCmdDone:
        cmd->row_count = item.row_count;
        break;
      case qvs::ItemKind::kCmdSucceed:
      case qvs::ItemKind::kCmdFail:
        break;
    }
    *result_type = result_type_of(item.kind);
    return CS_SUCCEED;
  }
}

ZORCLI_API CS_RETCODE ct_res_info(CS_COMMAND *cmd, CS_INT type, CS_VOID *buf, CS_INT buflen,
                                  CS_INT *outlen) {
  (void)buflen;
  CS_RETCODE rc;
  if (hook_fire(Call::ct_res_info, &rc)) return rc;
  if (!handle_live(cmd)) return CS_FAIL;
  return with_lock(cmd, "ct_res_info", [&](Err *err, std::string *detail) {
    if (buf == nullptr) {
      *err = Err::kNullArgument;
      *detail = "buffer";
      return CS_FAIL;
    }
    CS_INT value;
    if (type == CS_NUMDATA) {
      const qvs::Item *item = current_item(cmd);
      if (item == nullptr) {
        *err = Err::kNoCurrentResult;
        return CS_FAIL;
      }
      value = static_cast<CS_INT>(item->columns.size());
    } else if (type == CS_ROW_COUNT) {
      value = cmd->row_count;
    } else {
      *err = Err::kBadProperty;
      *detail = Num(type).text;
      return CS_FAIL;
    }
    *static_cast<CS_INT *>(buf) = value;
    if (outlen != nullptr) *outlen = sizeof(CS_INT);
    return CS_SUCCEED;
  });
}

ZORCLI_API CS_RETCODE ct_cancel(CS_CONNECTION *conn, CS_COMMAND *cmd, CS_INT type) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_cancel, &rc)) return rc;
  const char *routine = "ct_cancel";
  if (cmd != nullptr) {
    if (!handle_live(cmd)) return CS_FAIL;
    if (conn != nullptr) {
      client_error(nullptr, cmd->conn, routine, Err::kBadValue, "(a connection and a command)");
      return CS_FAIL;
    }
    conn = cmd->conn;
  } else if (!handle_live(conn)) {
    return CS_FAIL;
  }
  Link *to_cancel = nullptr;
  Err err = Err::kBadCancelType;
  bool ok = true;
  {
    // Not refused while busy: cancelling a request that runs in another thread is the point.
    std::lock_guard<Lock> lock(conn->mu);
    std::vector<CS_COMMAND *> targets;
    if (cmd != nullptr) {
      targets.push_back(cmd);
    } else {
      targets = conn->commands;
    }
    switch (type) {
      case CS_CANCEL_CURRENT:
        if (cmd == nullptr) {
          ok = false;
          break;
        }
        cmd->current = -1;
        cmd->cursor_more = false;
        break;
      case CS_CANCEL_ALL:
      case CS_CANCEL_ATTN:
      case CS_CANCEL_PENDING:
        for (CS_COMMAND *t : targets) {
          if (t->running) {
            t->cancel_requested = true;
            t->cancel_keeps_command = type == CS_CANCEL_PENDING;
            to_cancel = conn->link.get();
          } else {
            discard_results(t, type != CS_CANCEL_PENDING);
          }
        }
        break;
      default:
        ok = false;
        break;
    }
    if (ok && conn->dead) {
      ok = false;
      err = Err::kDead;
      to_cancel = nullptr;
    }
  }
  if (to_cancel != nullptr) to_cancel->cancel();
  if (!ok) {
    client_error(nullptr, conn, routine, err,
                 err == Err::kDead ? "results were discarded" : Num(type).text);
    return CS_FAIL;
  }
  return CS_SUCCEED;
}

}  // extern "C"
