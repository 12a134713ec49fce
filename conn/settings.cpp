/*
 * settings.cpp: the built-in settings and xc_set_values.
 */
#include "conn/settings.h"

#include "config/client_state.h"
#include "log/codenames.h"
#include "log/xalog.h"

namespace {

// Shared by the worker and the entry point below, so that the log lines of both carry the public
// function's name.
constexpr const char *kSetValues = "xc_set_values";

// Short names for the kind bits, so that each table row reads as source, phase, target and sort of
// setting.
constexpr uint32_t kProp = XC_KIND_PROPERTY;
constexpr uint32_t kOpt = XC_KIND_OPTION;
constexpr uint32_t kCap = XC_KIND_CAPABILITY;
constexpr uint32_t kCtx = XC_KIND_CONTEXT;
constexpr uint32_t kConn = XC_KIND_CONNECTION;
constexpr uint32_t kBefore = XC_KIND_BEFORE_CONNECT;
constexpr uint32_t kAfter = XC_KIND_AFTER_CONNECT;
constexpr uint32_t kFirst = XC_KIND_BUILTIN_FIRST;
constexpr uint32_t kLast = XC_KIND_BUILTIN_LAST;
constexpr uint32_t kRequired = XC_KIND_REQUIRED;

// A null str_value is what makes set_values pass the integer, so a value of 0 (CS_FALSE) is still
// sent.
constexpr XC_VALUE builtin(int32_t code, int32_t value, uint32_t kind, const char *name) {
  return XC_VALUE{code, value, nullptr, XC_LEN_UNUSED, kind, name};
}

}  // namespace

// The names are log text only; the context entry carries the connection property's name.
const XC_VALUE XC_BUILTIN_VALUES[XC_BUILTIN_COUNT + 1] = {
    builtin(CS_NETIO, CS_SYNC_IO, kRequired | kLast | kBefore | kConn | kProp, "CS_NETIO"),
    builtin(CS_EXTRA_INF, CS_TRUE, kLast | kBefore | kConn | kProp, "CS_EXTRA_INF"),
    builtin(CS_ANSI_BINDS, CS_TRUE, kLast | kBefore | kConn | kProp, "CS_ANSI_BINDS"),
    builtin(CS_CTX_ANSI_BINDS, CS_FALSE, kLast | kBefore | kCtx | kProp, "CS_ANSI_BINDS"),
    builtin(CS_HAFAILOVER, CS_TRUE, kLast | kBefore | kConn | kProp,
            "CS_HAFAILOVER for connection"),
    builtin(CS_HAFAILOVER, CS_FALSE, kLast | kAfter | kConn | kProp, "CS_HAFAILOVER for operation"),
    builtin(CS_RES_NOSTRIPBLANKS, CS_TRUE, kFirst | kBefore | kConn | kCap, "CS_RES_NOSTRIPBLANKS"),
    builtin(CS_OPT_ANSINULL, CS_TRUE, kFirst | kAfter | kConn | kOpt, "CS_OPT_ANSINULL"),
    builtin(CS_OPT_ARITHABORT, CS_FALSE, kFirst | kAfter | kConn | kOpt, "CS_OPT_ARITHABORT"),
    builtin(CS_OPT_TRUNCIGNORE, CS_TRUE, kFirst | kAfter | kConn | kOpt, "CS_OPT_TRUNCIGNORE"),
    builtin(CS_OPT_ARITHIGNORE, CS_FALSE, kFirst | kAfter | kConn | kOpt, "CS_OPT_ARITHIGNOR"),
    builtin(CS_OPT_ISOLATION, CS_OPT_LEVEL3, kRequired | kFirst | kAfter | kConn | kOpt,
            "CS_OPT_ISOLATION"),
    builtin(CS_OPT_CHAINXACTS, CS_FALSE, kFirst | kAfter | kConn | kOpt, "CS_OPT_CHAINXACTS"),
    builtin(CS_OPT_CURCLOSEONXACT, CS_TRUE, kRequired | kFirst | kAfter | kConn | kOpt,
            "CS_OPT_CURCLOSEONXACT"),
    XC_VALUE{0, 0, nullptr, 0, XC_KIND_END, ""},
};

// The bits are added, not or-ed: a shared bit would carry and change the total. 0x1241, for
// example, has four set bits for its four terms. A changed kind constant stops the build here.
static_assert(kRequired + kLast + kBefore + kConn + kProp == 0x101281);
static_assert(kLast + kBefore + kCtx + kProp == 0x1241);
static_assert(kLast + kAfter + kConn + kProp == 0x1481);
static_assert(kFirst + kBefore + kConn + kCap == 0xa84);
static_assert(kFirst + kAfter + kConn + kOpt == 0xc82);

namespace {

// Every bit must be present, not just one: the mask kFirst | kBefore picks only
// CS_RES_NOSTRIPBLANKS from the built-in table. A mask of 0 matches any kind.
bool has(uint32_t kind, uint32_t bits) {
  return (kind & bits) == bits;
}

// Sends one entry to the client call its kind names. False when no call takes it.
bool apply(XA_CONNECTION *conn, const XC_VALUE &e, CS_VOID *value, const char **routine,
           CS_RETCODE *rc) {
  // Stays null without a record or before its connection handle exists; context entries can still
  // be applied then.
  CS_CONNECTION *handle = conn != nullptr ? conn->xc_conn : nullptr;
  const bool on_conn = has(e.kind, kConn) && handle != nullptr;
  if (has(e.kind, kProp) && has(e.kind, kConn)) {
    // Returns here instead of falling through, so a connection property is never tried as a
    // context one.
    if (!on_conn) return false;
    *routine = "ct_con_props";
    *rc = ct_con_props(handle, CS_SET, e.code, value, e.length, nullptr);
  } else if (has(e.kind, kProp | kCtx)) {
    *routine = "ct_config";
    *rc = ct_config(xal_global_context, CS_SET, e.code, value, e.length, nullptr);
  } else if (has(e.kind, XC_KIND_DT_INFO)) {
    *routine = "cs_dt_info";
    *rc = cs_dt_info(xal_global_context, CS_SET, nullptr, e.code, CS_UNUSED, value, e.length,
                     nullptr);
  } else if (has(e.kind, kOpt | kConn)) {
    if (!on_conn) return false;
    *routine = "ct_options";
    *rc = ct_options(handle, CS_SET, e.code, value, e.length, nullptr);
  } else if (has(e.kind, kCap | kConn)) {
    if (!on_conn) return false;
    *routine = "ct_capability";
    *rc = ct_capability(handle, CS_SET, CS_CAP_RESPONSE, e.code, value);
  } else {
    // routine and rc are left as the caller set them.
    return false;
  }
  // True means that a call was made; whether it worked is in rc.
  return true;
}

// Walks the list in order, so when two matching entries set the same code, the later one is sent
// last.
int set_values(XA_CONNECTION *conn, const XC_VALUE *list, uint32_t mask) {
  // The end marker is the only bound: a list without it would be read past its end.
  for (const XC_VALUE *e = list; e->kind != XC_KIND_END; ++e) {
    if (!has(e->kind, mask)) continue;
    // The list is const but the client calls take a non-const pointer, so they get a local copy
    // that lives until the call returns.
    int32_t int_copy = e->int_value;
    CS_VOID *value = e->str_value != nullptr ? static_cast<CS_VOID *>(e->str_value) : &int_copy;
    const char *routine = nullptr;
    CS_RETCODE rc = CS_SUCCEED;
    // A skipped entry is no failure, even when it is marked required.
    if (!apply(conn, *e, value, &routine, &rc)) continue;

    // Written before the status is looked at, so this line alone does not show that the setting
    // took effect.
    if (xalog_on(XAT_MISC)) {
      if (e->str_value != nullptr) {
        XALOG(XALOG_MESSAGE, kSetValues, "%s(CS_SET, %s) to %s\n", routine, e->name, e->str_value);
      } else {
        XALOG(XALOG_MESSAGE, kSetValues, "%s(CS_SET, %s) to %d\n", routine, e->name, e->int_value);
      }
    }
    if (rc == CS_SUCCEED) continue;
    // Stops at once; entries applied earlier are not undone.
    if (has(e->kind, kRequired)) {
      XALOG(XALOG_ERROR, kSetValues, "%s(CS_SET, %s) failed!\n", routine, e->name);
      return 0;
    }
    XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kSetValues, "%s(CS_SET, %s) failed!\n", routine, e->name);
  }
  // Also reached when no entry matched the mask.
  return 1;
}

}  // namespace

int xc_set_values(XA_CONNECTION *conn, const XC_VALUE *list, uint32_t mask) {
  // Read once, so that the entry and exit lines appear together or not at all.
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kSetValues, "Enter");
  // A null list counts as nothing to apply and succeeds.
  const int ret = list == nullptr ? 1 : set_values(conn, list, mask);
  // The results 1 and 0 equal CS_SUCCEED and CS_FAIL, so the return-code formatter can name them.
  if (traced) XALOG(XALOG_CONN, kSetValues, "%s", xacmn_log_csreturn(ret));
  return ret;
}
