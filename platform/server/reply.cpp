// Builders and readers of replies. Kept apart from the engine so that transports and tests
// can build and inspect replies without linking the engine's state.
#include "qvs/reply.h"

#include <utility>

namespace qvs {

// Wraps the value as one int4 column and one row, the shape that Reply::param looks up by column
// name.
Item param_result(std::string_view column, int32_t value) {
  return param_result({Column{std::string(column), Type::kInt4, 4}}, {Value::Int(value)});
}

Item param_result(std::vector<Column> columns, std::vector<Value> row) {
  Item it;
  it.kind = ItemKind::kParamResult;
  it.columns = std::move(columns);
  it.rows.push_back(std::move(row));
  return it;
}

// Reply::status finds this value by item kind and position, so it must stay the first column of
// the first row.
Item status_result(int32_t status) {
  Item it;
  it.kind = ItemKind::kStatusResult;
  it.columns.push_back(Column{"", Type::kInt4, 4});
  it.rows.push_back({Value::Int(status)});
  return it;
}

Item row_result(std::vector<Column> columns, std::vector<std::vector<Value>> rows) {
  Item it;
  it.kind = ItemKind::kRowResult;
  it.columns = std::move(columns);
  it.rows = std::move(rows);
  return it;
}

// Built as a row result and then given its own kind, so the two share one layout.
Item cursor_result(std::vector<Column> columns, std::vector<std::vector<Value>> rows) {
  Item it = row_result(std::move(columns), std::move(rows));
  it.kind = ItemKind::kCursorResult;
  return it;
}

// A count of -1 stands for no row count, as in the replies of calls that only succeed.
Item cmd_done(int32_t row_count) {
  Item it;
  it.kind = ItemKind::kCmdDone;
  it.row_count = row_count;
  return it;
}

Item cmd_succeed() {
  Item it;
  it.kind = ItemKind::kCmdSucceed;
  return it;
}

Item cmd_fail() {
  Item it;
  it.kind = ItemKind::kCmdFail;
  return it;
}

Item message(ServerMessage m) {
  Item it;
  it.kind = ItemKind::kMessage;
  it.message = std::move(m);
  return it;
}

Item dropped() {
  Item it;
  it.kind = ItemKind::kDropped;
  return it;
}

// A status item that is empty, null or not int4 is passed over and the search goes on: a null
// status followed by 3 gives 3.
int32_t Reply::status(int32_t absent) const {
  for (const Item &it : items) {
    if (it.kind == ItemKind::kStatusResult && !it.rows.empty() && !it.rows[0].empty() &&
        it.rows[0][0].type == Type::kInt4 && !it.rows[0][0].is_null) {
      return it.rows[0][0].i;
    }
  }
  return absent;
}

// Unlike status(), the first item with a matching name and a value decides. If that value is null
// or not int4 the result is false, later items are not tried and *value is left alone.
bool Reply::param(std::string_view name, int32_t *value) const {
  for (const Item &it : items) {
    if (it.kind != ItemKind::kParamResult || it.columns.empty() || it.columns[0].name != name ||
        it.rows.empty() || it.rows[0].empty()) {
      continue;
    }
    const Value &v = it.rows[0][0];
    if (v.type != Type::kInt4 || v.is_null) return false;
    // A null pointer just asks whether the parameter is there.
    if (value != nullptr) *value = v.i;
    return true;
  }
  return false;
}

// The pointer goes into items, so it lasts only until that vector is changed or destroyed.
const Item *Reply::first(ItemKind kind) const {
  for (const Item &it : items) {
    if (it.kind == kind) return &it;
  }
  return nullptr;
}

std::vector<ServerMessage> Reply::messages() const {
  std::vector<ServerMessage> out;
  for (const Item &it : items) {
    if (it.kind == ItemKind::kMessage) out.push_back(it.message);
  }
  return out;
}

}  // namespace qvs
