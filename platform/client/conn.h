/*
 * conn.h: the connection and command records, and what the connection, command and result
 * modules share.
 *
 * NOTES
 * Lifecycle of a connection:
 *
 *   ct_con_alloc --> allocated --ct_connect--> connected --ct_close--> allocated --ct_con_drop
 *                                                 |  ^
 *                      server drop / drop hook    v  | ct_close(CS_FORCE_CLOSE)
 *                                            connected + dead
 *
 * CS_CON_STATUS reads CS_CONSTAT_CONNECTED while logged in (dead or not) and adds
 * CS_CONSTAT_DEAD once the link broke; a dead connection fails every request and a normal
 * close, and only a forced close takes it back to allocated.
 *
 * Lifecycle of a command's results (Phase):
 *
 *   kIdle --ct_command/ct_cursor/ct_dynamic--> kInitiated --ct_send--> kSent
 *   kSent --first ct_results runs the request--> kResults --CS_END_RESULTS--> kDone
 *   kDone --ct_send (the same definition again)--> kSent
 *   any  --ct_cancel(CS_CANCEL_ALL)--> kIdle;  kSent/kResults --CS_CANCEL_PENDING--> kDone
 *
 * The request runs in the first ct_results, not in ct_send: that is where callers expect to
 * wait for the server (the XA library gives up its serialization mutex around ct_results
 * only). At most one command of a connection is between kSent and kDone (the connection's
 * `active` command).
 *
 * Locking: the connection's mutex guards the connection and all its commands. It is never
 * held while a request runs in the transport or while a callback runs, so ct_cancel from
 * another thread gets through; `busy` keeps a second thread from using the connection at the
 * same time.
 */
#ifndef ZORCLI_CONN_H
#define ZORCLI_CONN_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/client/internal.h"
#include "platform/client/lock.h"
#include "platform/client/transport.h"
#include "qvs/reply.h"

namespace zorcli {

inline constexpr int kConPropCount = 24;  // rows of the connection-property table
inline constexpr int kOptionCount = 25;   // rows of the option table
inline constexpr int kCapabilityLimit = 64;
inline constexpr CS_INT kMaxParamText = 255;
inline constexpr int32_t kCursorBatch = 64;  // rows a cursor fetch asks the server for

enum class Phase { kIdle, kInitiated, kSent, kResults, kDone };

struct Binding {
  bool bound = false;
  CS_DATAFMT fmt{};
  CS_BYTE *buf = nullptr;
  CS_INT *datalen = nullptr;
  CS_INT *indicator = nullptr;
};

}  // namespace zorcli

struct cs_command {
  CS_CONNECTION *conn = nullptr;

  // What ct_send sends: one request, or several run in order (a cursor declared and opened
  // at once, a cursor closed and deallocated).
  std::vector<zorcli::Request> requests;
  // Parameters given to this definition: the first params_set of its request's. Those after
  // them are left from an earlier request and kept for their strings' room, so an RPC
  // defined after another fills them in place instead of allocating its texts anew; ct_send
  // drops them.
  size_t params_set = 0;
  bool more_text = false;  // the last language text was given with CS_MORE
  std::string scratch;     // the text argument of ct_command, read here to keep its room

  // The cursor of this command.
  std::string cursor_name;
  bool has_cursor = false;
  CS_INT cursor_status = CS_CURSTAT_NONE;

  zorcli::Phase phase = zorcli::Phase::kIdle;
  bool running = false;               // the request is in the transport
  bool cancel_requested = false;      // ct_cancel came while it ran
  bool cancel_keeps_command = false;  // ... with CS_CANCEL_PENDING
  qvs::Reply reply;
  size_t next_item = 0;      // next item of the reply for ct_results
  int current = -1;          // index of the current result item, -1: none
  size_t row = 0;            // next row of the current result for ct_fetch
  bool cursor_more = false;  // the current cursor result may have rows left on the server
  CS_INT row_count = -1;     // from the last CS_CMD_DONE
  std::vector<zorcli::Binding> binds;
};

struct cs_connection {
  CS_CONTEXT *ctx = nullptr;
  zorcli::Lock mu;
  zorcli::MsgSink sink;

  // Login properties.
  std::string user, password, appname, hostname;
  CS_INT props[zorcli::kConPropCount] = {};
  CS_INT options[zorcli::kOptionCount] = {};
  bool no_response[zorcli::kCapabilityLimit] = {};  // response capabilities set on

  bool connected = false;
  bool dead = false;
  // A call is using the connection outside its lock. Set and cleared under the lock; the
  // check every call starts with reads it without, as a check made under the lock would be
  // just as stale once the lock is given up.
  std::atomic<bool> busy{false};
  std::string server;
  std::unique_ptr<zorcli::Link> link;
  std::vector<CS_COMMAND *> commands;
  CS_COMMAND *active = nullptr;  // the command between ct_send and its end of results
};

namespace zorcli {

// Initial property, option and capability values of a new connection; its login time-out
// and reply poll come from the context.
void connection_defaults(CS_CONNECTION *conn, CS_INT login_timeout, CS_INT reply_poll);

// Hands the connection's CS_REPLY_POLL to its link. The caller holds the lock.
void apply_reply_poll(CS_CONNECTION *conn);

// Forgets a command's results and pending request (not its definition unless `all`).
// The caller holds the connection's lock.
void discard_results(CS_COMMAND *cmd, bool all);

// The connection's handle check: live and not busy. Raises the client message otherwise
// (a dead handle can only be reported nowhere).
bool connection_usable(CS_CONNECTION *conn, const char *routine);

// The busy check alone, for a connection known to be live: a live command's connection is
// (a connection is dropped only after its commands).
bool connection_idle(CS_CONNECTION *conn, const char *routine);

// Marks the connection dead (the link broke), discarding every command's results. The caller
// holds the connection's lock.
void mark_dead(CS_CONNECTION *conn);

// Converts a server message to the client record.
CS_SERVERMSG to_servermsg(const qvs::ServerMessage &m);

// Runs `body(&err, &detail)` under the command's connection lock; a failure it returns
// becomes a client message (err, detail) raised after the lock is given up.
template <typename Body>
CS_RETCODE with_lock(CS_COMMAND *cmd, const char *routine, Body body) {
  Err err = Err::kBadValue;
  std::string detail;
  CS_RETCODE rc;
  {
    std::lock_guard<Lock> lock(cmd->conn->mu);
    rc = body(&err, &detail);
  }
  if (rc != CS_SUCCEED) client_error(nullptr, cmd->conn, routine, err, detail.c_str());
  return rc;
}

// The command's current result, or null. The caller holds the connection's lock.
inline const qvs::Item *current_item(const CS_COMMAND *cmd) {
  if (cmd->phase != Phase::kResults || cmd->current < 0) return nullptr;
  return &cmd->reply.items[static_cast<size_t>(cmd->current)];
}

}  // namespace zorcli

#endif
