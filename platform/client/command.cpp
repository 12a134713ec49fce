/*
 * command.cpp: commands: ct_cmd_alloc, ct_cmd_drop, ct_cmd_props, ct_command, ct__param,
 * ct_cursor, ct_dynamic and ct_send. What a command sends is a list of requests (transport.h);
 * the results are read by results.cpp.
 *
 * NOTES
 * Cursor state lives on the command that declared the cursor (CS_CUR_NAME, CS_CUR_STATUS):
 *   none --declare--> declared --open--> open --close--> closed --deallocate--> none
 *                        ^                                 |
 *                        +------------- open --------------+
 * A transition happens when the server has run its request without a failure (results.cpp);
 * ct_cursor only checks that the transition is allowed from the current state.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"

namespace zorcli {

namespace {

// Builds a command's request list and hands it over for sending. ct_command, ct_cursor and
// ct_dynamic validate their arguments, store one or two requests and set the phase to kInitiated;
// ct__param then adds parameters to a lone RPC or dynamic execute. ct_send writes nothing itself:
// it marks the command kSent and makes it the connection's active one. A new definition, a send or
// a drop is refused while the command is running or has results pending. Each routine asks
// hook_fire before its real work and returns the hook's code if that answers true.
bool definable(const CS_COMMAND *cmd) {
  return !cmd->running && cmd->phase != Phase::kSent && cmd->phase != Phase::kResults;
}

// Starts a new definition made of one request.
void define(CS_COMMAND *cmd, Request r) {
  cmd->requests.clear();
  cmd->requests.push_back(std::move(r));
  // params_set, not the vector's size, says how many parameters belong to the definition. Here the
  // two agree; after redefine the vector can be longer.
  cmd->params_set = cmd->requests[0].params.size();
  cmd->more_text = false;
  cmd->phase = Phase::kInitiated;
}

// Starts a new definition made of one empty request of this kind, in the room of the
// command's first request: a caller that sends one request after another on a command
// allocates nothing for the next one.
Request &redefine(CS_COMMAND *cmd, Request::Kind kind) {
  // Works for an empty list too, which grows to one request, and drops the second request of a
  // cursor batch.
  cmd->requests.resize(1);
  Request &r = cmd->requests[0];
  r.kind = kind;
  r.name.clear();
  r.text.clear();
  cmd->params_set = 0;  // the parameters stay, for their room
  r.rows = 0;
  cmd->more_text = false;
  cmd->phase = Phase::kInitiated;
  return r;
}

// A name argument (cursor name, statement id): a byte count or CS_NULLTERM, 1 to 255 bytes.
bool read_name(const CS_CHAR *name, CS_INT len, std::string *out) {
  return name != nullptr && text_in(name, len, out) && !out->empty() &&
         out->size() <= static_cast<size_t>(kMaxParamText);
}

}  // namespace

// Drops what is left of a reply and gives up the connection if this command held it. With `all`
// false the requests stay and only a sent or reading command moves to kDone, so a definition not
// yet sent remains kInitiated. With `all` true the definition goes as well and the command is
// idle. The cursor's name and status are untouched in both cases.
void discard_results(CS_COMMAND *cmd, bool all) {
  cmd->reply = qvs::Reply{};
  cmd->next_item = 0;
  cmd->current = -1;
  cmd->row = 0;
  cmd->cursor_more = false;
  cmd->binds.clear();
  if (cmd->phase == Phase::kSent || cmd->phase == Phase::kResults) cmd->phase = Phase::kDone;
  if (all) {
    cmd->requests.clear();
    cmd->more_text = false;
    cmd->phase = Phase::kIdle;
  }
  if (cmd->conn->active == cmd) cmd->conn->active = nullptr;
}

}  // namespace zorcli

using namespace zorcli;

namespace {

// The command's handle check and its connection's busy check; the message, if any, goes to
// the command's connection.
bool command_usable(CS_COMMAND *cmd, const char *routine) {
  // The order matters: cmd->conn may be read only after the handle has proved live.
  return handle_live(cmd) && connection_idle(cmd->conn, routine);
}

}  // namespace

extern "C" {

ZORCLI_API CS_RETCODE ct_cmd_alloc(CS_CONNECTION *conn, CS_COMMAND **cmd) {
  // The caller's pointer is cleared before anything else can fail, so on any later error it holds
  // null and not a stale handle.
  if (cmd == nullptr) return CS_FAIL;
  *cmd = nullptr;
  CS_RETCODE rc;
  if (hook_fire(Call::ct_cmd_alloc, &rc)) return rc;
  if (!connection_usable(conn, "ct_cmd_alloc")) return CS_FAIL;
  auto *c = new (std::nothrow) CS_COMMAND;
  if (c == nullptr) {
    client_error(nullptr, conn, "ct_cmd_alloc", Err::kNoMemory);
    return CS_MEM_ERROR;
  }
  c->conn = conn;
  {
    // The connection's command list is shared by its commands, so it changes only under the
    // connection's lock.
    std::lock_guard<Lock> lock(conn->mu);
    conn->commands.push_back(c);
  }
  // Registered last, when the command already has its connection and is in its list, so whoever
  // finds the handle live finds it complete.
  handle_add(c);
  *cmd = c;
  return CS_SUCCEED;
}

ZORCLI_API CS_RETCODE ct_cmd_drop(CS_COMMAND *cmd) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_cmd_drop, &rc)) return rc;
  if (!command_usable(cmd, "ct_cmd_drop")) return CS_FAIL;
  CS_CONNECTION *conn = cmd->conn;
  // Only the unlinking from the connection happens under the lock. A command that is defined but
  // not sent may be dropped, and its requests go with it.
  rc = with_lock(cmd, "ct_cmd_drop", [cmd, conn](Err *err, std::string *) {
    if (!definable(cmd)) {
      *err = Err::kResultsPending;
      return CS_FAIL;
    }
    std::erase(conn->commands, cmd);
    if (conn->active == cmd) conn->active = nullptr;
    return CS_SUCCEED;
  });
  if (rc != CS_SUCCEED) return rc;
  // The handle is withdrawn before the memory is freed, so that no handle check can accept a
  // deleted command. Both steps wait until with_lock, which was given cmd, has returned.
  handle_remove(cmd);
  delete cmd;
  return CS_SUCCEED;
}

ZORCLI_API CS_RETCODE ct_cmd_props(CS_COMMAND *cmd, CS_INT action, CS_INT property, CS_VOID *buf,
                                   CS_INT buflen, CS_INT *outlen) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_cmd_props, &rc)) return rc;
  // Only the handle is checked here, without the busy check that command_usable adds for the other
  // routines.
  if (!handle_live(cmd)) return CS_FAIL;
  return with_lock(cmd, "ct_cmd_props", [&](Err *err, std::string *detail) {
    if (property != CS_CUR_NAME && property != CS_CUR_STATUS) {
      *err = Err::kBadProperty;
      *detail = Num(property).text;
      return CS_FAIL;
    }
    if (action != CS_GET) {
      *err = Err::kReadOnly;
      *detail = property == CS_CUR_NAME ? "CS_CUR_NAME" : "CS_CUR_STATUS";
      return CS_FAIL;
    }
    if (buf == nullptr) {
      *err = Err::kNullArgument;
      *detail = "buffer";
      return CS_FAIL;
    }
    // A command without a cursor still has a status, CS_CURSTAT_NONE, whereas asking for its name
    // fails with kNoCursor. buflen is not consulted for the status: buf must have room for a
    // CS_INT.
    if (property == CS_CUR_STATUS) {
      *static_cast<CS_INT *>(buf) = cmd->has_cursor ? cmd->cursor_status : CS_CURSTAT_NONE;
      if (outlen != nullptr) *outlen = sizeof(CS_INT);
      return CS_SUCCEED;
    }
    if (!cmd->has_cursor) {
      *err = Err::kNoCursor;
      return CS_FAIL;
    }
    if (!text_out(cmd->cursor_name, buf, buflen, outlen)) {
      *err = Err::kBufferTooSmall;
      *detail = Num(static_cast<CS_INT>(cmd->cursor_name.size())).text;
      return CS_FAIL;
    }
    // Not counted in the length; a courtesy to callers that print the buffer.
    if (static_cast<size_t>(buflen) > cmd->cursor_name.size()) {
      // A 5-byte name gets its terminator at index 5 only if buflen is 6 or more; outlen still
      // reports the name alone.
      static_cast<char *>(buf)[cmd->cursor_name.size()] = '\0';
    }
    return CS_SUCCEED;
  });
}

ZORCLI_API CS_RETCODE ct_command(CS_COMMAND *cmd, CS_INT type, const CS_VOID *buf, CS_INT buflen,
                                 CS_INT option) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_command, &rc)) return rc;
  if (!command_usable(cmd, "ct_command")) return CS_FAIL;
  return with_lock(cmd, "ct_command", [&](Err *err, std::string *detail) {
    if (!definable(cmd)) {
      *err = Err::kResultsPending;
      return CS_FAIL;
    }
    // The text is read into a buffer kept on the command and later swapped into the request. The
    // request's old, cleared string comes back as the next scratch buffer, so repeated commands
    // reuse the room of both.
    std::string &text = cmd->scratch;
    if (buf == nullptr || !text_in(buf, buflen, &text)) {
      *err = Err::kBadLength;
      *detail = Num(buflen).text;
      return CS_FAIL;
    }
    if (type == CS_LANG_CMD) {
      if (option != CS_MORE && option != CS_END && option != CS_UNUSED) {
        *err = Err::kBadValue;
        *detail = Num(option).text;
        return CS_FAIL;
      }
      // Text is appended only if the piece before it was given with CS_MORE and is still unsent.
      // "select " with CS_MORE and then "1" with CS_END make one request, "select 1"; a third call
      // would start a new definition.
      const bool append = cmd->more_text && cmd->phase == Phase::kInitiated &&
                          cmd->requests.size() == 1 &&
                          cmd->requests[0].kind == Request::Kind::kLanguage;
      if (append) {
        cmd->requests[0].text += text;
      } else {
        redefine(cmd, Request::Kind::kLanguage).text.swap(text);
      }
      // CS_UNUSED ends the text just as CS_END does.
      cmd->more_text = option == CS_MORE;
      return CS_SUCCEED;
    }
    if (type == CS_RPC_CMD) {
      if (option != CS_RECOMPILE && option != CS_NO_RECOMPILE && option != CS_UNUSED) {
        *err = Err::kBadValue;
        *detail = Num(option).text;
        return CS_FAIL;
      }
      if (text.empty() || text.size() > static_cast<size_t>(kMaxParamText)) {
        *err = Err::kBadLength;
        *detail = "of the procedure name";
        return CS_FAIL;
      }
      Request &r = redefine(cmd, Request::Kind::kRpc);
      r.name.swap(text);
      r.params.reserve(4);  // the DTM requests carry three or four
      return CS_SUCCEED;
    }
    *err = Err::kBadCommandType;
    *detail = Num(type).text;
    return CS_FAIL;
  });
}

ZORCLI_API CS_RETCODE ct__param(CS_COMMAND *cmd, CS_DATAFMT *fmt, const CS_VOID *data,
                                CS_INT datalen, CS_SMALLINT indicator) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct__param, &rc)) return rc;
  if (!command_usable(cmd, "ct__param")) return CS_FAIL;
  return with_lock(cmd, "ct__param", [&](Err *err, std::string *detail) {
    // Parameters belong to the one request just defined. After ct_send the phase is no longer
    // kInitiated, so adding more needs a new definition first.
    const bool takes_params = cmd->phase == Phase::kInitiated && cmd->requests.size() == 1 &&
                              (cmd->requests[0].kind == Request::Kind::kRpc ||
                               cmd->requests[0].kind == Request::Kind::kDynamicExecute);
    if (!takes_params) {
      *err = Err::kBadCommandType;
      *detail = "for parameters (only an RPC or a dynamic execute takes them)";
      return CS_FAIL;
    }
    if (fmt == nullptr) {
      *err = Err::kNullArgument;
      *detail = "data format";
      return CS_FAIL;
    }
    std::vector<qvs::Param> &params = cmd->requests[0].params;
    // An entry left by an earlier definition is reused, and the vector grows only when all are
    // taken. After an RPC with four parameters, the next one fills entries 0, 1 and 2 without
    // growing it.
    if (cmd->params_set == params.size()) params.emplace_back();
    qvs::Param &p = params[cmd->params_set];  // counted only once it is complete
    p.name.clear();
    if (fmt->namelen == CS_NULLTERM) {
      // The search for the terminator stops at CS_MAX_NAME, so a name that fills its array without
      // one is not read past the end. An explicit length must be below CS_MAX_NAME; 0 or CS_UNUSED
      // leaves the parameter unnamed.
      p.name.assign(fmt->name, strnlen(fmt->name, CS_MAX_NAME));
    } else if (fmt->namelen > 0 && fmt->namelen < CS_MAX_NAME) {
      p.name.assign(fmt->name, static_cast<size_t>(fmt->namelen));
    } else if (fmt->namelen != 0 && fmt->namelen != CS_UNUSED) {
      *err = Err::kBadLength;
      *detail = "of the parameter name";
      return CS_FAIL;
    }
    if (fmt->status != CS_INPUTVALUE && fmt->status != CS_RETURN && fmt->status != 0 &&
        fmt->status != CS_UNUSED) {
      *err = Err::kBadValue;
      *detail = "of the parameter status";
      return CS_FAIL;
    }
    // Only -1 means null, and then data is not looked at and may itself be null. Any other
    // indicator means that data holds the value.
    const bool is_null = indicator == -1;
    // Set field by field, so that its text keeps the room of the parameter it reuses.
    qvs::Value &value = p.value;
    value.is_null = is_null;
    value.i = 0;
    value.text.clear();
    if (fmt->datatype == CS_INT_TYPE) {
      value.type = qvs::Type::kInt4;
      if (!is_null && data == nullptr) {
        *err = Err::kNullArgument;
        *detail = "data";
        return CS_FAIL;
      }
      // Copied bytewise, so the caller's integer need not be aligned. datalen plays no part for
      // this type.
      if (!is_null) std::memcpy(&value.i, data, sizeof value.i);
      p.max_length = 4;
    } else if (fmt->datatype == CS_CHAR_TYPE || fmt->datatype == CS_BINARY_TYPE) {
      // Read straight into the parameter's value: the text is copied once.
      value.type = qvs::Type::kChar;
      std::string &text = value.text;
      if (!is_null && !text_in(data, datalen, &text)) {
        *err = Err::kBadLength;
        *detail = Num(datalen).text;
        return CS_FAIL;
      }
      // Two limits apply: kMaxParamText for any text, and the declared maxlength if it is
      // positive. With a maxlength of 30, 30 bytes pass and 31 are refused.
      if (fmt->maxlength > kMaxParamText || text.size() > static_cast<size_t>(kMaxParamText) ||
          (fmt->maxlength > 0 && text.size() > static_cast<size_t>(fmt->maxlength))) {
        *err = Err::kTextTooLong;
        *detail = "a parameter holds at most 255 bytes";
        return CS_FAIL;
      }
      // Without a declared maximum the text's own size is used: 12 bytes give 12, and a null gives
      // 0.
      p.max_length = fmt->maxlength > 0 ? fmt->maxlength : static_cast<int32_t>(text.size());
    } else {
      *err = Err::kBadDatatype;
      *detail = Num(fmt->datatype).text;
      return CS_FAIL;
    }
    // The error returns above skip this, so a half-filled entry stays outside the count: the next
    // ct__param overwrites it, or ct_send cuts it off.
    ++cmd->params_set;
    return CS_SUCCEED;
  });
}

ZORCLI_API CS_RETCODE ct_cursor(CS_COMMAND *cmd, CS_INT type, const CS_CHAR *name, CS_INT namelen,
                                const CS_CHAR *text, CS_INT textlen, CS_INT option) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_cursor, &rc)) return rc;
  if (!command_usable(cmd, "ct_cursor")) return CS_FAIL;
  return with_lock(cmd, "ct_cursor", [&](Err *err, std::string *detail) {
    using K = Request::Kind;
    if (!definable(cmd)) {
      *err = Err::kResultsPending;
      return CS_FAIL;
    }
    Request r;
    // Each request starts with the name kept from the declare; only CS_CURSOR_DECLARE reads the
    // name and text arguments.
    r.name = cmd->cursor_name;
    switch (type) {
      case CS_CURSOR_DECLARE: {
        if (!read_name(name, namelen, &r.name) || text == nullptr ||
            !text_in(text, textlen, &r.text) || r.text.empty()) {
          *err = Err::kBadLength;
          *detail = "of the cursor name or text";
          return CS_FAIL;
        }
        // A declare that has not taken effect leaves the status at CS_CURSTAT_NONE, so it may be
        // replaced by another; one that has must be deallocated first.
        if (cmd->has_cursor && cmd->cursor_status != CS_CURSTAT_NONE) {
          *err = Err::kBadCursorState;
          *detail = "another declare";
          return CS_FAIL;
        }
        r.kind = K::kCursorDeclare;
        // The name is kept at once, because an open batched with this declare needs it before the
        // server has answered. cursor_status does not change here.
        cmd->cursor_name = r.name;
        cmd->has_cursor = true;
        define(cmd, std::move(r));
        return CS_SUCCEED;
      }
      case CS_CURSOR_OPEN: {
        // A declare not sent yet goes out together with the open.
        const bool batched = cmd->phase == Phase::kInitiated && cmd->requests.size() == 1 &&
                             cmd->requests[0].kind == K::kCursorDeclare;
        // A batched open passes although the status does not say declared yet, since the declare
        // runs ahead of it in the same list. A second open before the send is refused: the list
        // then holds two requests, so it is not batched, and the status has not moved.
        if (!batched && cmd->cursor_status != CS_CURSTAT_DECLARED &&
            cmd->cursor_status != CS_CURSTAT_CLOSED) {
          *err = cmd->has_cursor ? Err::kBadCursorState : Err::kNoCursor;
          *detail = "an open";
          return CS_FAIL;
        }
        r.kind = K::kCursorOpen;
        if (batched) {
          cmd->requests.push_back(std::move(r));
        } else {
          define(cmd, std::move(r));
        }
        return CS_SUCCEED;
      }
      case CS_CURSOR_CLOSE: {
        if (cmd->cursor_status != CS_CURSTAT_OPEN) {
          *err = cmd->has_cursor ? Err::kBadCursorState : Err::kNoCursor;
          *detail = "a close";
          return CS_FAIL;
        }
        if (option != CS_DEALLOC && option != CS_UNUSED) {
          *err = Err::kBadValue;
          *detail = Num(option).text;
          return CS_FAIL;
        }
        r.kind = K::kCursorClose;
        // Passed as a copy, because r is used again below. With CS_DEALLOC the list becomes close,
        // then deallocate, both under the same name.
        define(cmd, r);
        if (option == CS_DEALLOC) {
          r.kind = K::kCursorDeallocate;
          cmd->requests.push_back(std::move(r));
        }
        return CS_SUCCEED;
      }
      case CS_CURSOR_DEALLOC: {
        // A cursor that was declared but not opened can be deallocated directly; an open one must
        // be closed first.
        if (cmd->cursor_status != CS_CURSTAT_CLOSED && cmd->cursor_status != CS_CURSTAT_DECLARED) {
          *err = cmd->has_cursor ? Err::kBadCursorState : Err::kNoCursor;
          *detail = "a deallocation";
          return CS_FAIL;
        }
        r.kind = K::kCursorDeallocate;
        define(cmd, std::move(r));
        return CS_SUCCEED;
      }
      default:
        *err = Err::kBadCommandType;
        *detail = Num(type).text;
        return CS_FAIL;
    }
  });
}

ZORCLI_API CS_RETCODE ct_dynamic(CS_COMMAND *cmd, CS_INT type, const CS_CHAR *id, CS_INT idlen,
                                 const CS_CHAR *buf, CS_INT buflen) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_dynamic, &rc)) return rc;
  if (!command_usable(cmd, "ct_dynamic")) return CS_FAIL;
  return with_lock(cmd, "ct_dynamic", [&](Err *err, std::string *detail) {
    if (!definable(cmd)) {
      *err = Err::kResultsPending;
      return CS_FAIL;
    }
    Request r;
    if (!read_name(id, idlen, &r.name)) {
      *err = Err::kBadLength;
      *detail = "of the statement id";
      return CS_FAIL;
    }
    // Only a prepare reads buf; an execute or a deallocation goes by the statement id alone.
    switch (type) {
      case CS_PREPARE:
        if (buf == nullptr || !text_in(buf, buflen, &r.text) || r.text.empty()) {
          *err = Err::kBadLength;
          *detail = "of the statement text";
          return CS_FAIL;
        }
        r.kind = Request::Kind::kDynamicPrepare;
        break;
      case CS_EXECUTE:
        r.kind = Request::Kind::kDynamicExecute;
        break;
      case CS_DEALLOC:
        r.kind = Request::Kind::kDynamicDeallocate;
        break;
      default:
        *err = Err::kBadCommandType;
        *detail = Num(type).text;
        return CS_FAIL;
    }
    // The request is fresh, so an execute starts with no parameters, and ct__param can add them
    // until the command is sent.
    define(cmd, std::move(r));
    return CS_SUCCEED;
  });
}

ZORCLI_API CS_RETCODE ct_send(CS_COMMAND *cmd) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_send, &rc)) return rc;
  if (!command_usable(cmd, "ct_send")) return CS_FAIL;
  return with_lock(cmd, "ct_send", [cmd](Err *err, std::string *detail) {
    CS_CONNECTION *conn = cmd->conn;
    if (!definable(cmd)) {
      *err = Err::kResultsPending;
      return CS_FAIL;
    }
    // Requests outlive a send, because discard_results is called below with `all` false. A
    // finished command that still holds them can therefore be sent again without being redefined.
    if (cmd->requests.empty()) {
      *err = Err::kNoCommand;
      return CS_FAIL;
    }
    if (!conn->connected) {
      *err = Err::kNotConnected;
      return CS_FAIL;
    }
    if (conn->dead) {
      *err = Err::kDead;
      *detail = "the server connection was lost";
      return CS_FAIL;
    }
    // One command at a time owns a connection. The command's own earlier claim is no obstacle, as
    // definable has already ruled out pending results.
    if (conn->active != nullptr && conn->active != cmd) {
      *err = Err::kConnectionBusy;
      return CS_FAIL;
    }
    // Cuts off entries that redefine kept for their room: with four entries and a params_set of 3,
    // the fourth must not go out. A list of two requests needs no cut, as both are cursor requests
    // built without parameters.
    if (cmd->requests.size() == 1) cmd->requests[0].params.resize(cmd->params_set);
    // Must come before the two assignments it would undo: it turns kSent into kDone and clears
    // conn->active when that is this command.
    discard_results(cmd, false);
    cmd->phase = Phase::kSent;
    cmd->more_text = false;
    cmd->cancel_requested = false;
    cmd->row_count = -1;
    conn->active = cmd;
    return CS_SUCCEED;
  });
}

}  // extern "C"
