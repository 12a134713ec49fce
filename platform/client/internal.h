/*
 * internal.h: the context record and what every part of the client library shares: the
 * registry of live handles, the message sinks and the client-message catalogue.
 *
 * Nothing here is exported; the public names are in zorcli/zorcli.h.
 */
#ifndef ZORCLI_INTERNAL_H
#define ZORCLI_INTERNAL_H

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "zorcli/zorcli.h"

namespace zorcli {

// Inline messages kept per handle before the oldest-first queue stops taking more. The XA
// library switches its context to inline handling and never reads it, so an unbounded queue
// would grow for the life of the process.
inline constexpr CS_INT kDefaultMsgLimit = 1024;

// Where the messages of a context or a connection go: the installed callbacks, else (with
// inline handling on) the queues that cs_diag / ct__diag read.
struct MsgSink {
  CS_CLIENTMSG_FUNC client_cb = nullptr;
  CS_SERVERMSG_FUNC server_cb = nullptr;
  bool inline_on = false;
  CS_INT limit = kDefaultMsgLimit;
  std::deque<CS_CLIENTMSG> client;
  std::deque<CS_SERVERMSG> server;
};

// The library's own handlers that ct__diag / cs_diag CS_INIT install; ct_callback CS_GET
// reports them, so callers can tell inline handling from an application's callback.
CS_RETCODE inline_client_handler(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_CLIENTMSG *msg);
CS_RETCODE inline_server_handler(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_SERVERMSG *msg);

// Diagnostic operations shared by cs_diag (context) and ct__diag (connection). The caller
// holds the lock that guards the sink.
CS_RETCODE diag_operation(MsgSink &sink, CS_INT operation, CS_INT type, CS_INT index,
                          CS_VOID *buffer);

// Queue a message on a sink (the inline handlers use it). The caller holds the sink's lock.
void sink_store(MsgSink &sink, const CS_CLIENTMSG &msg);
void sink_store(MsgSink &sink, const CS_SERVERMSG &msg);

// Client-message catalogue. Each entry fixes the number's four bytes and the text.
enum class Err : int {
  kBadVersion,
  kBadAction,
  kBadProperty,
  kBadValue,
  kBadLength,
  kBufferTooSmall,
  kNullArgument,
  kBadHandle,
  kNoMemory,
  kNotInitialised,
  kReadOnly,
  kLoginTimeOnly,
  kNoServerName,
  kUnknownServer,
  kBadInterfaces,
  kTransportUnavailable,
  kLoginRefused,
  kMaxConnect,
  kAlreadyConnected,
  kNotConnected,
  kDead,
  kConnectionBusy,
  kResultsPending,
  kNoCommand,
  kBadCommandType,
  kTextTooLong,
  kBadDatatype,
  kNoCurrentResult,
  kBadItem,
  kCountMismatch,
  kTruncated,
  kConversion,
  kBadCancelType,
  kNoCursor,
  kBadCursorState,
  kObjectKey,
  kHasConnections,
  kStillOpen,
  kWriteOnly,
  kCount
};

struct ErrDef {
  CS_BYTE layer;
  CS_BYTE origin;
  CS_BYTE severity;
  CS_BYTE number;
  const char *text;  // printf format; at most one %s, filled by the detail argument
};

const ErrDef &err_def(Err e);

// Raises a client message for a failed call. With a connection the message goes to the
// connection's sink, else to the context's; with neither it is dropped. Callbacks run outside
// every lock of the library. Cold, so that the failure paths leave the calls' straight code.
[[gnu::cold]] void client_error(CS_CONTEXT *ctx, CS_CONNECTION *conn, const char *routine, Err e,
                                const char *detail = nullptr);

// Delivers a server message (from the server's reply) on a connection.
void server_message(CS_CONNECTION *conn, const CS_SERVERMSG &msg);

// Live handles. A pointer is live from its registration until its removal; calls made with
// anything else fail without touching memory.
void handle_add(const void *h);
void handle_remove(const void *h);
bool handle_live(const void *h);

// A number as text, for the detail of a client message.
struct Num {
  char text[16];
  explicit Num(CS_INT v) { std::snprintf(text, sizeof text, "%d", v); }
};

// Copies a text property in: len is a byte count or CS_NULLTERM. False on a bad length.
bool text_in(const CS_VOID *buf, CS_INT len, std::string *out);

// Copies a text property out without a terminator; sets *outlen to the full length and fails
// when the buffer cannot hold it.
bool text_out(const std::string &value, CS_VOID *buf, CS_INT buflen, CS_INT *outlen);

// The context's CS_IFILE (empty: the default search), read under the context's lock.
std::string context_ifile(CS_CONTEXT *ctx);

}  // namespace zorcli

// A client-library context: one per accepted version from cs_ctx_global (never freed), or
// one per cs_ctx_alloc until cs_ctx_drop.
struct cs_context {
  CS_INT version = 0;
  bool global = false;

  std::mutex mu;  // guards everything below
  bool ct_ready = false;
  zorcli::MsgSink sink;
  std::string ifile;  // CS_IFILE; empty: the default search
  CS_INT login_timeout = 60;
  CS_INT timeout = CS_NO_LIMIT;
  CS_INT max_connect = 25;
  CS_INT textlimit = CS_NO_LIMIT;
  CS_BOOL hidden_keys = CS_FALSE;
  CS_BOOL nointerrupt = CS_FALSE;
  CS_BOOL extra_inf = CS_FALSE;
  CS_BOOL ansi_binds = CS_FALSE;
  CS_INT dt_convfmt = CS_DATES_SHORT;
  CS_INT reply_poll = 0;  // CS_REPLY_POLL, microseconds; what new connections start with

  std::atomic<int> connections{0};  // allocated connections
  std::atomic<int> logged_in{0};    // connections with a live login
};

#endif
