/*
 * frame.cpp: entry trace, argument texts and return logging of the XA verbs.
 */
#include "xa/frame.h"

#include <cinttypes>
#include <cstdio>

#include "config/open_string.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "xa/verbs.h"

std::string xa_verb_args_text(const XaVerbArgs &args) {
  // Each code-name helper returns thread-private storage, so its text is copied at once.
  std::string flags = xacmn_log_tmflags(args.flags);
  // At most 25 characters come before the flags text (6 + 11 for the rmid + 8), leaving 70 for it;
  // snprintf cuts a longer one short.
  char head[96];
  std::snprintf(head, sizeof head, "rmid: %d, flags:%s", args.rmid, flags.c_str());
  std::string out = head;
  // Only the member that kind selects is read; the of_ functions leave the others null or zero.
  switch (args.kind) {
    case XaVerbArgs::Kind::kInfo:
      out += ", info: ";
      out += xacmn_masked(args.info);
      break;
    case XaVerbArgs::Kind::kXid:
      out += " XID:";
      out += xacmn_log_dump_xid(args.xid);
      break;
    case XaVerbArgs::Kind::kCount: {
      char tail[48];
      std::snprintf(tail, sizeof tail, ", count: %ld", args.count);
      out += tail;
      break;
    }
  }
  return out;
}

bool xa_flags_allowed(long flags, std::initializer_list<uint32_t> allowed) {
  // The cast drops the upper half of a 64-bit long. Combinations need their own entry: xa_commit
  // lists TMONEPHASE | TMNOWAIT besides each flag alone.
  const uint32_t word = static_cast<uint32_t>(flags);
  for (uint32_t a : allowed) {
    if (word == a) return true;
  }
  return false;
}

// args_ copies the pointers, not what they point to, so the XID or open string must outlive the
// frame: result() may format it again.
XaVerbFrame::XaVerbFrame(const char *function, const XaVerbArgs &args, XaCallerLine where)
    : function_(function), args_(args), traced_(xalog_on(XAT_XA)) {
  if (!traced_) return;
  const int line = where.line();
  xalog_fmt(function_, line, XALOG_XA, "Enter");
  xalog_fmt(function_, line, XALOG_XA, "%s", xa_verb_args_text(args_).c_str());
}

int XaVerbFrame::refuse_flags(XaCallerLine where) {
  if (traced_) {
    xalog_fmt(function_, where.line(), XALOG_XA, "%s", xacmn_log_xareturn(XAER_INVAL));
  }
  return XAER_INVAL;
}

int XaVerbFrame::result(int rc, XaCallerLine where) {
  const int line = where.line();
  // Positive codes such as XA_RBROLLBACK or XA_HEURHAZ are not errors here and take the trace
  // branch.
  if (rc < 0) {
    const std::string text = xa_verb_args_text(args_);
    xalog_fmt(function_, line, XALOG_ERROR, "Return %s\n%s", xacmn_log_xareturn(rc), text.c_str());
  } else if (traced_) {
    xalog_fmt(function_, line, XALOG_XA, "%s", xacmn_log_xareturn(rc));
  }
  return rc;
}

int XaVerbFrame::count(int n, XaCallerLine where) {
  // A negative n is an error code, not a count.
  if (n < 0) return result(n, where);
  if (traced_) {
    xalog_fmt(function_, where.line(), XALOG_XA, "%s", xacmn_log_value(static_cast<uintptr_t>(n)));
  }
  return n;
}

int XaVerbFrame::close_on_rmfail(int rc, XaCallerLine where) {
  // The close runs in its own xa_close frame, which returns through result(), so a failing close
  // cannot start another.
  if (rc == XAER_RMFAIL) xa__close_failed(args_.rmid);
  return result(rc, where);
}
