/*
 * properties.cpp: what a connection is set up with: ct_con_props, ct_options, ct_capability.
 *
 * NOTES
 * Properties, options and capabilities are constant tables walked by the calls. Options and
 * the response capabilities are kept on the connection and read back; the embedded server
 * runs with its own fixed semantics, so they do not change what it answers.
 */
#include <cstring>

#include "platform/client/conn.h"
#include "platform/client/hooks.h"
#include "platform/client/reply_poll.h"

namespace zorcli {

namespace {

// The kind of a property decides where its value lives and how it is checked. Text and secret
// values are strings found through text_slot, the status is worked out on each read, and the
// remaining kinds are integers in conn->props that valid_prop_value checks before they are stored.
enum class PKind {
  kText,
  kSecret,
  kStatus,
  kBool,
  kNonNegative,
  kLimit,
  kTimeout,
  kTds,
  kNetio,
  kPacket,
  kReplyPoll
};

// One row of the property table. `initial` is what connection_defaults copies in and what CS_CLEAR
// restores for integer properties; text and secret rows carry a 0 there that prop_locked never
// uses, since clearing them stores an empty string.
struct ConProp {
  CS_INT code;
  const char *name;
  PKind kind;
  bool login_only;  // may not change while connected
  CS_INT initial;
};

// A row's position is also its index into conn->props, so code elsewhere must reach a property
// through find_prop and not by a fixed number. Rows may be reordered freely, but a new text or
// secret row also needs a case in text_slot.
constexpr ConProp kConProps[] = {
    {CS_USERNAME, "CS_USERNAME", PKind::kText, true, 0},
    {CS_PASSWORD, "CS_PASSWORD", PKind::kSecret, true, 0},
    {CS_APPNAME, "CS_APPNAME", PKind::kText, true, 0},
    {CS_HOSTNAME, "CS_HOSTNAME", PKind::kText, true, 0},
    {CS_CON_STATUS, "CS_CON_STATUS", PKind::kStatus, false, 0},
    {CS_TDS_VERSION, "CS_TDS_VERSION", PKind::kTds, true, CS_TDS_50},
    {CS_PACKETSIZE, "CS_PACKETSIZE", PKind::kPacket, true, 2048},
    {CS_NETIO, "CS_NETIO", PKind::kNetio, false, CS_SYNC_IO},
    {CS_NOINTERRUPT, "CS_NOINTERRUPT", PKind::kBool, false, CS_FALSE},
    {CS_TEXTLIMIT, "CS_TEXTLIMIT", PKind::kLimit, false, CS_NO_LIMIT},
    {CS_HIDDEN_KEYS, "CS_HIDDEN_KEYS", PKind::kBool, true, CS_FALSE},
    {CS_EXTRA_INF, "CS_EXTRA_INF", PKind::kBool, false, CS_FALSE},
    {CS_ANSI_BINDS, "CS_ANSI_BINDS", PKind::kBool, false, CS_FALSE},
    {CS_DIAG_TIMEOUT, "CS_DIAG_TIMEOUT", PKind::kBool, false, CS_FALSE},
    {CS_DISABLE_POLL, "CS_DISABLE_POLL", PKind::kBool, false, CS_FALSE},
    {CS_SEC_ENCRYPTION, "CS_SEC_ENCRYPTION", PKind::kBool, true, CS_FALSE},
    {CS_SEC_CHALLENGE, "CS_SEC_CHALLENGE", PKind::kBool, true, CS_FALSE},
    {CS_SEC_NEGOTIATE, "CS_SEC_NEGOTIATE", PKind::kBool, true, CS_FALSE},
    {CS_SEC_APPDEFINED, "CS_SEC_APPDEFINED", PKind::kBool, true, CS_FALSE},
    {CS_ASYNC_NOTIFS, "CS_ASYNC_NOTIFS", PKind::kBool, false, CS_FALSE},
    {CS_ABORT_CONDITION, "CS_ABORT_CONDITION", PKind::kNonNegative, false, 0},
    {CS_HAFAILOVER, "CS_HAFAILOVER", PKind::kBool, false, CS_FALSE},
    {CS_LOGIN_TIMEOUT, "CS_LOGIN_TIMEOUT", PKind::kTimeout, true, 60},
    {CS_REPLY_POLL, "CS_REPLY_POLL", PKind::kReplyPoll, false, 0},
};
// The loops in find_prop and connection_defaults run to kConPropCount, not to the size of the
// table, so a row added without raising the constant has to stop the build.
static_assert(sizeof(kConProps) / sizeof(kConProps[0]) == kConPropCount, "one slot per row");

// Option values are all plain CS_INTs; the kind only selects the range that valid_option_value
// accepts.
enum class OKind { kBool, kNonNegative, kDay, kDateFormat, kIsolation };

struct OptDef {
  CS_INT code;
  OKind kind;
  CS_INT initial;
};

// As with the properties, the row number is the index into conn->options. The third column is both
// the starting value and the one CS_CLEAR goes back to.
constexpr OptDef kOptions[] = {
    {CS_OPT_DATEFIRST, OKind::kDay, 7},
    {CS_OPT_TEXTSIZE, OKind::kNonNegative, 32768},
    {CS_OPT_STATS_TIME, OKind::kBool, CS_FALSE},
    {CS_OPT_STATS_IO, OKind::kBool, CS_FALSE},
    {CS_OPT_ROWCOUNT, OKind::kNonNegative, 0},
    {CS_OPT_DATEFORMAT, OKind::kDateFormat, 1},
    {CS_OPT_ISOLATION, OKind::kIsolation, CS_OPT_LEVEL1},
    {CS_OPT_SHOWPLAN, OKind::kBool, CS_FALSE},
    {CS_OPT_NOEXEC, OKind::kBool, CS_FALSE},
    {CS_OPT_ARITHIGNORE, OKind::kBool, CS_FALSE},
    {CS_OPT_TRUNCIGNORE, OKind::kBool, CS_FALSE},
    {CS_OPT_ARITHABORT, OKind::kBool, CS_FALSE},
    {CS_OPT_PARSEONLY, OKind::kBool, CS_FALSE},
    {CS_OPT_GETDATA, OKind::kBool, CS_FALSE},
    {CS_OPT_NOCOUNT, OKind::kBool, CS_FALSE},
    {CS_OPT_FORCEPLAN, OKind::kBool, CS_FALSE},
    {CS_OPT_FORMATONLY, OKind::kBool, CS_FALSE},
    {CS_OPT_CHAINXACTS, OKind::kBool, CS_FALSE},
    {CS_OPT_CURCLOSEONXACT, OKind::kBool, CS_FALSE},
    {CS_OPT_FIPSFLAG, OKind::kBool, CS_FALSE},
    {CS_OPT_RESTREES, OKind::kBool, CS_FALSE},
    {CS_OPT_ANSINULL, OKind::kBool, CS_FALSE},
    {CS_OPT_QUOTED_IDENT, OKind::kBool, CS_FALSE},
    {CS_OPT_ANSIPERM, OKind::kBool, CS_FALSE},
    {CS_OPT_STR_RTRUNC, OKind::kBool, CS_FALSE},
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == kOptionCount, "one slot per row");

// Response capabilities a connection may switch on (the "no such data or response" kind).
constexpr CS_INT kResponseCaps[] = {
    CS_RES_NOMSG,          CS_RES_NOEED,       CS_RES_NOPARAM,      CS_DATA_NOINT1,
    CS_DATA_NOINT2,        CS_DATA_NOINT4,     CS_DATA_NOBIT,       CS_DATA_NOBIN,
    CS_DATA_NOVBIN,        CS_DATA_NOMNY8,     CS_DATA_NOMNY4,      CS_DATA_NOCHAR,
    CS_DATA_NOVCHAR,       CS_DATA_NOFLT4,     CS_DATA_NOFLT8,      CS_DATA_NONUM,
    CS_DATA_NOTEXT,        CS_DATA_NOIMAGE,    CS_DATA_NODEC,       CS_DATA_NOLCHAR,
    CS_DATA_NOLBIN,        CS_DATA_NOINTN,     CS_DATA_NODATETIMEN, CS_DATA_NOMONEYN,
    CS_CON_NOOOB,          CS_CON_NOINBAND,    CS_PROTO_NOTEXT,     CS_PROTO_NOBULK,
    CS_DATA_NOSENSITIVITY, CS_DATA_NOBOUNDARY, CS_RES_NOTDSDEBUG,   CS_RES_NOSTRIPBLANKS,
    CS_DATA_NOINT8,
};

// ct_capability uses a response capability directly as an index into conn->no_response, so this
// list is also what keeps an arbitrary caller's number from being used there.
bool is_response_cap(CS_INT code) {
  for (CS_INT c : kResponseCaps) {
    if (c == code) return true;
  }
  return false;
}

// Gives the row number, which doubles as the slot in conn->props, or -1 for an unknown code.
// connection_defaults and apply_reply_poll use the result unchecked, so the CS_LOGIN_TIMEOUT and
// CS_REPLY_POLL rows must stay in the table.
int find_prop(CS_INT code) {
  for (int i = 0; i < kConPropCount; ++i) {
    if (kConProps[i].code == code) return i;
  }
  return -1;
}

int find_option(CS_INT code) {
  for (int i = 0; i < kOptionCount; ++i) {
    if (kOptions[i].code == code) return i;
  }
  return -1;
}

// Checks an integer about to be stored by CS_SET. The limit and timeout kinds differ at zero: a
// CS_TEXTLIMIT of 0 is refused, while a CS_LOGIN_TIMEOUT of 0 is accepted. Packet sizes need only
// lie in the range, so 513 passes. Text, secret and status kinds return false because prop_locked
// deals with them before it gets here.
bool valid_prop_value(PKind kind, CS_INT v) {
  switch (kind) {
    case PKind::kBool:
      return v == CS_TRUE || v == CS_FALSE;
    case PKind::kNonNegative:
      return v >= 0;
    case PKind::kLimit:
      return v > 0 || v == CS_NO_LIMIT;
    case PKind::kTimeout:
      return v >= 0 || v == CS_NO_LIMIT;
    case PKind::kTds:
      return v == CS_TDS_40 || v == CS_TDS_42 || v == CS_TDS_46 || v == CS_TDS_50;
    case PKind::kNetio:
      return v == CS_SYNC_IO;  // the library does no asynchronous I/O
    case PKind::kPacket:
      return v >= 512 && v <= 65536;
    case PKind::kReplyPoll:
      return valid_reply_poll(v);
    case PKind::kText:
    case PKind::kSecret:
    case PKind::kStatus:
      return false;
  }
  return false;
}

// Both ends of each range are included: a first weekday of 7 passes and 0 does not, whereas an
// isolation level of 0 does.
bool valid_option_value(OKind kind, CS_INT v) {
  switch (kind) {
    case OKind::kBool:
      return v == CS_TRUE || v == CS_FALSE;
    case OKind::kNonNegative:
      return v >= 0;
    case OKind::kDay:
      return v >= 1 && v <= 7;
    case OKind::kDateFormat:
      return v >= 1 && v <= 6;
    case OKind::kIsolation:
      return v >= 0 && v <= 3;
  }
  return false;
}

// prop_locked dereferences the result without a test, so each kText or kSecret row of kConProps
// must have a case here; null is only for codes of other kinds.
std::string *text_slot(CS_CONNECTION *conn, CS_INT code) {
  switch (code) {
    case CS_USERNAME:
      return &conn->user;
    case CS_PASSWORD:
      return &conn->password;
    case CS_APPNAME:
      return &conn->appname;
    case CS_HOSTNAME:
      return &conn->hostname;
    default:
      return nullptr;
  }
}

// Reads or writes one connection property; the caller holds the lock. On failure sets *err
// and *detail for the client message raised after the lock is given up.
CS_RETCODE prop_locked(CS_CONNECTION *conn, int i, CS_INT action, CS_VOID *buf, CS_INT buflen,
                       CS_INT *outlen, Err *err, std::string *detail) {
  // `i` must be a row number find_prop returned, not -1. The detail starts as the property's name,
  // which the read-only, login-time and too-long errors keep; the other failures that need a
  // number or an argument name overwrite it.
  const ConProp &p = kConProps[i];
  *detail = p.name;
  if (action == CS_GET) {
    if (p.kind == PKind::kSecret) {
      *err = Err::kWriteOnly;  // a password is never handed back
      return CS_FAIL;
    }
    if (p.kind == PKind::kText) {
      // When the text does not fit, the detail reports what outlen holds after text_out, or 0 if
      // the caller passed no outlen.
      if (text_out(*text_slot(conn, p.code), buf, buflen, outlen)) return CS_SUCCEED;
      *err = Err::kBufferTooSmall;
      *detail = Num(outlen != nullptr ? *outlen : 0).text;
      return CS_FAIL;
    }
    if (buf == nullptr) {
      *err = Err::kNullArgument;
      *detail = "buffer";
      return CS_FAIL;
    }
    CS_INT v = conn->props[i];
    // The status slot in conn->props keeps its initial 0 and is not consulted. The two flags are
    // combined independently, so a connection that is both connected and dead reports both bits.
    if (p.kind == PKind::kStatus) {
      v = (conn->connected ? CS_CONSTAT_CONNECTED : 0) | (conn->dead ? CS_CONSTAT_DEAD : 0);
    }
    *static_cast<CS_INT *>(buf) = v;
    if (outlen != nullptr) *outlen = sizeof(CS_INT);
    return CS_SUCCEED;
  }
  // CS_GET has returned by now, so past this test the action is either CS_SET or CS_CLEAR.
  if (action != CS_SET && action != CS_CLEAR) {
    *err = Err::kBadAction;
    *detail = Num(action).text;
    return CS_FAIL;
  }
  if (p.kind == PKind::kStatus) {
    *err = Err::kReadOnly;
    return CS_FAIL;
  }
  // This covers CS_CLEAR as well as CS_SET: on a connected connection CS_PACKETSIZE cannot even be
  // reset to 2048, while CS_TEXTLIMIT can still be changed.
  if (p.login_only && conn->connected) {
    *err = Err::kLoginTimeOnly;
    return CS_FAIL;
  }
  if (p.kind == PKind::kText || p.kind == PKind::kSecret) {
    // Stays empty for CS_CLEAR, so clearing and setting share the assignment below. The slot is
    // written only after the checks, and a refused text leaves the old one in place.
    std::string value;
    if (action == CS_SET) {
      if (buf == nullptr || !text_in(buf, buflen, &value)) {
        *err = Err::kBadLength;
        *detail = Num(buflen).text;
        return CS_FAIL;
      }
      // The limit is tested on the text that text_in produced, so it holds whichever way buflen
      // expressed the length.
      if (value.size() > static_cast<size_t>(kMaxParamText)) {
        *err = Err::kTextTooLong;
        return CS_FAIL;
      }
    }
    *text_slot(conn, p.code) = value;
    return CS_SUCCEED;
  }
  if (action == CS_CLEAR) {
    // Clearing restores the table's value, not the one handed to connection_defaults: a login
    // timeout that started at 10 becomes 60.
    conn->props[i] = p.initial;
    // The slot must be written first, because apply_reply_poll reads the value back from
    // conn->props.
    if (p.code == CS_REPLY_POLL) apply_reply_poll(conn);
    return CS_SUCCEED;
  }
  if (buf == nullptr) {
    *err = Err::kNullArgument;
    *detail = "buffer";
    return CS_FAIL;
  }
  // Integer properties are read as one CS_INT whatever buflen says, so the buffer must hold at
  // least that much.
  const CS_INT v = *static_cast<const CS_INT *>(buf);
  if (!valid_prop_value(p.kind, v)) {
    *err = Err::kBadValue;
    *detail = std::string(Num(v).text) + " for " + p.name;
    return CS_FAIL;
  }
  conn->props[i] = v;
  if (p.code == CS_REPLY_POLL) apply_reply_poll(conn);
  return CS_SUCCEED;
}

}  // namespace

// The tables are copied first and the two arguments stored over them; in the other order the loop
// would wipe them out. Neither argument is checked here, and nothing is passed on to a link.
void connection_defaults(CS_CONNECTION *conn, CS_INT login_timeout, CS_INT reply_poll) {
  for (int i = 0; i < kConPropCount; ++i) conn->props[i] = kConProps[i].initial;
  for (int i = 0; i < kOptionCount; ++i) conn->options[i] = kOptions[i].initial;
  conn->props[find_prop(CS_LOGIN_TIMEOUT)] = login_timeout;
  conn->props[find_prop(CS_REPLY_POLL)] = reply_poll;
}

// Without a link this does nothing and the value just waits in conn->props. prop_locked calls it
// with the connection's lock held.
void apply_reply_poll(CS_CONNECTION *conn) {
  if (conn->link) conn->link->set_reply_poll(conn->props[find_prop(CS_REPLY_POLL)]);
}

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API CS_RETCODE ct_con_props(CS_CONNECTION *conn, CS_INT action, CS_INT property,
                                   CS_VOID *buf, CS_INT buflen, CS_INT *outlen) {
  CS_RETCODE rc;
  // A hook that fires supplies the result before any argument is looked at, even the handle.
  if (hook_fire(Call::ct_con_props, &rc)) return rc;
  if (!handle_live(conn)) return CS_FAIL;
  const int i = find_prop(property);
  if (i < 0) {
    client_error(nullptr, conn, "ct_con_props", Err::kBadProperty, Num(property).text);
    return CS_FAIL;
  }
  Err err = Err::kBadValue;
  std::string detail;
  {
    std::lock_guard<Lock> lock(conn->mu);
    rc = prop_locked(conn, i, action, buf, buflen, outlen, &err, &detail);
  }
  // Unless prop_locked succeeded it has filled in both err and detail, so the initial kBadValue is
  // only a placeholder.
  if (rc != CS_SUCCEED) client_error(nullptr, conn, "ct_con_props", err, detail.c_str());
  return rc;
}

// Unlike properties, options have no login-time restriction and may change while connected. The
// parameter is taken as a CS_INT for every option, which is why paramlen is ignored.
ZORCLI_API CS_RETCODE ct_options(CS_CONNECTION *conn, CS_INT action, CS_INT option, CS_VOID *param,
                                 CS_INT paramlen, CS_INT *outlen) {
  (void)paramlen;
  CS_RETCODE rc;
  if (hook_fire(Call::ct_options, &rc)) return rc;
  if (!handle_live(conn)) return CS_FAIL;
  const char *routine = "ct_options";
  const int i = find_option(option);
  if (i < 0) {
    client_error(nullptr, conn, routine, Err::kBadProperty, Num(option).text);
    return CS_FAIL;
  }
  if (action != CS_SET && action != CS_GET && action != CS_CLEAR) {
    client_error(nullptr, conn, routine, Err::kBadAction, Num(action).text);
    return CS_FAIL;
  }
  // CS_CLEAR neither reads nor writes param, so null is allowed for it alone.
  if (action != CS_CLEAR && param == nullptr) {
    client_error(nullptr, conn, routine, Err::kNullArgument, "param");
    return CS_FAIL;
  }
  // The action is tested first so that param is read only for CS_SET; for CS_GET it is an output
  // whose contents may not be set yet.
  if (action == CS_SET && !valid_option_value(kOptions[i].kind, *static_cast<CS_INT *>(param))) {
    client_error(nullptr, conn, routine, Err::kBadValue, Num(*static_cast<CS_INT *>(param)).text);
    return CS_FAIL;
  }
  // The checks above touch only the arguments and the constant table, so they run unlocked, and
  // nothing from here on can fail.
  std::lock_guard<Lock> lock(conn->mu);
  if (action == CS_GET) {
    *static_cast<CS_INT *>(param) = conn->options[i];
    if (outlen != nullptr) *outlen = sizeof(CS_INT);
  } else {
    conn->options[i] = action == CS_SET ? *static_cast<CS_INT *>(param) : kOptions[i].initial;
  }
  return CS_SUCCEED;
}

// Request capabilities are answered without consulting the connection's state; response
// capabilities are flags kept on it, readable at any time but settable only before it connects.
ZORCLI_API CS_RETCODE ct_capability(CS_CONNECTION *conn, CS_INT action, CS_INT type,
                                    CS_INT capability, CS_VOID *value) {
  CS_RETCODE rc;
  if (hook_fire(Call::ct_capability, &rc)) return rc;
  if (!handle_live(conn)) return CS_FAIL;
  const char *routine = "ct_capability";
  if (value == nullptr) {
    client_error(nullptr, conn, routine, Err::kNullArgument, "value");
    return CS_FAIL;
  }
  if (type == CS_CAP_REQUEST) {
    // Every request the library can send is supported; they cannot be switched off.
    if (action != CS_GET) {
      client_error(nullptr, conn, routine, Err::kReadOnly, "of a request capability");
      return CS_FAIL;
    }
    if (capability < 1 || capability >= kCapabilityLimit) {
      client_error(nullptr, conn, routine, Err::kBadProperty, Num(capability).text);
      return CS_FAIL;
    }
    *static_cast<CS_BOOL *>(value) = CS_TRUE;
    return CS_SUCCEED;
  }
  // An unknown type and an unlisted capability get the same error, which names the capability
  // number in both cases.
  if (type != CS_CAP_RESPONSE || !is_response_cap(capability)) {
    client_error(nullptr, conn, routine, Err::kBadProperty, Num(capability).text);
    return CS_FAIL;
  }
  // Preset for an action that is neither CS_GET nor CS_SET, CS_CLEAR included: it passes through
  // the locked block untouched and is reported at the end.
  Err err = Err::kBadAction;
  std::string detail = Num(action).text;
  {
    std::lock_guard<Lock> lock(conn->mu);
    if (action == CS_GET) {
      *static_cast<CS_BOOL *>(value) = conn->no_response[capability] ? CS_TRUE : CS_FALSE;
      return CS_SUCCEED;
    }
    if (action == CS_SET) {
      const CS_BOOL v = *static_cast<const CS_BOOL *>(value);
      // Being connected is tested before the value, so a bad value on a connected connection is
      // reported as a login-time error.
      if (conn->connected) {
        err = Err::kLoginTimeOnly;
        detail = "a response capability";
      } else if (v != CS_TRUE && v != CS_FALSE) {
        err = Err::kBadValue;
        detail = Num(v).text;
      } else {
        // The flag has the sense of the "no such response" names: CS_TRUE records that the
        // connection does not want that kind, CS_FALSE that it does.
        conn->no_response[capability] = v == CS_TRUE;
        return CS_SUCCEED;
      }
    }
  }
  // Only failures reach this point, and the block above has already released the lock.
  client_error(nullptr, conn, routine, err, detail.c_str());
  return CS_FAIL;
}

}  // extern "C"
