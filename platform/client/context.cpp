/*
 * context.cpp: contexts and versions (cs_ctx_global, cs_ctx_alloc, cs_ctx_drop, ct_init,
 * ct_exit), context properties (ct_config, cs_config, cs_dt_info).
 *
 * NOTES
 * cs_ctx_global hands out one context per accepted version for the life of the process; the
 * XA library and the application both ask for it and must get the same one. Those contexts
 * are never freed (not even at exit), because other shared objects may still use them from
 * their own static destructors.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/client/hooks.h"
#include "platform/client/internal.h"
#include "platform/client/reply_poll.h"
#include "platform/client/threads.h"
#include "zorcli/version.h"

using namespace zorcli;

namespace {

// The versions a caller may ask for. A version's position here is also its slot in global_context,
// so adding one at the end is enough to give it a shared context.
constexpr CS_INT kVersions[] = {CS_VERSION_110, CS_VERSION_110_NO_LRGID,
                                CS_VERSION_125, CS_VERSION_125_NO_LRGID,
                                CS_VERSION_150, CS_VERSION_150_NO_LRGID};
constexpr int kVersionCount = sizeof(kVersions) / sizeof(kVersions[0]);

// Returns the position in kVersions, or -1 for a version that is not accepted; the match is exact,
// with no rounding to a near version.
int version_index(CS_INT version) {
  for (int i = 0; i < kVersionCount; ++i) {
    if (kVersions[i] == version) return i;
  }
  return -1;
}

// The index must come from version_index and not be -1, as it is used unchecked. Each version has
// its own once flag, so threads asking for the same version get one context, while a first request
// for another version does not wait for it.
CS_CONTEXT *global_context(int index) {
  static CS_CONTEXT *contexts[kVersionCount];
  static std::once_flag once[kVersionCount];
  std::call_once(once[index], [index] {
    auto *c = new (std::nothrow) CS_CONTEXT;
    if (c == nullptr) return;
    c->version = kVersions[index];
    c->global = true;
    // Registered before the pointer is stored in its slot, so whoever receives the context holds a
    // handle that already passes the live check.
    handle_add(c);
    contexts[index] = c;
  });
  return contexts[index];
}

// The integer and boolean context properties, walked by ct_config.
enum class Kind { kBool, kTimeout, kPositive, kLimit, kReplyPoll };

// One row ties a property code to its rule for valid values, the member that holds it and the
// value CS_CLEAR puts back. An integer property added as a row needs no new branch in ct_config.
struct IntProp {
  CS_INT code;
  Kind kind;
  CS_INT cs_context::*field;
  CS_INT initial;
};

constexpr IntProp kIntProps[] = {
    {CS_LOGIN_TIMEOUT, Kind::kTimeout, &cs_context::login_timeout, 60},
    {CS_TIMEOUT, Kind::kTimeout, &cs_context::timeout, CS_NO_LIMIT},
    {CS_MAX_CONNECT, Kind::kPositive, &cs_context::max_connect, 25},
    {CS_TEXTLIMIT, Kind::kLimit, &cs_context::textlimit, CS_NO_LIMIT},
    {CS_HIDDEN_KEYS, Kind::kBool, &cs_context::hidden_keys, CS_FALSE},
    {CS_NOINTERRUPT, Kind::kBool, &cs_context::nointerrupt, CS_FALSE},
    {CS_EXTRA_INF, Kind::kBool, &cs_context::extra_inf, CS_FALSE},
    {CS_CTX_ANSI_BINDS, Kind::kBool, &cs_context::ansi_binds, CS_FALSE},
    {CS_REPLY_POLL, Kind::kReplyPoll, &cs_context::reply_poll, 0},
};

// Returns a pointer into the static table, valid for the life of the process, or null when the
// code is not an integer property and ct_config has to try its own cases.
const IntProp *find_int_prop(CS_INT code) {
  for (const IntProp &p : kIntProps) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// The kinds differ mainly at zero and at CS_NO_LIMIT. Zero is accepted for CS_TIMEOUT (kTimeout)
// but refused for CS_TEXTLIMIT (kLimit); both accept CS_NO_LIMIT, which kPositive, used for
// CS_MAX_CONNECT, refuses.
bool valid_int(Kind kind, CS_INT v) {
  switch (kind) {
    case Kind::kBool:
      return v == CS_TRUE || v == CS_FALSE;
    case Kind::kTimeout:
      return v >= 0 || v == CS_NO_LIMIT;
    case Kind::kPositive:
      return v > 0;
    case Kind::kLimit:
      return v > 0 || v == CS_NO_LIMIT;
    case Kind::kReplyPoll:
      return valid_reply_poll(v);
  }
  return false;
}

bool context_ok(CS_CONTEXT *ctx) {
  return ctx != nullptr && handle_live(ctx);
}

// Handles all three actions for one table row; ct_config has already ruled out other actions, so
// what is left after CS_CLEAR and CS_GET is CS_SET. The buffer's length is not passed in: the
// caller's buffer must hold a whole CS_INT.
CS_RETCODE int_property(CS_CONTEXT *ctx, const IntProp &p, CS_INT action, CS_VOID *buf,
                        CS_INT *outlen) {
  const char *routine = "ct_config";
  // Comes before the null test because clearing needs no buffer.
  if (action == CS_CLEAR) {
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->*p.field = p.initial;
    return CS_SUCCEED;
  }
  if (buf == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "buffer");
    return CS_FAIL;
  }
  if (action == CS_GET) {
    std::lock_guard<std::mutex> lock(ctx->mu);
    *static_cast<CS_INT *>(buf) = ctx->*p.field;
    if (outlen != nullptr) *outlen = sizeof(CS_INT);
    return CS_SUCCEED;
  }
  const CS_INT v = *static_cast<const CS_INT *>(buf);
  // Checked before the lock is taken, so the error is raised without it and a refused value leaves
  // the old one in place.
  if (!valid_int(p.kind, v)) {
    client_error(ctx, nullptr, routine, Err::kBadValue, Num(v).text);
    return CS_FAIL;
  }
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->*p.field = v;
  return CS_SUCCEED;
}

}  // namespace

namespace zorcli {

// The context's interfaces-file path, for the connection layer.
std::string context_ifile(CS_CONTEXT *ctx) {
  std::lock_guard<std::mutex> lock(ctx->mu);
  return ctx->ifile;
}

}  // namespace zorcli

extern "C" {

ZORCLI_API CS_RETCODE cs_ctx_global(CS_INT version, CS_CONTEXT **ctx) {
  if (ctx == nullptr) return CS_FAIL;
  *ctx = nullptr;
  CS_RETCODE rc;
  if (hook_fire(Call::cs_ctx_global, &rc)) return rc;
  const int i = version_index(version);
  // A version outside the table and one refused by the test hook look the same to the caller:
  // CS_FAIL with a null context. No message is raised, as there is no context to raise it on.
  if (i < 0 || hook_version_refused(version)) return CS_FAIL;
  CS_CONTEXT *c = global_context(i);
  if (c == nullptr) return CS_MEM_ERROR;
  *ctx = c;
  return CS_SUCCEED;
}

// Gives a new context on every call, outside the shared slots of cs_ctx_global; the caller ends
// its life with cs_ctx_drop.
ZORCLI_API CS_RETCODE cs_ctx_alloc(CS_INT version, CS_CONTEXT **ctx) {
  if (ctx == nullptr) return CS_FAIL;
  *ctx = nullptr;
  CS_RETCODE rc;
  if (hook_fire(Call::cs_ctx_alloc, &rc)) return rc;
  if (version_index(version) < 0 || hook_version_refused(version)) return CS_FAIL;
  auto *c = new (std::nothrow) CS_CONTEXT;
  if (c == nullptr) return CS_MEM_ERROR;
  c->version = version;
  handle_add(c);
  *ctx = c;
  return CS_SUCCEED;
}

ZORCLI_API CS_RETCODE cs_ctx_drop(CS_CONTEXT *ctx) {
  CS_RETCODE rc;
  if (hook_fire(Call::cs_ctx_drop, &rc)) return rc;
  if (!context_ok(ctx)) return CS_FAIL;
  // A shared context is refused whatever its state, since others in the process may hold the same
  // pointer.
  if (ctx->global) {
    client_error(ctx, nullptr, "cs_ctx_drop", Err::kBadHandle);
    return CS_FAIL;
  }
  // Connections point back to their context, so it may go only when the last one has been dropped;
  // closing them is not enough.
  if (ctx->connections.load() != 0) {
    client_error(ctx, nullptr, "cs_ctx_drop", Err::kHasConnections);
    return CS_FAIL;
  }
  // Taken out of the live set before the delete, so later calls with this pointer fail context_ok.
  handle_remove(ctx);
  delete ctx;
  return CS_SUCCEED;
}

ZORCLI_API CS_RETCODE ct_init(CS_CONTEXT *ctx, CS_INT version) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_init, &rc)) return rc;
  if (!context_ok(ctx)) return CS_FAIL;
  // The version must be the one the context was made with. Calling again with that version
  // succeeds and changes nothing, which lets two users of a shared context both initialise it.
  if (version != ctx->version) {
    client_error(ctx, nullptr, "ct_init", Err::kBadVersion, Num(version).text);
    return CS_FAIL;
  }
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->ct_ready = true;
  return CS_SUCCEED;
}

// The option has no effect: even a forced exit is refused while connections are allocated. Success
// only turns ct_ready off, so ct_con_alloc and ct_connect refuse until the next ct_init, while the
// context and its properties remain.
ZORCLI_API CS_RETCODE ct_exit(CS_CONTEXT *ctx, CS_INT option) {
  (void)option;
  CS_RETCODE rc;
  if (hook_fire(Call::ct_exit, &rc)) return rc;
  if (!context_ok(ctx)) return CS_FAIL;
  if (ctx->connections.load() != 0) {
    client_error(ctx, nullptr, "ct_exit", Err::kHasConnections);
    return CS_FAIL;
  }
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->ct_ready = false;
  return CS_SUCCEED;
}

// Checks the action once for all properties, then tries the integer table, the version string and
// the interfaces path in turn; a code none of them knows ends in kBadProperty.
ZORCLI_API CS_RETCODE ct_config(CS_CONTEXT *ctx, CS_INT action, CS_INT property, CS_VOID *buf,
                                CS_INT buflen, CS_INT *outlen) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_config, &rc)) return rc;
  if (!context_ok(ctx)) return CS_FAIL;
  const char *routine = "ct_config";
  if (action != CS_GET && action != CS_SET && action != CS_CLEAR) {
    client_error(ctx, nullptr, routine, Err::kBadAction, Num(action).text);
    return CS_FAIL;
  }
  if (const IntProp *p = find_int_prop(property)) return int_property(ctx, *p, action, buf, outlen);

  if (property == CS_VER_STRING) {
    if (action != CS_GET) {
      client_error(ctx, nullptr, routine, Err::kReadOnly, "CS_VER_STRING");
      return CS_FAIL;
    }
    const std::string text = kVersionText;
    if (!text_out(text, buf, buflen, outlen)) {
      // The message carries the length of the text, so the caller can see how much room was
      // needed.
      client_error(ctx, nullptr, routine, Err::kBufferTooSmall,
                   Num(static_cast<CS_INT>(text.size())).text);
      return CS_FAIL;
    }
    return CS_SUCCEED;
  }
  if (property == CS_IFILE) {
    if (action == CS_GET) {
      const std::string path = context_ifile(ctx);
      if (text_out(path, buf, buflen, outlen)) return CS_SUCCEED;
      client_error(ctx, nullptr, routine, Err::kBufferTooSmall,
                   Num(static_cast<CS_INT>(path.size())).text);
      return CS_FAIL;
    }
    std::string path;  // CS_CLEAR: back to the default search
    // Only CS_SET reads the buffer. CS_CLEAR may pass null and falls through with the empty path,
    // which is stored below.
    if (action == CS_SET && (buf == nullptr || !text_in(buf, buflen, &path))) {
      client_error(ctx, nullptr, routine, Err::kBadLength, Num(buflen).text);
      return CS_FAIL;
    }
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->ifile = path;
    return CS_SUCCEED;
  }
  client_error(ctx, nullptr, routine, Err::kBadProperty, Num(property).text);
  return CS_FAIL;
}

// Serves a single read-only property, so the checks run from property to action to buffer and the
// first that fails names the error.
ZORCLI_API CS_RETCODE cs_config(CS_CONTEXT *ctx, CS_INT action, CS_INT property, CS_VOID *buf,
                                CS_INT buflen, CS_INT *outlen) {
  CS_RETCODE rc;
  if (hook_fire(Call::cs_config, &rc)) return rc;
  if (!context_ok(ctx)) return CS_FAIL;
  const char *routine = "cs_config";
  if (property != CS_THREAD_RESOURCE) {
    client_error(ctx, nullptr, routine, Err::kBadProperty, Num(property).text);
    return CS_FAIL;
  }
  if (action != CS_GET) {
    client_error(ctx, nullptr, routine, Err::kReadOnly, "CS_THREAD_RESOURCE");
    return CS_FAIL;
  }
  if (buf == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "buffer");
    return CS_FAIL;
  }
  // CS_UNUSED as the length means the caller vouches for the room. Any other length must cover a
  // whole CS_THREAD, because the record is filled in without a further check.
  if (buflen != CS_UNUSED && buflen < static_cast<CS_INT>(sizeof(CS_THREAD))) {
    client_error(ctx, nullptr, routine, Err::kBufferTooSmall,
                 Num(static_cast<CS_INT>(sizeof(CS_THREAD))).text);
    return CS_FAIL;
  }
  fill_thread_record(static_cast<CS_THREAD *>(buf));
  if (outlen != nullptr) *outlen = sizeof(CS_THREAD);
  return CS_SUCCEED;
}

// Reads or sets the context's date conversion format, the one type supported. Locale and item are
// ignored, and so is the length: the buffer must hold a CS_INT for both actions.
ZORCLI_API CS_RETCODE cs_dt_info(CS_CONTEXT *ctx, CS_INT action, CS_LOCALE *locale, CS_INT type,
                                 CS_INT item, CS_VOID *buf, CS_INT buflen, CS_INT *outlen) {
  (void)locale;
  (void)item;
  (void)buflen;
  CS_RETCODE rc;
  if (hook_fire(Call::cs_dt_info, &rc)) return rc;
  if (!context_ok(ctx)) return CS_FAIL;
  const char *routine = "cs_dt_info";
  if (type != CS_DT_CONVFMT) {
    client_error(ctx, nullptr, routine, Err::kBadProperty, Num(type).text);
    return CS_FAIL;
  }
  if (action != CS_GET && action != CS_SET) {
    client_error(ctx, nullptr, routine, Err::kBadAction, Num(action).text);
    return CS_FAIL;
  }
  if (buf == nullptr) {
    client_error(ctx, nullptr, routine, Err::kNullArgument, "buffer");
    return CS_FAIL;
  }
  if (action == CS_GET) {
    std::lock_guard<std::mutex> lock(ctx->mu);
    *static_cast<CS_INT *>(buf) = ctx->dt_convfmt;
    if (outlen != nullptr) *outlen = sizeof(CS_INT);
    return CS_SUCCEED;
  }
  const CS_INT v = *static_cast<const CS_INT *>(buf);
  // Only these two formats are stored, so code reading dt_convfmt need not expect another value
  // set through here.
  if (v != CS_DATES_SHORT && v != CS_DATES_LONG) {
    client_error(ctx, nullptr, routine, Err::kBadValue, Num(v).text);
    return CS_FAIL;
  }
  std::lock_guard<std::mutex> lock(ctx->mu);
  ctx->dt_convfmt = v;
  return CS_SUCCEED;
}

}  // extern "C"
