/*
 * conform_table.cpp: the states, the rows and the reasons of `xatm conform`.
 *
 * NOTES
 * The X/Open column is what the X/Open XA state tables and return-code lists allow
 * for a healthy resource manager in that state; where they allow several codes, all of them.
 * `ours` is set where this library narrows that to one code, or answers outside it; the
 * latter rows name their reason, which docs/conformance.md spells out with what a TM makes
 * of the code. A row marked `pending` names the issue whose fix brings the library to
 * `ours`; remove the mark once that fix is on main.
 */
#include "tools/xatm/conform_table.h"

namespace xatm::conform {

// Tells whether an answer is among those a column allows. A slot holds either a plain code or one
// of two wildcards, kCount and kRbAny. For is(XA_OK, kRbAny), XA_OK matches the first slot
// directly and XA_RBROLLBACK matches the second by range, while XAER_PROTO matches neither and is
// refused.
bool Codes::holds(int code) const {
  for (int want : c) {
    // The plain comparison runs on wildcard and unused slots too, so kUnset, kCount and kRbAny
    // must have values that no XA call returns.
    if (want == code) return true;
    // xa_recover answers with the number of XIDs it found, and errors are negative. A count of 0
    // is therefore a good answer: a scan on a resource manager with nothing in doubt still holds.
    if (want == kCount && code >= 0) return true;
    // Both ends of the range belong to it. The X/Open column uses this where the standard allows a
    // rollback code without saying which reason the resource manager must give.
    if (want == kRbAny && code >= XA_RBBASE && code <= XA_RBEND) return true;
  }
  // There is no fallback to another column here: a caller that finds a row's `ours` unset has to
  // choose `xopen` itself before asking.
  return false;
}

namespace {

// Builds the set of allowed codes for one table cell. One to three codes fit, and slots not given
// are set to kUnset: is(XAER_PROTO, XAER_DUPID) leaves the third slot unset. It has to be
// constexpr because the row table is a compile-time constant. A cell that needs a fourth code
// needs a larger array in Codes as well as another parameter here.
constexpr Codes is(int a, int b = kUnset, int c = kUnset) {
  Codes x;
  x.c[0] = a;
  x.c[1] = b;
  x.c[2] = c;
  return x;
}

using S = Step;
using F = Form;

// clang-format off
constexpr StateDef kStates[] = {
  {State::kR0, "R0", "a new TM process; the resource manager not opened", {}, F::kNothing},
  {State::kClosed, "R0 closed", "opened and closed again", {S::kOpen, S::kClose}, F::kNothing},
  {State::kS0, "S0", "open; the XID unknown to the resource manager", {S::kOpen}, F::kNothing},
  {State::kS1, "S1 T1", "started, the application's work done: active, the thread associated",
   {S::kOpen, S::kStart, S::kWork}, F::kActive},
  {State::kS1Empty, "S1 T1 no work", "started, no work", {S::kOpen, S::kStart}, F::kActive},
  {State::kS1Other, "S1 T1 other", "another global transaction's branch active on the thread",
   {S::kOpen, S::kStartOther}, F::kNothing},
  {State::kS1Aborted, "S1 aborted", "active, and rolled back by the server meanwhile",
   {S::kOpen, S::kStart, S::kWork, S::kAbort}, F::kRollbackOnly, false, true},
  {State::kT2, "S2 T2", "suspended (TMSUSPEND): idle, the thread's association suspended",
   {S::kOpen, S::kStart, S::kWork, S::kSuspend}, F::kIdle},
  {State::kMigrated, "S2 migr.", "suspended with TMMIGRATE: idle, for any thread to resume",
   {S::kOpen, S::kStart, S::kWork, S::kMigrate}, F::kIdle},
  {State::kS2, "S2", "ended (TMSUCCESS) with work: idle", {S::kOpen, S::kStart, S::kWork, S::kEnd},
   F::kIdle},
  {State::kS2Empty, "S2 no work", "ended, no work done", {S::kOpen, S::kStart, S::kEnd},
   F::kNothing},
  {State::kS4, "S4", "ended with TMFAIL: rollback-only", {S::kOpen, S::kStart, S::kWork, S::kFail},
   F::kRollbackOnly},
  {State::kS4Aborted, "S4 aborted", "ended, then rolled back by the server on its own",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kAbort}, F::kRollbackOnly, false, true},
  {State::kS3, "S3", "prepared", {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare},
   F::kPrepared},
  {State::kS3Fresh, "S3 new TM", "prepared by a TM process that died; a new one calls",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare}, F::kPrepared, true},
  {State::kS5Commit, "S5 HEURCOM", "prepared, then committed heuristically",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare, S::kHeurCommit}, F::kHeurCommit, false,
   true},
  {State::kS5Rollback, "S5 HEURRB", "prepared, then rolled back heuristically",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare, S::kHeurRollback}, F::kHeurRollback,
   false, true},
  {State::kS5Hazard, "S5 HEURHAZ", "prepared, then completed heuristically with hazard",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare, S::kHeurHazard}, F::kHeurUnknown, false,
   true},
  {State::kS5Mixed, "S5 HEURMIX", "prepared, then completed heuristically in part",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare, S::kHeurMixed}, F::kHeurUnknown, false,
   true},
  {State::kS5Fresh, "S5 new TM", "committed heuristically; a new TM process calls",
   {S::kOpen, S::kStart, S::kWork, S::kEnd, S::kPrepare, S::kHeurCommit}, F::kHeurCommit, true,
   true},
};

using enum State;
using enum Verb;
using enum Post;
using enum Xid;
using enum Reason;

// With both flags one xa_recover call opens the scan, fetches up to the count given and closes it
// again, so no cursor is left on the rmid. Rows that test the scan sequence itself use
// TMSTARTRSCAN or TMENDRSCAN alone instead.
constexpr long kStartRecover = TMSTARTRSCAN | TMENDRSCAN;
// TMASYNC is the sign bit: where long is 32 bits its literal is unsigned and would narrow.
constexpr long kAsync = static_cast<long>(TMASYNC);

// A row's number is its position here counted from 1, so a row inserted in the middle renumbers
// those after it. Designated initializers must follow the order of Row's fields, and fields left
// out take their defaults. Where the answer depends on the kind of TM, two rows share state, verb
// and flags and differ in `tms`: a plain start in S2 wants XAER_DUPID under kNotMts, but XA_OK and
// an active branch under kMts. Reading one row: xa_end with TMFAIL in S1 may answer XA_OK or a
// rollback code by X/Open, must answer XA_RBROLLBACK here, and leaves the branch rollback-only.
constexpr Row kRows[] = {
  // The resource manager: open and close.
  {.state = kR0, .verb = kOpen, .xopen = is(XA_OK), .xopen_post = kRmOpen},
  {.state = kR0, .verb = kOpen, .flags = kAsync, .xopen = is(XAER_ASYNC), .ours = is(XAER_INVAL), .why = kFlagsNoAsync},
  {.state = kR0, .verb = kClose, .xopen = is(XA_OK), .ours = is(XAER_PROTO), .why = kNoAdapterYet},
  {.state = kR0, .verb = kStart, .xopen = is(XAER_PROTO)},
  {.state = kR0, .verb = kRecover, .flags = kStartRecover, .xopen = is(XAER_PROTO)},
  {.state = kR0, .verb = kComplete, .xopen = is(XAER_PROTO)},
  {.state = kClosed, .verb = kOpen, .xopen = is(XA_OK), .xopen_post = kRmOpen},
  {.state = kClosed, .verb = kClose, .xopen = is(XA_OK)},
  {.state = kClosed, .verb = kStart, .xopen = is(XAER_PROTO), .ours = is(XAER_INVAL), .why = kNotOpenInval},
  {.state = kClosed, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_PROTO), .ours = is(XAER_INVAL), .why = kNotOpenInval},
  {.state = kClosed, .verb = kPrepare, .xopen = is(XAER_PROTO), .ours = is(XAER_INVAL), .why = kNotOpenInval},
  {.state = kClosed, .verb = kCommit, .xopen = is(XAER_PROTO), .ours = is(XAER_INVAL), .why = kNotOpenInval},
  {.state = kClosed, .verb = kRollback, .xopen = is(XAER_PROTO), .ours = is(XAER_INVAL), .why = kNotOpenInval},
  {.state = kClosed, .verb = kRecover, .flags = kStartRecover, .xopen = is(XAER_PROTO), .ours = is(XAER_RMFAIL), .why = kNotOpenScan},
  {.state = kS0, .verb = kOpen, .xopen = is(XA_OK)},
  {.state = kS0, .verb = kOpen, .flags = kAsync, .xopen = is(XAER_ASYNC), .ours = is(XAER_INVAL), .why = kFlagsNoAsync},
  {.state = kS0, .verb = kClose, .xopen = is(XA_OK), .xopen_post = kRmClosed},
  {.state = kS0, .verb = kClose, .flags = kAsync, .xopen = is(XAER_ASYNC), .ours = is(XAER_INVAL), .why = kFlagsNoAsync},
  {.state = kS0, .verb = kComplete, .xopen = is(XAER_PROTO)},

  // S0: the XID names no branch.
  {.state = kS0, .verb = kStart, .xopen = is(XA_OK), .xopen_post = kActive},
  {.state = kS0, .verb = kStart, .flags = TMNOWAIT, .xopen = is(XA_OK), .xopen_post = kActive},
  {.state = kS0, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kStart, .flags = TMRESUME, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kStart, .flags = TMJOIN | TMRESUME, .xopen = is(XAER_INVAL)},
  {.state = kS0, .verb = kStart, .flags = TMSUCCESS, .xopen = is(XAER_INVAL)},
  {.state = kS0, .verb = kStart, .flags = kAsync, .xopen = is(XAER_ASYNC), .ours = is(XAER_INVAL), .why = kFlagsNoAsync},
  {.state = kS0, .verb = kStart, .xopen = is(XAER_INVAL), .xid = kNull},
  {.state = kS0, .verb = kStart, .xopen = is(XAER_INVAL), .xid = kGtrid65},
  {.state = kS0, .verb = kStart, .xopen = is(XAER_INVAL), .xid = kGtridNeg},
  {.state = kS0, .verb = kStart, .xopen = is(XAER_INVAL), .xid = kBqual65},
  {.state = kS0, .verb = kStart, .xopen = is(XAER_INVAL), .xid = kBqualNeg},
  {.state = kS0, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kEnd, .flags = TMFAIL, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kEnd, .flags = TMSUSPEND, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kEnd, .flags = TMNOFLAGS, .xopen = is(XAER_INVAL)},
  {.state = kS0, .verb = kPrepare, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kPrepare, .flags = TMONEPHASE, .xopen = is(XAER_INVAL)},
  {.state = kS0, .verb = kCommit, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kCommit, .flags = TMNOWAIT, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kRollback, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kForget, .xopen = is(XAER_NOTA)},
  {.state = kS0, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS0, .verb = kRecover, .flags = TMSTARTRSCAN, .xopen = is(kCount)},
  {.state = kS0, .verb = kRecover, .flags = TMNOFLAGS, .xopen = is(XAER_INVAL), .ours = is(XAER_PROTO), .why = kScanNotOpen},
  {.state = kS0, .verb = kRecover, .flags = TMENDRSCAN, .xopen = is(XAER_INVAL), .ours = is(XAER_PROTO), .why = kScanNotOpen},
  {.state = kS0, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount), .ours = is(XAER_INVAL), .why = kCountZero, .count = 0},
  {.state = kS0, .verb = kRecover, .flags = kStartRecover, .xopen = is(XAER_INVAL), .count = -1},
  {.state = kS0, .verb = kRecover, .flags = kStartRecover, .xopen = is(XAER_INVAL), .xid = kNoXids},
  {.state = kS0, .verb = kRecover, .flags = kAsync | kStartRecover, .xopen = is(XAER_INVAL, XAER_ASYNC), .ours = is(XAER_INVAL)},

  // S1 T1: active, associated with this thread.
  {.state = kS1, .verb = kStart, .xopen = is(XAER_PROTO, XAER_DUPID), .ours = is(XAER_DUPID), .ours_post = kDoomed, .why = kEndedByStart, .tms = kNotMts},
  {.state = kS1, .verb = kStart, .xopen = is(XAER_PROTO, XAER_DUPID), .ours = is(XA_OK), .why = kDupidJoins, .tms = kMts},
  {.state = kS1, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_PROTO), .ours_post = kDoomed, .why = kEndedByStart, .tms = kNotMts},
  {.state = kS1, .verb = kStart, .flags = TMRESUME, .xopen = is(XAER_PROTO), .ours_post = kDoomed, .why = kEndedByStart, .tms = kNotMts},
  {.state = kS1, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .why = kMtsSharedJoin, .tms = kMts},
  {.state = kS1, .verb = kStart, .flags = TMRESUME, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .why = kMtsSharedJoin, .tms = kMts},
  {.state = kS1, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XA_OK), .xopen_post = kIdle},
  {.state = kS1, .verb = kEnd, .flags = TMFAIL, .xopen = is(XA_OK, kRbAny), .xopen_post = kDoomed, .ours = is(XA_RBROLLBACK)},
  {.state = kS1, .verb = kEnd, .flags = TMSUSPEND, .xopen = is(XA_OK), .xopen_post = kIdle},
  {.state = kS1, .verb = kEnd, .flags = TMSUSPEND | TMMIGRATE, .xopen = is(XA_OK), .xopen_post = kIdle},
  {.state = kS1, .verb = kEnd, .flags = TMNOFLAGS, .xopen = is(XAER_INVAL)},
  {.state = kS1, .verb = kPrepare, .xopen = is(XAER_PROTO)},
  {.state = kS1, .verb = kCommit, .xopen = is(XAER_PROTO)},
  {.state = kS1, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XAER_PROTO)},
  {.state = kS1, .verb = kRollback, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .ours_post = kGone, .why = kRollbackEndsFirst},
  {.state = kS1, .verb = kForget, .xopen = is(XAER_PROTO), .ours = is(XAER_NOTA), .why = kForgetNotHeuristic},
  {.state = kS1, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS1, .verb = kClose, .xopen = is(XAER_PROTO), .tms = kNotMts},
  {.state = kS1, .verb = kClose, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .ours_post = kIdle, .why = kCloseEndsMts, .tms = kMts},
  {.state = kS1Empty, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XA_OK), .xopen_post = kIdle},
  {.state = kS1Other, .verb = kStart, .xopen = is(XAER_PROTO), .tms = kNotMts},
  {.state = kS1Other, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_NOTA)},
  {.state = kS1Aborted, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(kRbAny), .xopen_post = kGone},

  // S2 T2: suspended by this thread.
  {.state = kT2, .verb = kStart, .flags = TMRESUME, .xopen = is(XA_OK), .xopen_post = kActive},
  {.state = kT2, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_PROTO)},
  {.state = kT2, .verb = kStart, .xopen = is(XAER_PROTO, XAER_DUPID)},
  {.state = kT2, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XA_OK)},
  {.state = kT2, .verb = kEnd, .flags = TMFAIL, .xopen = is(XA_OK, kRbAny), .xopen_post = kDoomed, .ours = is(XA_OK), .ours_post = kIdle, .why = kSuspendedFail},
  {.state = kT2, .verb = kEnd, .flags = TMSUSPEND, .xopen = is(XAER_PROTO)},
  {.state = kT2, .verb = kPrepare, .xopen = is(XAER_PROTO)},
  {.state = kT2, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XAER_PROTO)},
  {.state = kT2, .verb = kRollback, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .ours_post = kGone, .why = kRollbackEndsFirst},
  {.state = kT2, .verb = kForget, .xopen = is(XAER_PROTO), .ours = is(XAER_NOTA), .why = kForgetNotHeuristic},

  // S2, suspended for migration: any thread may resume it.
  {.state = kMigrated, .verb = kStart, .flags = TMRESUME, .xopen = is(XA_OK), .xopen_post = kActive},
  {.state = kMigrated, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XA_OK, XAER_PROTO)},
  {.state = kMigrated, .verb = kPrepare, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .ours_post = kPrepared, .why = kPrepareSuspended},
  {.state = kMigrated, .verb = kRollback, .xopen = is(XA_OK), .xopen_post = kGone},

  // S2: ended, idle.
  {.state = kS2, .verb = kStart, .xopen = is(XAER_DUPID), .tms = kNotMts},
  {.state = kS2, .verb = kStart, .xopen = is(XAER_DUPID), .ours = is(XA_OK), .ours_post = kActive, .why = kDupidJoins, .tms = kMts},
  {.state = kS2, .verb = kStart, .flags = TMJOIN, .xopen = is(XA_OK), .xopen_post = kActive},
  {.state = kS2, .verb = kStart, .flags = TMJOIN | TMNOWAIT, .xopen = is(XA_OK), .xopen_post = kActive},
  {.state = kS2, .verb = kStart, .flags = TMRESUME, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .ours_post = kActive, .why = kResumeIsJoin},
  {.state = kS2, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_PROTO)},
  {.state = kS2, .verb = kEnd, .flags = TMSUSPEND, .xopen = is(XAER_PROTO)},
  {.state = kS2, .verb = kPrepare, .xopen = is(XA_OK), .xopen_post = kPrepared},
  {.state = kS2, .verb = kCommit, .xopen = is(XAER_PROTO)},
  {.state = kS2, .verb = kCommit, .flags = TMNOWAIT, .xopen = is(XAER_PROTO)},
  {.state = kS2, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XA_OK), .xopen_post = kCommitted},
  {.state = kS2, .verb = kCommit, .flags = TMONEPHASE | TMNOWAIT, .xopen = is(XA_OK), .xopen_post = kCommitted},
  {.state = kS2, .verb = kRollback, .xopen = is(XA_OK), .xopen_post = kGone},
  {.state = kS2, .verb = kForget, .xopen = is(XAER_PROTO), .ours = is(XAER_NOTA), .why = kForgetNotHeuristic},
  {.state = kS2, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS2, .verb = kClose, .xopen = is(XA_OK), .xopen_post = kRmClosed},
  {.state = kS2Empty, .verb = kPrepare, .xopen = is(XA_RDONLY), .xopen_post = kGone},
  {.state = kS2Empty, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XA_OK), .xopen_post = kGone},

  // S4: rollback-only.
  {.state = kS4, .verb = kStart, .flags = TMJOIN, .xopen = is(kRbAny), .ours = is(XA_OK), .ours_post = kActive, .why = kJoinRollbackOnly},
  {.state = kS4, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_PROTO)},
  {.state = kS4, .verb = kPrepare, .xopen = is(kRbAny), .xopen_post = kGone, .ours = is(XAER_NOTA), .why = kRollbackOnlyNota},
  {.state = kS4, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(kRbAny), .xopen_post = kGone, .ours = is(XAER_NOTA), .why = kRollbackOnlyNota},
  {.state = kS4, .verb = kRollback, .xopen = is(XA_OK), .xopen_post = kGone},
  {.state = kS4, .verb = kForget, .xopen = is(XAER_PROTO), .ours = is(XAER_NOTA), .why = kForgetNotHeuristic},
  {.state = kS4Aborted, .verb = kStart, .flags = TMJOIN, .xopen = is(kRbAny), .ours = is(XAER_NOTA), .why = kGoneNota},
  {.state = kS4Aborted, .verb = kPrepare, .xopen = is(kRbAny), .xopen_post = kGone, .ours = is(XAER_NOTA), .why = kGoneNota},
  {.state = kS4Aborted, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(kRbAny), .xopen_post = kGone, .ours = is(XAER_NOTA), .why = kGoneNota},
  {.state = kS4Aborted, .verb = kRollback, .xopen = is(XA_OK), .xopen_post = kGone, .ours = is(XAER_NOTA), .why = kGoneNota},

  // S3: prepared.
  {.state = kS3, .verb = kStart, .xopen = is(XAER_DUPID), .tms = kNotMts},
  {.state = kS3, .verb = kStart, .xopen = is(XAER_DUPID), .ours = is(XAER_PROTO), .why = kDupidJoins, .tms = kMts},
  {.state = kS3, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_PROTO)},
  {.state = kS3, .verb = kStart, .flags = TMRESUME, .xopen = is(XAER_PROTO)},
  {.state = kS3, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_PROTO)},
  {.state = kS3, .verb = kPrepare, .xopen = is(XAER_PROTO)},
  {.state = kS3, .verb = kCommit, .xopen = is(XA_OK), .xopen_post = kCommitted},
  {.state = kS3, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XAER_PROTO), .tms = kNotMts},
  {.state = kS3, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XAER_PROTO), .ours = is(XA_OK), .ours_post = kCommitted, .why = kOnePhaseOfPrepared, .tms = kMts},
  {.state = kS3, .verb = kRollback, .xopen = is(XA_OK), .xopen_post = kGone},
  {.state = kS3, .verb = kForget, .xopen = is(XAER_PROTO), .ours = is(XAER_NOTA), .why = kForgetNotHeuristic},
  {.state = kS3, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS3, .verb = kCommit, .xopen = is(XAER_INVAL), .xid = kGtrid65},
  {.state = kS3, .verb = kRollback, .xopen = is(XAER_INVAL), .xid = kBqual65},
  {.state = kS3, .verb = kClose, .xopen = is(XA_OK), .xopen_post = kRmClosed},
  {.state = kS3Fresh, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS3Fresh, .verb = kRecover, .flags = TMSTARTRSCAN, .xopen = is(kCount)},
  {.state = kS3Fresh, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_PROTO)},
  {.state = kS3Fresh, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_PROTO)},
  {.state = kS3Fresh, .verb = kPrepare, .xopen = is(XAER_PROTO)},
  {.state = kS3Fresh, .verb = kCommit, .xopen = is(XA_OK), .xopen_post = kCommitted},
  {.state = kS3Fresh, .verb = kRollback, .xopen = is(XA_OK), .xopen_post = kGone},
  {.state = kS3Fresh, .verb = kForget, .xopen = is(XAER_PROTO), .ours = is(XAER_NOTA), .why = kForgetNotHeuristic},

  // S5: heuristically completed.
  {.state = kS5Commit, .verb = kStart, .xopen = is(XAER_DUPID), .tms = kNotMts},
  {.state = kS5Commit, .verb = kStart, .xopen = is(XAER_DUPID), .ours = is(XAER_PROTO), .why = kDupidJoins, .tms = kMts},
  {.state = kS5Commit, .verb = kStart, .flags = TMJOIN, .xopen = is(XAER_PROTO)},
  {.state = kS5Commit, .verb = kEnd, .flags = TMSUCCESS, .xopen = is(XAER_PROTO)},
  {.state = kS5Commit, .verb = kPrepare, .xopen = is(XAER_PROTO)},
  {.state = kS5Commit, .verb = kCommit, .xopen = is(XA_HEURCOM)},
  {.state = kS5Commit, .verb = kCommit, .flags = TMONEPHASE, .xopen = is(XAER_PROTO, XA_HEURCOM), .ours = is(XAER_PROTO)},
  {.state = kS5Commit, .verb = kRollback, .xopen = is(XA_HEURCOM)},
  {.state = kS5Commit, .verb = kForget, .xopen = is(XA_OK), .xopen_post = kForgotten},
  {.state = kS5Commit, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS5Rollback, .verb = kCommit, .xopen = is(XA_HEURRB)},
  {.state = kS5Rollback, .verb = kRollback, .xopen = is(XA_HEURRB)},
  {.state = kS5Rollback, .verb = kForget, .xopen = is(XA_OK), .xopen_post = kForgotten},
  {.state = kS5Hazard, .verb = kCommit, .xopen = is(XA_HEURHAZ)},
  {.state = kS5Hazard, .verb = kRollback, .xopen = is(XA_HEURHAZ)},
  {.state = kS5Mixed, .verb = kCommit, .xopen = is(XA_HEURMIX)},
  {.state = kS5Mixed, .verb = kRollback, .xopen = is(XA_HEURMIX)},
  {.state = kS5Fresh, .verb = kRecover, .flags = kStartRecover, .xopen = is(kCount)},
  {.state = kS5Fresh, .verb = kCommit, .xopen = is(XA_HEURCOM)},
  {.state = kS5Fresh, .verb = kForget, .xopen = is(XA_OK), .xopen_post = kForgotten},
};
// clang-format on

struct ReasonText {
  // The lookup compares this field, so the order of the entries does not matter to reason_text().
  // The letter from reason_key() comes from the enum instead and does not depend on this table
  // either.
  Reason reason;
  // Points to a string literal, which lives as long as the program, so it can be handed out
  // without a copy.
  const char *text;
};

// Holds a text for every reason that a row above names. A reason added to a row needs an entry
// here too, or its text comes out empty. Long texts are split into adjacent literals that the
// compiler joins without a separator, so the space at the end of a piece is part of the sentence.
constexpr ReasonText kReasons[] = {
    {kNoAdapterYet,
     "before the first open of the process there is no TM type to serve: every "
     "call but open is refused and nothing changes"},
    {kFlagsNoAsync,
     "the switch offers no asynchronous mode (its flags are 0): TMASYNC is a flag "
     "this verb does not take"},
    {kNotOpenInval, "an rmid that is not open is an invalid argument"},
    {kNotOpenScan, "a scan of an rmid that is not open gets no connection: the TM must open it"},
    {kCountZero, "a scan asks for at least one XID"},
    {kScanNotOpen, "a scan call without TMSTARTRSCAN and no scan open is out of sequence"},
    {kRollbackEndsFirst,
     "a rollback of a branch still associated here ends it with TMFAIL first, "
     "then rolls it back"},
    {kForgetNotHeuristic,
     "a branch that is not heuristically completed has no outcome to "
     "forget: the server knows no such heuristic branch"},
    {kSuspendedFail,
     "a branch suspended here is detached already: its end sends nothing to the "
     "server, and the TM rolls it back"},
    {kPrepareSuspended,
     "the server prepares a branch suspended for migration as an ended one; "
     "this library keeps no record of it between the suspend and the resume"},
    {kResumeIsJoin, "the server attaches an ended branch on a resume as on a join"},
    {kJoinRollbackOnly,
     "the server joins a branch ended with TMFAIL; its prepare or commit then "
     "rolls it back"},
    {kDupidJoins,
     "under MTS a duplicate start is retried once as a join, and the join's "
     "answer is the TM's"},
    {kMtsSharedJoin,
     "under MTS every thread shares the rmid's connections: a join or resume of "
     "an associated branch ends that association and joins it again"},
    {kOnePhaseOfPrepared,
     "under MTS a one-phase commit goes to the server without a check "
     "first, and the server commits a prepared branch however asked"},
    {kEndedByStart,
     "a start while the branch is associated ends it with TMFAIL first: the TM "
     "must roll it back"},
    {kGoneNota, "the server rolled the branch back on its own and no longer knows it"},
    {kRollbackOnlyNota,
     "the server rolls back a branch ended with TMFAIL when asked to commit "
     "it, and then no longer knows it"},
    {kCloseEndsMts, "under MTS a close ends the branches still associated on the rmid"},
};

}  // namespace

// Looks up how a state is built and what the server holds once it is. The reference points into
// the constant table, so callers may keep it for the life of the process, as RowProcess does. The
// search goes by the `state` field and not by position, so entries may be reordered freely.
const StateDef &state_def(State s) {
  for (const StateDef &d : kStates)
    if (d.state == s) return d;
  // A state without an entry is treated as R0, which has no steps and expects nothing on the
  // server. A new State therefore needs its own entry, or its rows would run against a resource
  // manager that was not opened.
  return kStates[0];
}

// Hands out the table and its length together, since a bare pointer does not carry the size. The
// length is computed from the array, so adding a row needs no other change. The pointer `n` is
// written without a test and must not be null.
const Row *rows(size_t *n) {
  *n = sizeof kRows / sizeof kRows[0];
  // The array is indexed from 0 while row numbers start at 1, so row 1 is element 0. run_row()
  // checks the range and subtracts the 1.
  return kRows;
}

// Gives the explanation for a row where this library answers outside the X/Open column or leaves a
// state of its own behind. The result points to static text and must not be freed.
const char *reason_text(Reason r) {
  for (const ReasonText &t : kReasons)
    if (t.reason == r) return t.text;
  // A reason without an entry, such as the value of a row that names none, gives an empty text
  // rather than a null pointer, so the result can be printed or put into a string without a test.
  return "";
}

// Makes a one-letter footnote mark out of a reason's value in the enum: 1 gives 'a', 2 gives 'b'
// and 19 gives 's'. The value 0 would give the character before 'a', so a caller has to leave out
// rows without a reason. A reason inserted in the middle of the enum shifts the letters of those
// after it, and past 26 the marks are no longer letters.
char reason_key(Reason r) {
  return static_cast<char>('a' + static_cast<int>(r) - 1);
}

// The enumerators can be written without their type because of the `using enum` lines above. Step
// is not among those: it shares names such as kOpen and kPrepare with Verb, and unqualified use of
// both would clash. That is why the state table writes its steps with the S:: alias.
const char *verb_name(Verb v) {
  switch (v) {
    case kOpen:
      return "xa_open";
    case kClose:
      return "xa_close";
    case kStart:
      return "xa_start";
    case kEnd:
      return "xa_end";
    case kPrepare:
      return "xa_prepare";
    case kCommit:
      return "xa_commit";
    case kRollback:
      return "xa_rollback";
    case kForget:
      return "xa_forget";
    case kRecover:
      return "xa_recover";
    case kComplete:
      return "xa_complete";
  }
  // Reached only by a value outside the enum. The switch has no default case, so a compiler with
  // switch warnings on can point out a verb that was added without a name.
  return "?";
}

// Gives the state after the call in the notation of the XA state tables. check_server() prints it
// in brackets behind the text of form_name(), so a failed row shows both the table's state and
// what that means on the server. Several values may share a name, so the name cannot be turned
// back into a Post.
const char *post_name(Post p) {
  switch (p) {
    // As `ours_post` this means that the library has no expectation of its own. check_server()
    // then takes `xopen_post` instead, so a row that differs just in its return code need not
    // repeat the state.
    case kXopen:
      return "as X/Open";
    // Says that the call changes nothing: the server must hold what the starting state left there.
    // A refused xa_prepare in S1 thus still expects the branch attached and its work locked.
    case kSame:
      return "same";
    // Both end in S0, where the resource manager no longer knows the XID. They differ in what is
    // left of the data: kGone wants none, while for kForgotten post_form() looks at the heuristic
    // outcome that came before.
    case kGone:
    case kForgotten:
      return "S0";
    // Also S0 as far as the branch goes, but named apart because the row's data must now be there,
    // where after a rollback it must be absent.
    case kCommitted:
      return "S0 committed";
    case kActive:
      return "S1";
    case kIdle:
      return "S2";
    case kPrepared:
      return "S3";
    // The branch can end only in a rollback. The check behind it is lenient about the branch,
    // which may be listed or gone already, and strict about the work, which must not be applied.
    case kDoomed:
      return "S4";
    // R0 and R1 describe the resource manager and not a branch: closed and open. After a close the
    // server check still expects the branch in its earlier form, so S3 followed by xa_close wants
    // it prepared.
    case kRmClosed:
      return "R0";
    case kRmOpen:
      return "R1";
  }
  return "?";
}

// Describes what is unusual about the XID argument of a row. The lengths are written out as text
// and have to be kept in step with variant() in conform_row.cpp, which sets 65 as the maximum of
// 64 plus 1, and -1 for the negative cases.
const char *xid_note(Xid x) {
  switch (x) {
    // The row's own, well-formed XID is the normal case and gets an empty note, so a caller can
    // test for emptiness before it adds anything to a line.
    case kOwn:
      return "";
    case kGtrid65:
      return "gtrid_length 65";
    case kGtridNeg:
      return "gtrid_length -1";
    case kBqual65:
      return "bqual_length 65";
    case kBqualNeg:
      return "bqual_length -1";
    case kNull:
      return "null XID";
    // This one concerns the array passed to xa_recover and not an XID: the call gets a null
    // pointer together with a positive count, and variant() leaves the XID itself as it is.
    case kNoXids:
      return "no XID array";
  }
  return "?";
}

// Puts into words what check_server() wanted to find. The enumerators are written with Form::
// because kActive, kIdle and kPrepared exist in Post as well, and Post's are the ones visible
// without a qualifier here. The texts are for the reader of a report; the comparison with the
// server's own words is done in check_server().
const char *form_name(Form f) {
  switch (f) {
    case Form::kNothing:
      return "no branch, nothing applied";
    // No state in the table starts out this way. The form arises in post_form(), after a commit or
    // after a heuristically committed branch has been forgotten.
    case Form::kApplied:
      return "no branch, its work committed";
    case Form::kActive:
      return "attached";
    // Covers three states in the server's listing: detached, suspended, and suspended for
    // migration. Rows that end a branch and rows that suspend it can therefore share one expected
    // form.
    case Form::kIdle:
      return "detached or suspended";
    case Form::kPrepared:
      return "prepared";
    // Two outcomes are named because both are accepted: the server may keep the branch until the
    // TM rolls it back, or may have rolled it back on its own already.
    case Form::kRollbackOnly:
      return "rollback-only or rolled back";
    case Form::kHeurCommit:
      return "heuristically committed";
    case Form::kHeurRollback:
      return "heuristically rolled back";
    // Stands for hazard and mixed, where it is not known whether the work was applied. The text
    // leaves the outcome open, and the check does not look at the data.
    case Form::kHeurUnknown:
      return "heuristically completed";
    // Weaker than "no branch, nothing applied": it says nothing about the data. It is wanted after
    // a forget when the earlier outcome was neither a plain heuristic commit nor a plain heuristic
    // rollback.
    case Form::kNoBranch:
      return "no branch";
  }
  return "?";
}

}  // namespace xatm::conform
