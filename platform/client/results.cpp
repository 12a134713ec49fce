/*
 * results.cpp: reading what the server answered: ct_results, ct_res_info, ct__describe,
 * ct__bind, ct_fetch and ct_cancel.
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
 *
 * ct_fetch copies up to `count` rows (the bound columns' count, 1 when 0) into the bound
 * arrays. A value that does not fit or does not convert still counts as a row read: its
 * indicator gets the value's full length (or -2 when it cannot be converted), and the fetch
 * stops there and returns CS_ROW_FAIL; the next fetch goes on with the next row.
 */
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"

namespace zorcli {

namespace {

struct Num {
  char text[16];
  explicit Num(CS_INT v) { std::snprintf(text, sizeof text, "%d", v); }
};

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
    for (qvs::Item &i : r.items) ex.reply.items.push_back(std::move(i));
    if (r.cancelled) ex.reply.cancelled = true;
    if (stop || ex.reply.cancelled || ex.reply.is_dropped()) break;
  }
  return ex;
}

bool fixed_type(CS_INT datatype) {
  return datatype == CS_INT_TYPE;
}

enum class Cell { kOk, kTruncated, kConversion };

// Writes a text into a character or binary destination of `cap` bytes, by format.
Cell put_text(const std::string &text, const CS_DATAFMT &fmt, CS_BYTE *dst, CS_INT *len,
              CS_INT *ind) {
  const auto cap = static_cast<size_t>(fmt.maxlength);
  const size_t n = text.size();
  const bool nullterm = fmt.datatype == CS_CHAR_TYPE && (fmt.format & CS_FMT_NULLTERM) != 0;
  const bool padnull = (fmt.format & CS_FMT_PADNULL) != 0;
  const bool padblank = fmt.datatype == CS_CHAR_TYPE && (fmt.format & CS_FMT_PADBLANK) != 0;
  const size_t room = nullterm ? cap - 1 : cap;
  const bool truncated = n > room;
  const size_t k = truncated ? room : n;
  std::memcpy(dst, text.data(), k);
  size_t written = k;
  if (nullterm) {
    dst[k] = 0;
    written = k + 1;
  }
  if (padnull || padblank) {
    std::memset(dst + written, padblank ? ' ' : 0, cap - written);
    written = cap;
  }
  if (len != nullptr) *len = static_cast<CS_INT>(written);
  if (ind != nullptr) *ind = truncated ? static_cast<CS_INT>(n) : 0;
  return truncated ? Cell::kTruncated : Cell::kOk;
}

Cell put_value(const qvs::Value &v, const Binding &b, size_t r) {
  const CS_DATAFMT &fmt = b.fmt;
  const size_t stride =
      fixed_type(fmt.datatype) ? sizeof(CS_INT) : static_cast<size_t>(fmt.maxlength);
  CS_BYTE *dst = b.buf + r * stride;
  CS_INT *len = b.datalen != nullptr ? b.datalen + r : nullptr;
  CS_INT *ind = b.indicator != nullptr ? b.indicator + r : nullptr;
  if (v.is_null) {
    if (fixed_type(fmt.datatype)) {
      std::memset(dst, 0, sizeof(CS_INT));
    } else {
      put_text(std::string(), fmt, dst, nullptr, nullptr);
    }
    if (len != nullptr) *len = 0;
    if (ind != nullptr) *ind = -1;
    return Cell::kOk;
  }
  if (fmt.datatype == CS_INT_TYPE) {
    int32_t out = v.i;
    if (v.type == qvs::Type::kChar) {
      const char *b0 = v.text.data();
      const char *e = b0 + v.text.size();
      while (b0 < e && *b0 == ' ') ++b0;
      while (e > b0 && e[-1] == ' ') --e;
      const auto res = std::from_chars(b0, e, out);
      if (res.ec != std::errc() || res.ptr != e) {
        if (len != nullptr) *len = 0;
        if (ind != nullptr) *ind = -2;
        return Cell::kConversion;
      }
    }
    std::memcpy(dst, &out, sizeof out);
    if (len != nullptr) *len = sizeof(CS_INT);
    if (ind != nullptr) *ind = 0;
    return Cell::kOk;
  }
  const std::string text = v.type == qvs::Type::kInt4 ? std::to_string(v.i) : v.text;
  return put_text(text, fmt, dst, len, ind);
}

bool valid_bind(const CS_DATAFMT &fmt) {
  if (fmt.count < 0) return false;
  if (fmt.datatype == CS_INT_TYPE) return true;
  if (fmt.datatype != CS_CHAR_TYPE && fmt.datatype != CS_BINARY_TYPE) return false;
  return fmt.maxlength >= 1;
}

// Current result of the command, or null with the reason.
const qvs::Item *current_item(const CS_COMMAND *cmd) {
  if (cmd->phase != Phase::kResults || cmd->current < 0) return nullptr;
  return &cmd->reply.items[static_cast<size_t>(cmd->current)];
}

template <typename Body>
CS_RETCODE locked(CS_COMMAND *cmd, const char *routine, Body body) {
  Err err = Err::kBadValue;
  std::string detail;
  CS_RETCODE rc;
  {
    std::lock_guard<std::mutex> lock(cmd->conn->mu);
    rc = body(&err, &detail);
  }
  if (rc == CS_FAIL) client_error(nullptr, cmd->conn, routine, err, detail.c_str());
  return rc;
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
  std::unique_lock<std::mutex> lock(conn->mu);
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
    const std::vector<Request> requests = cmd->requests;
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
  return locked(cmd, "ct_res_info", [&](Err *err, std::string *detail) {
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

ZORCLI_API CS_RETCODE ct__describe(CS_COMMAND *cmd, CS_INT item, CS_DATAFMT *fmt) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct__describe, &rc)) return rc;
  if (!handle_live(cmd)) return CS_FAIL;
  return locked(cmd, "ct__describe", [&](Err *err, std::string *detail) {
    const qvs::Item *cur = current_item(cmd);
    if (cur == nullptr) {
      *err = Err::kNoCurrentResult;
      return CS_FAIL;
    }
    if (item < 1 || static_cast<size_t>(item) > cur->columns.size()) {
      *err = Err::kBadItem;
      *detail = Num(item).text;
      return CS_FAIL;
    }
    if (fmt == nullptr) {
      *err = Err::kNullArgument;
      *detail = "data format";
      return CS_FAIL;
    }
    const qvs::Column &c = cur->columns[static_cast<size_t>(item - 1)];
    std::memset(fmt, 0, sizeof *fmt);
    const size_t n = c.name.size() < CS_MAX_NAME - 1 ? c.name.size() : CS_MAX_NAME - 1;
    std::memcpy(fmt->name, c.name.data(), n);
    fmt->namelen = static_cast<CS_INT>(n);
    fmt->datatype = c.type == qvs::Type::kInt4 ? CS_INT_TYPE : CS_CHAR_TYPE;
    fmt->format = CS_FMT_UNUSED;
    fmt->maxlength =
        c.type == qvs::Type::kInt4 ? static_cast<CS_INT>(sizeof(CS_INT)) : c.max_length;
    fmt->status = cur->kind == qvs::ItemKind::kParamResult ? CS_RETURN : 0;
    return CS_SUCCEED;
  });
}

ZORCLI_API CS_RETCODE ct__bind(CS_COMMAND *cmd, CS_INT item, CS_DATAFMT *fmt, CS_VOID *buf,
                               CS_INT *datalen, CS_INT *indicator) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct__bind, &rc)) return rc;
  if (!handle_live(cmd)) return CS_FAIL;
  return locked(cmd, "ct__bind", [&](Err *err, std::string *detail) {
    const qvs::Item *cur = current_item(cmd);
    if (cur == nullptr) {
      *err = Err::kNoCurrentResult;
      return CS_FAIL;
    }
    if (item < 1 || static_cast<size_t>(item) > cur->columns.size()) {
      *err = Err::kBadItem;
      *detail = Num(item).text;
      return CS_FAIL;
    }
    Binding &b = cmd->binds[static_cast<size_t>(item - 1)];
    if (buf == nullptr) {  // unbinds the column
      b = Binding{};
      return CS_SUCCEED;
    }
    if (fmt == nullptr) {
      *err = Err::kNullArgument;
      *detail = "data format";
      return CS_FAIL;
    }
    if (!valid_bind(*fmt)) {
      *err = Err::kBadDatatype;
      *detail =
          std::string(Num(fmt->datatype).text) + " with maxlength " + Num(fmt->maxlength).text;
      return CS_FAIL;
    }
    b.bound = true;
    b.fmt = *fmt;
    b.buf = static_cast<CS_BYTE *>(buf);
    b.datalen = datalen;
    b.indicator = indicator;
    return CS_SUCCEED;
  });
}

ZORCLI_API CS_RETCODE ct_fetch(CS_COMMAND *cmd, CS_INT type, CS_INT offset, CS_INT option,
                               CS_INT *rows_read) {
  (void)offset;
  (void)option;
  if (rows_read != nullptr) *rows_read = 0;
  CS_RETCODE rc;
  if (hook_fire(Call::ct_fetch, &rc)) return rc;
  if (!handle_live(cmd)) return CS_FAIL;
  CS_CONNECTION *conn = cmd->conn;
  const char *routine = "ct_fetch";
  std::unique_lock<std::mutex> lock(conn->mu);
  auto fail = [&](Err e, const std::string &detail) {
    lock.unlock();
    client_error(nullptr, conn, routine, e, detail.c_str());
    return CS_FAIL;
  };
  if (conn->busy) return fail(Err::kConnectionBusy, "");
  if (conn->dead) return fail(Err::kDead, "the server connection was lost");
  if (type != CS_UNUSED) return fail(Err::kBadValue, Num(type).text);
  if (current_item(cmd) == nullptr) return fail(Err::kNoCurrentResult, "");

  CS_INT count = 0;
  for (const Binding &b : cmd->binds) {
    if (!b.bound) continue;
    const CS_INT c = b.fmt.count < 1 ? 1 : b.fmt.count;
    if (count != 0 && c != count) return fail(Err::kCountMismatch, "");
    count = c;
  }
  if (count == 0) count = 1;  // nothing bound: rows are read and dropped

  std::vector<qvs::ServerMessage> messages;
  CS_INT got = 0;
  Cell problem = Cell::kOk;
  size_t problem_column = 0;
  while (got < count) {
    qvs::Item *item = &cmd->reply.items[static_cast<size_t>(cmd->current)];
    if (cmd->row >= item->rows.size()) {
      if (!cmd->cursor_more) break;
      // A full batch was read: ask the server for the next one.
      Request fetch;
      fetch.kind = Request::Kind::kCursorFetch;
      fetch.name = cmd->cursor_name;
      fetch.rows = kCursorBatch;
      Link *link = conn->link.get();
      cmd->running = true;
      conn->busy = true;
      lock.unlock();
      qvs::Reply more = link->execute(fetch);
      lock.lock();
      cmd->running = false;
      conn->busy = false;
      cmd->cursor_more = false;
      if (cmd->cancel_requested) {  // ct_cancel from another thread while the server worked
        const bool keep = cmd->cancel_keeps_command;
        cmd->cancel_requested = false;
        cmd->cancel_keeps_command = false;
        discard_results(cmd, !keep);
        if (rows_read != nullptr) *rows_read = 0;
        return CS_CANCELED;
      }
      if (cmd->current < 0) break;  // the current result was cancelled meanwhile
      if (cmd->phase != Phase::kResults || conn->dead || more.is_dropped()) {
        if (!conn->dead) mark_dead(conn);
        return fail(Err::kDead, "the server dropped the connection");
      }
      item = &cmd->reply.items[static_cast<size_t>(cmd->current)];
      for (qvs::Item &i : more.items) {
        if (i.kind == qvs::ItemKind::kMessage) messages.push_back(i.message);
        if (i.kind != qvs::ItemKind::kCursorResult) continue;
        cmd->cursor_more = i.rows.size() == static_cast<size_t>(kCursorBatch);
        for (auto &r : i.rows) item->rows.push_back(std::move(r));
      }
      continue;
    }
    const std::vector<qvs::Value> &values = item->rows[cmd->row];
    for (size_t c = 0; c < cmd->binds.size() && c < values.size(); ++c) {
      const Binding &b = cmd->binds[c];
      if (!b.bound) continue;
      const Cell cell = put_value(values[c], b, static_cast<size_t>(got));
      if (cell != Cell::kOk && problem == Cell::kOk) {
        problem = cell;
        problem_column = c + 1;
      }
    }
    ++cmd->row;
    ++got;
    if (problem != Cell::kOk) break;
  }
  if (rows_read != nullptr) *rows_read = got;
  lock.unlock();
  for (const qvs::ServerMessage &m : messages) server_message(conn, to_servermsg(m));
  if (problem != Cell::kOk) {
    client_error(nullptr, conn, routine,
                 problem == Cell::kTruncated ? Err::kTruncated : Err::kConversion,
                 Num(static_cast<CS_INT>(problem_column)).text);
    return CS_ROW_FAIL;
  }
  return got == 0 ? CS_END_DATA : CS_SUCCEED;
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
    std::lock_guard<std::mutex> lock(conn->mu);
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
