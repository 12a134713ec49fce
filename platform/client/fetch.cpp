/*
 * fetch.cpp: the columns and rows of the current result: ct__describe, ct__bind, ct_fetch.
 *
 * NOTES
 * ct_fetch copies up to `count` rows (the bound columns' count, 1 when 0) into the bound
 * arrays. A value that does not fit or does not convert still counts as a row read: its
 * indicator gets the value's full length (or -2 when it cannot be converted), and the fetch
 * stops there and returns CS_ROW_FAIL; the next fetch goes on with the next row. The rows of a
 * cursor come from the server in batches of kCursorBatch; a fetch that has read a full batch
 * asks for the next one.
 */
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"

namespace zorcli {

namespace {

// Reports the shape of the current result's columns, remembers the caller's destination for each,
// and copies rows into those destinations. ct__bind stores a Binding in cmd->binds once valid_bind
// accepts its format; ct_fetch then reads the buffered rows from cmd->row onward and hands each
// bound value to put_value, which sends text and printed integers through put_text. The Cell they
// return decides whether the fetch stops. ct_fetch holds the connection's lock, but gives it up
// while the server runs a cursor fetch and before it reports messages.
bool fixed_type(CS_INT datatype) {
  return datatype == CS_INT_TYPE;
}

enum class Cell { kOk, kTruncated, kConversion };

// Writes a text into a character or binary destination of `cap` bytes, by format.
Cell put_text(std::string_view text, const CS_DATAFMT &fmt, CS_BYTE *dst, CS_INT *len,
              CS_INT *ind) {
  const auto cap = static_cast<size_t>(fmt.maxlength);
  const size_t n = text.size();
  const bool nullterm = fmt.datatype == CS_CHAR_TYPE && (fmt.format & CS_FMT_NULLTERM) != 0;
  const bool padnull = (fmt.format & CS_FMT_PADNULL) != 0;
  const bool padblank = fmt.datatype == CS_CHAR_TYPE && (fmt.format & CS_FMT_PADBLANK) != 0;
  // One byte is kept for the terminator; valid_bind ensures maxlength is at least 1, so cap - 1
  // cannot wrap. With cap 5 and the text "abcdef", room is 4: "abcd" and a NUL are written, *len
  // becomes 5 and *ind 6.
  const size_t room = nullterm ? cap - 1 : cap;
  const bool truncated = n > room;
  const size_t k = truncated ? room : n;
  std::memcpy(dst, text.data(), k);
  size_t written = k;
  if (nullterm) {
    dst[k] = 0;
    written = k + 1;
  }
  // Padding starts after the terminator and fills up to cap, so *len then gives the whole buffer.
  // If both pad flags are set on a character destination, blanks win.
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
  // Integers lie 4 bytes apart whatever maxlength says. Other types lie maxlength apart, so with
  // maxlength 10 the value for r = 3 starts at byte 30.
  const size_t stride =
      fixed_type(fmt.datatype) ? sizeof(CS_INT) : static_cast<size_t>(fmt.maxlength);
  CS_BYTE *dst = b.buf + r * stride;
  CS_INT *len = b.datalen != nullptr ? b.datalen + r : nullptr;
  CS_INT *ind = b.indicator != nullptr ? b.indicator + r : nullptr;
  if (v.is_null) {
    if (fixed_type(fmt.datatype)) {
      std::memset(dst, 0, sizeof(CS_INT));
    } else {
      // The empty text still gets its terminator and padding. The null pointers leave the length
      // and indicator to the lines below, which mark the value as null.
      put_text(std::string_view(), fmt, dst, nullptr, nullptr);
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
      // The whole trimmed text must be a number: "12a" stops before e, an all-blank text has no
      // digits, and a value beyond 32 bits is out of range. In each case the destination keeps its
      // old bytes.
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
  if (v.type == qvs::Type::kChar) return put_text(v.text, fmt, dst, len, ind);
  // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room and
  // its error code needs no check.
  char digits[16];
  const auto res = std::to_chars(digits, digits + sizeof digits, v.i);
  return put_text(std::string_view(digits, static_cast<size_t>(res.ptr - digits)), fmt, dst, len,
                  ind);
}

bool valid_bind(const CS_DATAFMT &fmt) {
  if (fmt.count < 0) return false;
  if (fmt.datatype == CS_INT_TYPE) return true;
  if (fmt.datatype != CS_CHAR_TYPE && fmt.datatype != CS_BINARY_TYPE) return false;
  return fmt.maxlength >= 1;
}

}  // namespace

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API CS_RETCODE ct__describe(CS_COMMAND *cmd, CS_INT item, CS_DATAFMT *fmt) {
  CS_RETCODE rc;
  // The hook comes before the handle check, so an injected status is returned even for a dropped
  // handle.
  if (hook_fire(Call::ct__describe, &rc)) return rc;
  if (!handle_live(cmd)) return CS_FAIL;
  return with_lock(cmd, "ct__describe", [&](Err *err, std::string *detail) {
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
    // The clearing also terminates the name: at most 131 bytes are copied below, so the last of
    // the 132 stays NUL.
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
  return with_lock(cmd, "ct__bind", [&](Err *err, std::string *detail) {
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
    // Tested before fmt, so unbinding needs no format.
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
    // Reached only after every check, so a refused call leaves the earlier binding as it was. The
    // format is copied but the arrays are only pointed to: they must stay valid while the column
    // is bound and hold as many values as the format's count.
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
  std::unique_lock<Lock> lock(conn->mu);
  // Call this only with the lock held, since it unlocks before it reports the error.
  auto fail = [&](Err e, const std::string &detail) {
    lock.unlock();
    client_error(nullptr, conn, routine, e, detail.c_str());
    return CS_FAIL;
  };
  // Another call may have released the lock while it waits for the server; busy is what keeps this
  // one out.
  if (conn->busy) return fail(Err::kConnectionBusy, "");
  if (conn->dead) return fail(Err::kDead, "the server connection was lost");
  if (type != CS_UNUSED) return fail(Err::kBadValue, Num(type).text);
  if (current_item(cmd) == nullptr) return fail(Err::kNoCurrentResult, "");

  CS_INT count = 0;
  for (const Binding &b : cmd->binds) {
    if (!b.bound) continue;
    // A count of 0 is taken as 1 before the comparison, so 0 and 1 agree while 1 and 5 do not. A
    // mismatch returns before any row is consumed.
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
      // Running out of rows is no error if some were copied: with count 10 and 3 rows left, this
      // call returns CS_SUCCEED with 3, and the next returns CS_END_DATA with 0.
      if (!cmd->cursor_more) break;
      // A full batch was read: ask the server for the next one.
      Request fetch;
      fetch.kind = Request::Kind::kCursorFetch;
      fetch.name = cmd->cursor_name;
      fetch.rows = kCursorBatch;
      Link *link = conn->link.get();
      // Both flags are set before the lock is released and cleared once it is held again, so other
      // threads can see that a request is under way.
      cmd->running = true;
      conn->busy = true;
      lock.unlock();
      qvs::Reply more = link->execute(fetch);
      lock.lock();
      cmd->running = false;
      conn->busy = false;
      // Assume the end of the data until the reply shows a full batch; a reply without a cursor
      // result then ends the loop instead of asking forever.
      cmd->cursor_more = false;
      if (cmd->cancel_requested) {  // ct_cancel from another thread while the server worked
        const bool keep = cmd->cancel_keeps_command;
        cmd->cancel_requested = false;
        cmd->cancel_keeps_command = false;
        discard_results(cmd, !keep);
        // Rows already copied by this call are not reported.
        if (rows_read != nullptr) *rows_read = 0;
        return CS_CANCELED;
      }
      if (cmd->current < 0) break;  // the current result was cancelled meanwhile
      if (cmd->phase != Phase::kResults || conn->dead || more.is_dropped()) {
        if (!conn->dead) mark_dead(conn);
        return fail(Err::kDead, "the server dropped the connection");
      }
      // The reply may have changed while the lock was free, so the pointer taken before the
      // request is not reused.
      item = &cmd->reply.items[static_cast<size_t>(cmd->current)];
      for (qvs::Item &i : more.items) {
        if (i.kind == qvs::ItemKind::kMessage) messages.push_back(i.message);
        if (i.kind != qvs::ItemKind::kCursorResult) continue;
        // A short batch is the last one. When the rows run out exactly at a batch boundary, one
        // more request brings an empty batch and ends the data.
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
      // Only the first failing column is reported, but the row's remaining columns are still
      // copied.
      if (cell != Cell::kOk && problem == Cell::kOk) {
        problem = cell;
        problem_column = c + 1;
      }
    }
    // The row is consumed even if a value failed, so the next fetch cannot stop at it again.
    ++cmd->row;
    ++got;
    if (problem != Cell::kOk) break;
  }
  if (rows_read != nullptr) *rows_read = got;
  lock.unlock();
  // Messages gathered during the cursor fetches are delivered here because the lock is now free,
  // and before any row error is reported.
  for (const qvs::ServerMessage &m : messages) server_message(conn, to_servermsg(m));
  if (problem != Cell::kOk) {
    client_error(nullptr, conn, routine,
                 problem == Cell::kTruncated ? Err::kTruncated : Err::kConversion,
                 Num(static_cast<CS_INT>(problem_column)).text);
    return CS_ROW_FAIL;
  }
  return got == 0 ? CS_END_DATA : CS_SUCCEED;
}

}  // extern "C"
