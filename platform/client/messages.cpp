/*
 * messages.cpp: client and server messages: the catalogue, delivery to callbacks or inline
 * queues, cs_diag / ct__diag and ct_callback.
 *
 * NOTES
 * A context and every connection have a MsgSink. ct_con_alloc copies the context's callback
 * slots and inline switch into the new connection, so a context switched to inline handling
 * (cs_diag CS_INIT) gives inline connections. ct__diag CS_INIT installs the library's own
 * handlers in the connection's slots; ct_callback CS_GET then reports those handlers, which
 * is how a caller tells inline handling from an application callback. A message goes to the
 * slot's function; an empty slot stores the message when inline handling is on and drops it
 * otherwise. Callbacks are called with no lock of the library held, so they may call back in.
 */
#include <cstdio>
#include <cstring>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"
#include "platform/client/internal.h"

namespace zorcli {

namespace {

// Layers and origins of the message number (bits 24-31 and 16-23).
constexpr CS_BYTE kLayerApi = 1;
constexpr CS_BYTE kLayerNet = 5;
constexpr CS_BYTE kOriginUser = 1;
constexpr CS_BYTE kOriginInternal = 2;
constexpr CS_BYTE kOriginExternal = 3;

// Indexed by Err; the order must follow the enum.
constexpr ErrDef kErrDefs[] = {
    /* kBadVersion */ {kLayerApi, kOriginUser, CS_SV_CONFIG_FAIL, 1, "version %s is not supported"},
    /* kBadAction */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 2, "invalid action %s"},
    /* kBadProperty */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 3, "unknown property %s"},
    /* kBadValue */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 4, "invalid value %s"},
    /* kBadLength */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 5, "invalid length %s"},
    /* kBufferTooSmall */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 6, "the buffer is too small, %s bytes needed"},
    /* kNullArgument */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 7, "a required argument is null: %s"},
    /* kBadHandle */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 8,
     "the handle is not valid (dropped or never allocated)"},
    /* kNoMemory */ {kLayerApi, kOriginInternal, CS_SV_RESOURCE_FAIL, 9, "out of memory"},
    /* kNotInitialised */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 10, "ct_init has not been called on this context"},
    /* kReadOnly */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 11, "property %s is read-only"},
    /* kLoginTimeOnly */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 12, "property %s cannot be changed while connected"},
    /* kNoServerName */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 13, "no server name given"},
    /* kUnknownServer */
    {kLayerNet, kOriginExternal, CS_SV_CONFIG_FAIL, 14, "server %s is not in the interfaces file"},
    /* kBadInterfaces */
    {kLayerNet, kOriginExternal, CS_SV_CONFIG_FAIL, 15, "the interfaces file cannot be used: %s"},
    /* kTransportUnavailable */
    {kLayerNet, kOriginExternal, CS_SV_CONFIG_FAIL, 16, "transport %s is not available"},
    /* kLoginRefused */
    {kLayerNet, kOriginExternal, CS_SV_COMM_FAIL, 17, "the server refused the login: %s"},
    /* kMaxConnect */
    {kLayerApi, kOriginUser, CS_SV_RESOURCE_FAIL, 18,
     "the context's connection limit (%s) is reached"},
    /* kAlreadyConnected */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 19, "the connection is already open"},
    /* kNotConnected */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 20, "the connection is not open"},
    /* kDead */ {kLayerNet, kOriginExternal, CS_SV_COMM_FAIL, 21, "the connection is dead: %s"},
    /* kConnectionBusy */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 22,
     "the connection is in use by another command or thread"},
    /* kResultsPending */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 23, "the command has results pending"},
    /* kNoCommand */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 24, "no command has been initiated"},
    /* kBadCommandType */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 25, "invalid command type %s"},
    /* kTextTooLong */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 26, "the text is too long: %s"},
    /* kBadDatatype */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 27, "datatype %s is not supported"},
    /* kNoCurrentResult */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 28, "there is no current result set"},
    /* kBadItem */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 29, "item %s does not exist"},
    /* kCountMismatch */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 30, "bound columns must all have the same count"},
    /* kTruncated */ {kLayerApi, kOriginUser, CS_SV_INFORM, 31, "data truncated in column %s"},
    /* kConversion */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 32, "conversion failed in column %s"},
    /* kBadCancelType */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 34, "cancel type %s is not valid here"},
    /* kNoCursor */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 35, "the command has no cursor"},
    /* kBadCursorState */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 36, "the cursor is not in a state that allows %s"},
    /* kObjectKey */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 37, "invalid object name: %s"},
    /* kHasConnections */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 38, "the context still has connections"},
    /* kStillOpen */
    {kLayerApi, kOriginUser, CS_SV_API_FAIL, 39, "the connection is still open: close it first"},
    /* kWriteOnly */ {kLayerApi, kOriginUser, CS_SV_API_FAIL, 40, "property %s cannot be read"},
};
// This checks the number of rows, not their order: two swapped rows still compile and give wrong
// texts. A row's message number is not its index either: kBadVersion at index 0 has number 1,
// kBadCancelType at index 32 has 34.
static_assert(sizeof(kErrDefs) / sizeof(kErrDefs[0]) == static_cast<int>(Err::kCount),
              "one definition per client error");

// Formats in two steps, the catalogue text with its detail first and then the routine name in
// front, so that full stops can be trimmed in between. `routine` must not be null.
CS_CLIENTMSG make_client(const char *routine, Err e, const char *detail) {
  const ErrDef &d = err_def(e);
  CS_CLIENTMSG m;
  std::memset(&m, 0, sizeof m);
  m.severity = d.severity;
  // For kUnknownServer, layer 5, origin 3 and number 14 give 0x0503ss0E, with the severity as ss.
  // The casts keep the shifts unsigned, so a large layer byte cannot run into a sign bit.
  m.msgnumber = static_cast<CS_INT>((static_cast<uint32_t>(d.layer) << 24) |
                                    (static_cast<uint32_t>(d.origin) << 16) |
                                    (static_cast<uint32_t>(d.severity) << 8) | d.number);
  // The 64 bytes held back leave room for the routine name, "(): " and the closing stop, so a long
  // detail is cut here and the message still ends properly.
  char text[CS_MAX_MSG - 64];
  // The catalogue texts hold at most one %s; an absent detail reads as an empty text.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  // The detail is passed for texts without a %s too; printf formatting ignores surplus arguments.
  std::snprintf(text, sizeof text, d.text, detail != nullptr ? detail : "");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  // One full stop at the end, also when the detail (a server's text) brings its own.
  size_t tl = std::strlen(text);
  while (tl > 0 && text[tl - 1] == '.') text[--tl] = '\0';
  // With kBadAction and the detail "or argument", cs_diag's failure reads "cs_diag(): invalid
  // action or argument."
  const int n = std::snprintf(m.msgstring, sizeof m.msgstring, "%s(): %s.", routine, text);
  // snprintf returns the length it wanted to write, so a cut message is clamped to what the buffer
  // holds without its terminator.
  m.msgstringlen = n < 0 ? 0 : (n >= CS_MAX_MSG ? CS_MAX_MSG - 1 : n);
  return m;
}

// A full queue drops the new message silently and keeps the oldest ones. A limit of 0 stores
// nothing.
void store_bounded(MsgSink &sink, std::deque<CS_CLIENTMSG> &q, const CS_CLIENTMSG &m) {
  if (static_cast<CS_INT>(q.size()) >= sink.limit) return;
  q.push_back(m);
}

void store_bounded(MsgSink &sink, std::deque<CS_SERVERMSG> &q, const CS_SERVERMSG &m) {
  if (static_cast<CS_INT>(q.size()) >= sink.limit) return;
  q.push_back(m);
}

bool valid_type(CS_INT type) {
  return type == CS_CLIENTMSG_TYPE || type == CS_SERVERMSG_TYPE || type == CS_ALLMSG_TYPE;
}

}  // namespace

// There is no range check, so kCount must not be passed: it would index one past the table.
const ErrDef &err_def(Err e) {
  return kErrDefs[static_cast<int>(e)];
}

// Both queues obey the same limit but are counted separately, so by default one sink can hold 1024
// client and 1024 server messages.
void sink_store(MsgSink &sink, const CS_CLIENTMSG &msg) {
  store_bounded(sink, sink.client, msg);
}
void sink_store(MsgSink &sink, const CS_SERVERMSG &msg) {
  store_bounded(sink, sink.server, msg);
}

// Has the signature of an application callback, so it can sit in a sink's slot and be called like
// one. It takes the lock itself and must therefore be called without it. A connection that is no
// longer live falls back to the context's sink.
CS_RETCODE inline_client_handler(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_CLIENTMSG *msg) {
  if (msg == nullptr) return CS_FAIL;
  // Liveness is tested before conn->mu is touched, since the lock lies inside the record that may
  // be gone.
  if (conn != nullptr && handle_live(conn)) {
    std::lock_guard<Lock> lock(conn->mu);
    sink_store(conn->sink, *msg);
  } else if (ctx != nullptr) {
    std::lock_guard<std::mutex> lock(ctx->mu);
    sink_store(ctx->sink, *msg);
  }
  return CS_SUCCEED;
}

// Unlike the client handler it has no fallback to the context: without a live connection the
// message is refused.
CS_RETCODE inline_server_handler(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_SERVERMSG *msg) {
  (void)ctx;
  if (msg == nullptr || conn == nullptr || !handle_live(conn)) return CS_FAIL;
  std::lock_guard<Lock> lock(conn->mu);
  sink_store(conn->sink, *msg);
  return CS_SUCCEED;
}

// The slot is copied under the lock and called after the lock's scope has ended. Callers must not
// hold the lock of the connection or context they pass, because it is taken here and is not
// recursive.
void client_error(CS_CONTEXT *ctx, CS_CONNECTION *conn, const char *routine, Err e,
                  const char *detail) {
  CS_CLIENTMSG m = make_client(routine, e, detail);
  CS_CLIENTMSG_FUNC fn = nullptr;
  if (conn != nullptr) {
    std::unique_lock<Lock> lock(conn->mu);
    // Replaces whatever the caller passed, so ct__diag can give a null context and the callback
    // still receives the connection's own.
    ctx = conn->ctx;
    fn = conn->sink.client_cb;
    // An empty slot is settled while the lock is held, because sink_store requires it.
    if (fn == nullptr) {
      if (conn->sink.inline_on) sink_store(conn->sink, m);
      return;
    }
  } else if (ctx != nullptr) {
    std::unique_lock<std::mutex> lock(ctx->mu);
    fn = ctx->sink.client_cb;
    if (fn == nullptr) {
      if (ctx->sink.inline_on) sink_store(ctx->sink, m);
      return;
    }
  } else {
    return;
  }
  // The callback gets a pointer to a local, valid only during the call; the inline handler copies
  // the message for that reason. Its return value is ignored.
  fn(ctx, conn, &m);
}

// `conn` must be non-null and live, since it is locked without a test.
void server_message(CS_CONNECTION *conn, const CS_SERVERMSG &msg) {
  CS_SERVERMSG_FUNC fn = nullptr;
  CS_CONTEXT *ctx = nullptr;
  {
    // The inner block ends the lock before fn runs; inline_server_handler takes the same lock and
    // would otherwise wait for itself forever.
    std::lock_guard<Lock> lock(conn->mu);
    ctx = conn->ctx;
    fn = conn->sink.server_cb;
    if (fn == nullptr) {
      if (conn->sink.inline_on) sink_store(conn->sink, msg);
      return;
    }
  }
  // The callback takes a non-const pointer, so it gets a copy and cannot alter the caller's
  // message.
  CS_SERVERMSG copy = msg;
  fn(ctx, conn, &copy);
}

// Raises no message itself, since the caller still holds the sink's lock. It returns CS_FAIL, and
// cs_diag or ct__diag reports that after unlocking.
CS_RETCODE diag_operation(MsgSink &sink, CS_INT operation, CS_INT type, CS_INT index,
                          CS_VOID *buffer) {
  switch (operation) {
    // Replaces callbacks the application had installed, but leaves queued messages and the limit
    // as they are. The other arguments are not looked at.
    case CS_INIT:
      sink.inline_on = true;
      sink.client_cb = inline_client_handler;
      sink.server_cb = inline_server_handler;
      return CS_SUCCEED;
    case CS_CLEAR:
      if (!valid_type(type)) return CS_FAIL;
      // Each test excludes only the opposite type, so CS_ALLMSG_TYPE passes both and clears both
      // queues. CS_STATUS counts in the same way.
      if (type != CS_SERVERMSG_TYPE) sink.client.clear();
      if (type != CS_CLIENTMSG_TYPE) sink.server.clear();
      return CS_SUCCEED;
    case CS_GET: {
      // Indexes start at 1, the oldest message. Refusing anything lower here keeps the subtraction
      // below from wrapping to a huge size_t.
      if (!sink.inline_on || buffer == nullptr || index < 1) return CS_FAIL;
      const auto i = static_cast<size_t>(index - 1);
      if (type == CS_CLIENTMSG_TYPE) {
        // Running past the end is CS_NOMSG and not CS_FAIL, so a loop that reads until nothing is
        // left raises no client error. Reading removes nothing; messages stay until CS_CLEAR.
        if (i >= sink.client.size()) return CS_NOMSG;
        // No length is passed in, so the caller's buffer must have room for a whole CS_CLIENTMSG.
        std::memcpy(buffer, &sink.client[i], sizeof(CS_CLIENTMSG));
        return CS_SUCCEED;
      }
      if (type == CS_SERVERMSG_TYPE) {
        if (i >= sink.server.size()) return CS_NOMSG;
        std::memcpy(buffer, &sink.server[i], sizeof(CS_SERVERMSG));
        return CS_SUCCEED;
      }
      return CS_FAIL;
    }
    case CS_STATUS: {
      if (!valid_type(type) || buffer == nullptr) return CS_FAIL;
      size_t n = 0;
      if (type != CS_SERVERMSG_TYPE) n += sink.client.size();
      if (type != CS_CLIENTMSG_TYPE) n += sink.server.size();
      *static_cast<CS_INT *>(buffer) = static_cast<CS_INT>(n);
      return CS_SUCCEED;
    }
    // Here the buffer is input. The type is checked but does not select a queue: the one limit
    // covers both. Lowering it discards nothing already queued, it only stops new messages while a
    // queue is at or over the limit.
    case CS_MSGLIMIT: {
      if (!valid_type(type) || buffer == nullptr) return CS_FAIL;
      const CS_INT limit = *static_cast<const CS_INT *>(buffer);
      if (limit < 0) return CS_FAIL;
      sink.limit = limit;
      return CS_SUCCEED;
    }
    default:
      return CS_FAIL;
  }
}

}  // namespace zorcli

using namespace zorcli;

namespace {

// `func` changes meaning with the action: for CS_GET it is the address of a variable that receives
// the handler, for CS_SET it is the handler itself. A null CS_SET empties the slot; if inline
// handling is on, messages are then queued directly by client_error and server_message. The caller
// holds the sink's lock.
CS_RETCODE callback_on(MsgSink &sink, CS_INT action, CS_INT type, CS_VOID *func) {
  if (type != CS_CLIENTMSG_CB && type != CS_SERVERMSG_CB) return CS_FAIL;
  if (action == CS_GET) {
    if (func == nullptr) return CS_FAIL;
    if (type == CS_CLIENTMSG_CB) {
      *static_cast<CS_CLIENTMSG_FUNC *>(func) = sink.client_cb;
    } else {
      *static_cast<CS_SERVERMSG_FUNC *>(func) = sink.server_cb;
    }
    return CS_SUCCEED;
  }
  if (action == CS_SET) {
    // The function pointer travels in a data pointer, as the interface has it.
    if (type == CS_CLIENTMSG_CB) {
      sink.client_cb = reinterpret_cast<CS_CLIENTMSG_FUNC>(func);
    } else {
      sink.server_cb = reinterpret_cast<CS_SERVERMSG_FUNC>(func);
    }
    return CS_SUCCEED;
  }
  return CS_FAIL;
}

}  // namespace

extern "C" {

ZORCLI_API CS_RETCODE cs_diag(CS_CONTEXT *ctx, CS_INT operation, CS_INT type, CS_INT index,
                              CS_VOID *buffer) {
  CS_RETCODE rc;
  // When a hook fires, its result is returned before any argument is checked.
  if (hook_fire(Call::cs_diag, &rc)) return rc;
  // A dead handle fails without a message, as there is no sink left to raise one on.
  if (ctx == nullptr || !handle_live(ctx)) return CS_FAIL;
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    rc = diag_operation(ctx->sink, operation, type, index, buffer);
  }
  // Must stay outside the block above, because client_error locks ctx->mu again. With inline
  // handling on, the error joins the client queue itself: a CS_GET with index 0 fails and leaves
  // one more message to read.
  if (rc == CS_FAIL) client_error(ctx, nullptr, "cs_diag", Err::kBadAction, "or argument");
  return rc;
}

// Works on the connection's own sink, so CS_INIT or CS_CLEAR here leaves the context and other
// connections alone.
ZORCLI_API CS_RETCODE ct__diag(CS_CONNECTION *conn, CS_INT operation, CS_INT type, CS_INT index,
                               CS_VOID *buffer) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct__diag, &rc)) return rc;
  if (conn == nullptr || !handle_live(conn)) return CS_FAIL;
  {
    std::lock_guard<Lock> lock(conn->mu);
    rc = diag_operation(conn->sink, operation, type, index, buffer);
  }
  if (rc == CS_FAIL) client_error(nullptr, conn, "ct__diag", Err::kBadAction, "or argument");
  return rc;
}

ZORCLI_API CS_RETCODE ct_callback(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_INT action, CS_INT type,
                                  CS_VOID *func) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_callback, &rc)) return rc;
  // A given connection takes precedence and ctx is then ignored. If that connection is not live
  // the call fails instead of falling back to the context.
  if (conn != nullptr) {
    if (!handle_live(conn)) return CS_FAIL;
    {
      std::lock_guard<Lock> lock(conn->mu);
      rc = callback_on(conn->sink, action, type, func);
    }
    // A failed call has not changed the slot, so the error still reaches the handler that was
    // installed before.
    if (rc != CS_SUCCEED) client_error(nullptr, conn, "ct_callback", Err::kBadAction, "or type");
    return rc;
  }
  if (ctx == nullptr || !handle_live(ctx)) return CS_FAIL;
  {
    std::lock_guard<std::mutex> lock(ctx->mu);
    rc = callback_on(ctx->sink, action, type, func);
  }
  if (rc != CS_SUCCEED) client_error(ctx, nullptr, "ct_callback", Err::kBadAction, "or type");
  return rc;
}

}  // extern "C"
