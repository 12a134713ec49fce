/*
 * conform_table.h: the X/Open XA state tables as `xatm conform` walks them.
 *
 * A row is one call in one state: the state the branch (and the thread's association with
 * it, and the resource manager) is in before the call, the verb with its flags, what the
 * X/Open tables answer and where they leave the branch, and, where this library answers
 * otherwise on purpose, its code, its post-state and the reason. The rows are data
 * (conform_table.cpp); the walker builds each state, makes the call and compares.
 *
 * States are built by steps through the switch (and, against this project's server, by the
 * administrator: heuristic completion, the server's own rollback). A state marked `fresh`
 * is built by one TM process that then dies, and the call is made by a new one: the road of
 * a TM that restarts and recovers.
 */
#ifndef ZORXA_TOOLS_XATM_CONFORM_TABLE_H
#define ZORXA_TOOLS_XATM_CONFORM_TABLE_H

#include <cstddef>

#include "zorxa/xa.h"

namespace xatm::conform {

// What builds a state, in order.
enum class Step {
  kNone,        // ends a list of steps
  kOpen,        // xa_open of the row's rmid
  kClose,       // xa_close of it
  kStart,       // xa_start TMNOFLAGS of the row's XID
  kWork,        // the application inserts the row's key on the published connection
  kEnd,         // xa_end TMSUCCESS
  kSuspend,     // xa_end TMSUSPEND
  kMigrate,     // xa_end TMSUSPEND|TMMIGRATE
  kFail,        // xa_end TMFAIL (XA_OK or an XA_RB* code)
  kPrepare,     // xa_prepare (XA_OK)
  kStartOther,  // xa_start TMNOFLAGS of another global transaction's XID
  kHeurCommit,  // the administrator completes the prepared branch heuristically...
  kHeurRollback,
  kHeurHazard,
  kHeurMixed,
  kAbort,  // the server rolls the branch back on its own (`admin abort`, as its time-out does)
};

// What the server holds for the row's branch in a state, as the walker checks it.
enum class Form {
  kNothing,       // no branch, no work applied
  kApplied,       // no branch; its work is committed
  kActive,        // attached to a session
  kIdle,          // detached or suspended
  kPrepared,      // prepared, its locks held
  kRollbackOnly,  // detached and doomed, or rolled back already; its work never applied
  kHeurCommit,    // heuristically completed: work applied
  kHeurRollback,  // heuristically completed: work undone
  kHeurUnknown,   // heuristically completed: hazard or mixed
  kNoBranch,      // no branch; its work as a heuristic completion of hazard or mixed left it
};

enum class State {
  kR0,         // a fresh process: the resource manager not open
  kClosed,     // opened and closed again
  kS0,         // open; the XID unknown
  kS1,         // started with work: the branch active, the thread associated (T1)
  kS1Empty,    // started, no work
  kS1Other,    // another global transaction's branch active on the thread (T1)
  kS1Aborted,  // active, and rolled back by the server meanwhile
  kT2,         // suspended (TMSUSPEND): the branch idle, the thread's association T2
  kMigrated,   // suspended with TMMIGRATE: idle, may be resumed by any thread
  kS2,         // ended with work: idle (T0)
  kS2Empty,    // ended, no work
  kS4,         // ended with TMFAIL: rollback-only
  kS4Aborted,  // ended, then rolled back by the server on its own
  kS3,         // prepared
  kS3Fresh,    // prepared by a TM process that died; the call comes from a new one
  kS5Commit,   // prepared, then completed heuristically by the administrator...
  kS5Rollback,
  kS5Hazard,
  kS5Mixed,
  kS5Fresh,  // heuristically committed; the call comes from a new TM process
};

struct StateDef {
  State state;
  const char *label;   // as the table prints it
  const char *what;    // one line for the docs and the legend
  Step steps[8];       // kNone-terminated
  Form form;           // what the server holds then
  bool fresh = false;  // the call comes from a new TM process
  bool admin = false;  // needs this project's server (the administrator, the data)
};

enum class Verb {
  kOpen,
  kClose,
  kStart,
  kEnd,
  kPrepare,
  kCommit,
  kRollback,
  kForget,
  kRecover,
  kComplete
};

// The XID the call is given (the row's own unless said otherwise).
enum class Xid {
  kOwn,
  kGtrid65,   // gtrid_length 65: the row's 64 gtrid bytes, then a byte that the clamp drops
  kGtridNeg,  // gtrid_length -1
  kBqual65,   // bqual_length 65
  kBqualNeg,  // bqual_length -1
  kNull,      // formatID -1
  kNoXids,    // recover: a null XID array
};

// Where the call leaves the branch (X/Open's S0-S5) or the resource manager (R0, R1).
enum class Post {
  kXopen,      // (ours_post only) where the X/Open column leaves it
  kSame,       // where it was
  kGone,       // S0, the work undone
  kCommitted,  // S0, the work applied
  kForgotten,  // S0 after a heuristic completion, the work as that completion left it
  kActive,     // S1
  kIdle,       // S2
  kPrepared,   // S3
  kDoomed,     // S4: rollback-only
  kRmClosed,   // R0, the branch left as it was
  kRmOpen,     // R1
};

// Codes a row accepts. kCount: a count of zero or more (recover); kRbAny: any XA_RB* code.
inline constexpr int kCount = 1000;
inline constexpr int kRbAny = 1001;
inline constexpr int kUnset = 1002;

struct Codes {
  int c[3] = {kUnset, kUnset, kUnset};
  bool holds(int code) const;
  bool set() const { return c[0] != kUnset; }
};

// Which switches a row is for. kOther: a switch library of another resource manager,
// walked by codes only.
enum Tms : unsigned {
  kTux = 1,
  kTxs = 2,
  kTxs2 = 4,
  kMts = 8,
  kOther = 16,
  kAllTms = kTux | kTxs | kTxs2 | kMts | kOther,
  kNotMts = kAllTms & ~kMts,
  kOurs = kTux | kTxs | kTxs2 | kMts,
};

// Why this library answers otherwise than the X/Open tables; texts in conform_table.cpp.
enum class Reason {
  kNone,
  kNoAdapterYet,
  kFlagsNoAsync,
  kNotOpenInval,
  kNotOpenScan,
  kCountZero,
  kScanNotOpen,
  kRollbackEndsFirst,
  kForgetNotHeuristic,
  kSuspendedFail,
  kPrepareSuspended,
  kResumeIsJoin,
  kJoinRollbackOnly,
  kDupidJoins,
  kMtsSharedJoin,
  kOnePhaseOfPrepared,
  kEndedByStart,
  kGoneNota,
  kRollbackOnlyNota,
  kCloseEndsMts,
};

struct Row {
  State state;
  Verb verb;
  long flags = TMNOFLAGS;
  Codes xopen;  // what the X/Open tables allow
  Post xopen_post = Post::kSame;
  Codes ours{};                   // this library's code, where it narrows or differs
  Post ours_post = Post::kXopen;  // where it leaves the branch, where that differs
  Reason why = Reason::kNone;     // set exactly where ours lies outside xopen
  unsigned tms = kAllTms;
  Xid xid = Xid::kOwn;
  long count = 32;  // recover
  // The issue whose fix on main brings this row to `ours`; until then the row is reported
  // as pending, not counted as a fault.
  int pending = 0;
};

const StateDef &state_def(State s);
const Row *rows(size_t *n);
const char *reason_text(Reason r);
// "a", "b", ... for the legend: one letter a reason, in the order of Reason.
char reason_key(Reason r);
const char *verb_name(Verb v);
const char *post_name(Post p);
const char *xid_note(Xid x);  // "" for the row's own XID
const char *form_name(Form f);

}  // namespace xatm::conform

#endif
