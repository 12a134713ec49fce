/*
 * frame.h: the frame every XA verb runs in.
 *
 * 1. Entry: the "xa" trace bit is tested once; when it is on, "Enter" and the verb's
 *    argument text are logged under XA trace and the frame remembers that it traced.
 * 2. Flags: the flags word must equal one of the verb's allowed values exactly (as a 32-bit
 *    word); a refusal is XAER_INVAL, logged only as a trace.
 * 3. Return: a negative result is always an Error line "Return %s\n%s" (code text, argument
 *    text); any other result is logged under XA trace only when the entry traced.
 * 4. Connection failure: a verb whose result is XAER_RMFAIL closes its rmid first
 *    (close_on_rmfail), so the transaction manager must open it again.
 *
 * The argument text is built only when it is written, so a verb with traces off formats
 * nothing on its way to a non-negative result. The -P value of an open string never reaches
 * the text. Lines carry the verb's name and the caller's line number.
 */
#ifndef ZORXA_XA_FRAME_H
#define ZORXA_XA_FRAME_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "log/caller_line.h"
#include "zorxa/xa.h"

// What a verb's argument text shows.
struct XaVerbArgs {
  enum class Kind : uint8_t { kInfo, kXid, kCount };
  Kind kind;
  int rmid;
  long flags;
  const char *info = nullptr;  // kInfo: the open string, may be null
  const XID *xid = nullptr;    // kXid
  long count = 0;              // kCount

  static XaVerbArgs of_info(const char *info, int rmid, long flags) {
    return {Kind::kInfo, rmid, flags, info, nullptr, 0};
  }
  static XaVerbArgs of_xid(const XID *xid, int rmid, long flags) {
    return {Kind::kXid, rmid, flags, nullptr, xid, 0};
  }
  static XaVerbArgs of_count(long count, int rmid, long flags) {
    return {Kind::kCount, rmid, flags, nullptr, nullptr, count};
  }
};

// "rmid: %d, flags:%s, info: %s" (open string masked), "rmid: %d, flags:%s XID:%s" or
// "rmid: %d, flags:%s, count: %ld".
std::string xa_verb_args_text(const XaVerbArgs &args);

// True when flags, as a 32-bit word, equals one of the allowed values.
bool xa_flags_allowed(long flags, std::initializer_list<uint32_t> allowed);

// The flags without TMNOWAIT, as a 32-bit word.
inline uint32_t xa_flags_without_nowait(long flags) {
  return static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(TMNOWAIT);
}
// No XID, the null XID (formatID -1 as a 32-bit value), or one whose gtrid_length or
// bqual_length lies outside 0..64: none names a branch. The null XID's server name is that of
// the readiness probe; a length outside the range would be clamped into the name of another
// branch (a gtrid_length of 65 whose first 64 bytes match names theirs). Every verb that takes
// an XID refuses them before any lookup or request.
inline bool xa_no_branch_xid(const XID *xid) {
  if (xid == nullptr || static_cast<int32_t>(static_cast<uint32_t>(xid->formatID)) == -1) {
    return true;
  }
  return xid->gtrid_length < 0 || xid->gtrid_length > MAXGTRIDSIZE || xid->bqual_length < 0 ||
         xid->bqual_length > MAXBQUALSIZE;
}
inline bool xa_has_flag(long flags, long flag) {
  return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(flag)) != 0;
}

class XaVerbFrame {
 public:
  // Step 1: entry trace.
  XaVerbFrame(const char *function, const XaVerbArgs &args,
              XaCallerLine where = XaCallerLine::current());
  XaVerbFrame(const XaVerbFrame &) = delete;
  XaVerbFrame &operator=(const XaVerbFrame &) = delete;

  const char *function() const { return function_; }
  bool traced() const { return traced_; }

  // Step 2: XAER_INVAL with its trace line.
  int refuse_flags(XaCallerLine where = XaCallerLine::current());
  // Step 3: logs rc by the return rule and returns it.
  int result(int rc, XaCallerLine where = XaCallerLine::current());
  // xa_recover's success: the count through xacmn_log_value when traced.
  int count(int n, XaCallerLine where = XaCallerLine::current());
  // Step 4 then step 3: closes the rmid when rc is XAER_RMFAIL (the close's result is
  // ignored), then logs and returns rc.
  int close_on_rmfail(int rc, XaCallerLine where = XaCallerLine::current());

 private:
  const char *function_;
  XaVerbArgs args_;
  bool traced_;
};

#endif
