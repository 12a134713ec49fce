/*
 * objects.cpp: the object store (cs__objects): CS_SET, CS_GET and CS_CLEAR of entries keyed
 * by object type, last name, first name, scope and thread, each holding a connection, a
 * command and a copy of some data.
 *
 * NOTES
 * One store per process, whatever context a caller passes: the XA library publishes a
 * connection there and the application, using the same shared object, finds it. Entries
 * keep their insertion order, and a GET with wildcards returns the first match in that order.
 *
 * Each key field is given as bytes and a length:
 *   length >= 0    that many bytes (names at most CS_OBJ_NAME)
 *   CS_NULLTERM    a NUL-terminated text
 *   CS_UNUSED      the field is absent: matches only entries without it
 *   CS_WILDCARD    matches any value, absent included (lookups and clears only)
 * An object type of CS_WILDCARD matches every type. Names compare byte for byte. With
 * CS_OBJ_ON_CONNECTION a GET or CLEAR also requires the stored connection to be the one in
 * the object data.
 *
 * The store never dereferences the connection and command it holds: they are handed back as
 * they were stored, and a caller using a handle dropped since then gets a failed call.
 */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/client/hooks.h"
#include "platform/client/internal.h"
#include "platform/client/object_index.h"

namespace zorcli {

namespace {

struct Store {
  std::mutex mu;
  ObjectIndex index;  // under mu
};

Store &store() {
  static Store *s = new Store;  // outlives every static destructor that may still publish
  return *s;
}

// Reads one key field; `limit` caps the byte count (0: none). False with a reason on bad input.
bool read_field(const void *bytes, CS_INT len, size_t limit, FieldArg *out, const char **why) {
  switch (len) {
    case CS_WILDCARD:
      out->wildcard = true;
      return true;
    case CS_UNUSED:
      return true;
    case CS_NULLTERM: {
      if (bytes == nullptr) {
        *why = "a NUL-terminated field without text";
        return false;
      }
      const char *s = static_cast<const char *>(bytes);
      const size_t n = limit != 0 ? strnlen(s, limit) : std::strlen(s);
      out->present = true;
      out->bytes = std::string_view(s, n);
      return true;
    }
    default:
      break;
  }
  if (len < 0) {
    *why = "a negative length";
    return false;
  }
  if (limit != 0 && static_cast<size_t>(len) > limit) {
    *why = "a name longer than 256 bytes";
    return false;
  }
  if (len > 0 && bytes == nullptr) {
    *why = "a field without bytes";
    return false;
  }
  out->present = true;
  if (len > 0)
    out->bytes = std::string_view(static_cast<const char *>(bytes), static_cast<size_t>(len));
  return true;
}

bool read_key(const CS_OBJNAME &name, KeyArg *key, const char **why) {
  key->type = name.object_type;
  return read_field(name.last_name, name.lnlen, CS_OBJ_NAME, &key->last, why) &&
         read_field(name.first_name, name.fnlen, CS_OBJ_NAME, &key->first, why) &&
         read_field(name.scope, name.scopelen, 0, &key->scope, why) &&
         read_field(name.thread, name.threadlen, 0, &key->thread, why);
}

CS_RETCODE object_set(CS_CONTEXT *ctx, const KeyArg &key, CS_OBJDATA *data) {
  const char *routine = "cs__objects";
  if (key.has_wildcard()) {
    client_error(ctx, nullptr, routine, Err::kObjectKey, "a wildcard in a key to store");
    return CS_FAIL;
  }
  if (data == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "object data");
    return CS_FAIL;
  }
  const bool has_data = data->buffer != nullptr && data->buflen != CS_UNUSED;
  if (has_data && data->buflen < 0) {
    client_error(ctx, nullptr, routine, Err::kBadLength, "of the object data");
    return CS_FAIL;
  }
  const std::string_view bytes = has_data
                                     ? std::string_view(static_cast<const char *>(data->buffer),
                                                        static_cast<size_t>(data->buflen))
                                     : std::string_view();
  Store &s = store();
  const uint64_t hash = key_hash(key);
  std::lock_guard<std::mutex> lock(s.mu);
  // A key names one object: storing again replaces it in place.
  Entry *e = s.index.find(key, hash);
  if (e == nullptr) e = &s.index.add(key, hash);
  e->connection = data->connection;
  e->command = data->command;
  e->data.assign(bytes);
  return CS_SUCCEED;
}

// Which entries take part by the connection they hold: all, or those holding `connection`.
struct ConnFilter {
  bool on = false;
  const CS_CONNECTION *connection = nullptr;
};

bool holds(const Entry &e, const ConnFilter &only) {
  return !only.on || e.connection == only.connection;
}

CS_RETCODE object_get(CS_CONTEXT *ctx, const CS_OBJNAME &name, const KeyArg &key, CS_OBJDATA *data,
                      const ConnFilter &only) {
  const char *routine = "cs__objects";
  if (data == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "object data");
    return CS_FAIL;
  }
  const CS_INT capacity = data->buflen;
  if (data->buffer != nullptr && capacity < 0 && capacity != CS_UNUSED) {
    client_error(ctx, nullptr, routine, Err::kBadLength, "of the object data buffer");
    return CS_FAIL;
  }
  data->actuallyexists = CS_FALSE;
  data->connection = nullptr;
  data->command = nullptr;
  Store &s = store();
  std::unique_lock<std::mutex> lock(s.mu);
  const Entry *found = s.index.first(key, [&only](const Entry &e) { return holds(e, only); });
  if (found != nullptr) {
    const Entry &e = *found;
    data->actuallyexists = CS_TRUE;
    data->connection = e.connection;
    data->command = e.command;
    const auto stored = static_cast<CS_INT>(e.data.size());
    data->buflen = stored;
    if (data->buffer == nullptr || capacity == CS_UNUSED) return CS_SUCCEED;
    if (stored > capacity) {
      lock.unlock();
      char need[16];
      std::snprintf(need, sizeof need, "%d", stored);
      client_error(ctx, nullptr, routine, Err::kBufferTooSmall, need);
      return CS_FAIL;
    }
    if (stored > 0) std::memcpy(data->buffer, e.data.data(), e.data.size());
    return CS_SUCCEED;
  }
  data->buflen = 0;
  return name.thinkexists == CS_TRUE ? CS_FAIL : CS_SUCCEED;
}

CS_RETCODE object_clear(const CS_OBJNAME &name, const KeyArg &key, const ConnFilter &only) {
  Store &s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  const bool cleared = s.index.erase(key, [&only](const Entry &e) { return holds(e, only); });
  if (!cleared && name.thinkexists == CS_TRUE) return CS_FAIL;
  return CS_SUCCEED;
}

}  // namespace

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API CS_RETCODE cs__objects(CS_CONTEXT *ctx, CS_INT action, CS_OBJNAME *name,
                                  CS_OBJDATA *data) {
  CS_RETCODE rc;
  if (hook_fire(Call::cs__objects, &rc)) return rc;
  if (ctx == nullptr || !handle_live(ctx)) return CS_FAIL;
  const char *routine = "cs__objects";
  const bool on_connection = (action & CS_OBJ_ON_CONNECTION) != 0;
  action &= ~CS_OBJ_ON_CONNECTION;
  if (on_connection && data == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "object data");
    return CS_FAIL;
  }
  const ConnFilter only{on_connection, on_connection ? data->connection : nullptr};
  if ((action != CS_SET && action != CS_GET && action != CS_CLEAR) ||
      (on_connection && action == CS_SET)) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", action | (on_connection ? CS_OBJ_ON_CONNECTION : 0));
    client_error(ctx, nullptr, routine, Err::kBadAction, text);
    return CS_FAIL;
  }
  if (name == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "object name");
    return CS_FAIL;
  }
  KeyArg key;
  const char *why = "";
  if (!read_key(*name, &key, &why)) {
    client_error(ctx, nullptr, routine, Err::kObjectKey, why);
    return CS_FAIL;
  }
  switch (action) {
    case CS_SET:
      return object_set(ctx, key, data);
    case CS_GET:
      return object_get(ctx, *name, key, data, only);
    default:
      return object_clear(*name, key, only);
  }
}

}  // extern "C"
