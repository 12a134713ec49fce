/*
 * reply.h: what a QVS server session answers, as plain values.
 *
 * A request (login, RPC, language command, cursor or dynamic-statement call) produces one
 * Reply: the ordered list of items the server sends for it, exactly as a client reads them
 * with ct_results. The engine builds replies; transports (the embedded one in the client
 * library, qvsd over TCP) carry them unchanged, so a Reply is self-contained: no pointers
 * into the engine, copyable, and safe to hand to another thread.
 *
 * Shapes the engine produces (a transport must not rely on more than these):
 *   DTM RPC:        [param "@xactstatus"]  status S  done
 *   RPC refused:    message  param "@$rpcerror"  done
 *   select-like:    row result (0..n rows)  done(row count)
 *   other command:  done(row count) | message fail
 *   dropped:        ... dropped               (nothing follows; the session is dead)
 * Scripted replies (Engine::script_next) may hold any sequence of items.
 */
#ifndef QVS_REPLY_H
#define QVS_REPLY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvs {

// Column and parameter types the server knows: 4-byte integers and character strings.
enum class Type : uint8_t { kInt4, kChar };

// A typed value that may be null. For kChar, `text` holds the bytes (no terminator
// needed; embedded NULs are kept). For kInt4, `i` holds the number.
struct Value {
  Type type = Type::kInt4;
  bool is_null = false;
  int32_t i = 0;
  std::string text;

  static Value Int(int32_t v) { return Value{Type::kInt4, false, v, {}}; }
  static Value Char(std::string_view s) { return Value{Type::kChar, false, 0, std::string(s)}; }
  static Value Null(Type t) { return Value{t, true, 0, {}}; }
  friend bool operator==(const Value &, const Value &) = default;
};

// A named request parameter (RPC or dynamic-statement execute), in the order sent.
// max_length is the declared maximum length of a kChar parameter (0: the text's length).
struct Param {
  std::string name;  // "@name"; empty for positional dynamic-statement arguments
  Value value;
  int32_t max_length = 0;
};

// One described column of a result set.
struct Column {
  std::string name;
  Type type = Type::kInt4;
  int32_t max_length = 4;  // bytes: 4 for kInt4, the declared width for kChar
  friend bool operator==(const Column &, const Column &) = default;
};

// A message raised by the server (the client's CS_SERVERMSG).
struct ServerMessage {
  int32_t number = 0;
  int32_t severity = 0;
  int32_t state = 1;
  std::string text;
  std::string server;  // the server's name
  std::string proc;    // procedure or RPC name, when the message comes from one
  int32_t line = 0;
  friend bool operator==(const ServerMessage &, const ServerMessage &) = default;
};

enum class ItemKind : uint8_t {
  kParamResult,   // return parameters: one row; columns named "@..."
  kStatusResult,  // return status: one row, one kInt4 column
  kRowResult,     // rows of a select-like command
  kCursorResult,  // rows of a cursor fetch
  kCmdDone,       // end of one command; row_count says how many rows it touched or -1
  kCmdSucceed,    // a command that returns no rows succeeded (cursor and dynamic calls)
  kCmdFail,       // the command failed (a message usually precedes it)
  kMessage,       // a server message, at the position the server raised it
  kDropped,       // the connection is gone: no item follows, every later request fails
};

struct Item {
  ItemKind kind = ItemKind::kCmdDone;
  std::vector<Column> columns;           // result items
  std::vector<std::vector<Value>> rows;  // result items; each row has columns.size() values
  int32_t row_count = -1;                // kCmdDone
  ServerMessage message;                 // kMessage

  bool is_result() const {
    return kind == ItemKind::kParamResult || kind == ItemKind::kStatusResult ||
           kind == ItemKind::kRowResult || kind == ItemKind::kCursorResult;
  }
  friend bool operator==(const Item &, const Item &) = default;
};

// Builders, for engine code and for tests that script replies.
Item param_result(std::string_view column, int32_t value);
Item param_result(std::vector<Column> columns, std::vector<Value> row);
Item status_result(int32_t status);
Item row_result(std::vector<Column> columns, std::vector<std::vector<Value>> rows);
Item cursor_result(std::vector<Column> columns, std::vector<std::vector<Value>> rows);
Item cmd_done(int32_t row_count = -1);
Item cmd_succeed();
Item cmd_fail();
Item message(ServerMessage m);
Item dropped();

struct Reply {
  std::vector<Item> items;
  // True when the request gave up because Session::cancel() was called while it ran.
  bool cancelled = false;

  bool is_dropped() const { return !items.empty() && items.back().kind == ItemKind::kDropped; }
  // The value of the first status result, or `absent` when there is none.
  int32_t status(int32_t absent = -19999) const;
  // The kInt4 value of the first parameter result whose first column has this name.
  bool param(std::string_view name, int32_t *value) const;
  // The first item of a kind, or nullptr.
  const Item *first(ItemKind kind) const;
  // Every message, in order.
  std::vector<ServerMessage> messages() const;
  friend bool operator==(const Reply &, const Reply &) = default;
};

}  // namespace qvs

#endif
