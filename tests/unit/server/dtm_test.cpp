// The DTM RPCs against the branch state table: one row per case, then the behaviours a
// table cannot show (waiting, busy branches, asynchronous abort, heuristics).
#include <thread>

#include "fixture.h"

namespace qvs::test {
namespace {

// The starting state of a row, seen from session a, which sends the RPC under test. The numbers
// are the codes that the status RPC answers for that state.
enum class Given {
  kNone,          // no branch "X"
  kHere,          // attached to session a (the one that asks)
  kElsewhere,     // attached to session b
  kDetached,      // 2
  kSuspended,     // 3
  kMigrate,       // 4
  kPrepared,      // 7
  kHeuristic,     // prepared, then heuristically committed
  kOtherHere,     // no "X", but session a has "Y" attached
  kDetachedBusy,  // "X" ended, and session a has "Y" attached
  kFailed,        // 2, detached with the failed flag 0x8 (rollback-only)
};

// The session attached to "X" after the call, compared with the branch's attached_session: 0 for
// nobody, otherwise the id of a or b.
enum class Who { kNobody, kHere, kElsewhere };

// One row: build the given state, send one RPC from session a, then compare the reply and what is
// left of "X".
struct Case {
  const char *label;
  Given given;
  // Whether the branch inserts a key. Without work it is read-only, and its prepare or one-phase
  // commit answers -256. The prepared and heuristic states insert the key whatever this says.
  bool work;
  // Begins the branch with 0x80000 added to the flags. This changes what a detach answers:
  // suspending an attached branch gives 2 instead of 1, and ending a suspended one gives 2 instead
  // of 3.
  bool opt1;
  const char *rpc;
  // Sent as the RPC's status argument. For attach, 6 is the check before a rollback: it attaches
  // the session but leaves the branch state as it was, so "check suspended" ends as suspended and
  // attached to a. With 1 the state becomes attached.
  int32_t status;
  int32_t flags;
  // The expected return status. A successful attach answers the state it found, not the new one: 3
  // for a suspended branch that is now attached.
  int32_t s;
  // The value expected from X(). Only the detach rows that answer -128 have one, and it is -2.
  std::optional<int32_t> x;
  std::optional<BranchState> after;  // nullopt: "X" is gone
  Who who;
};

constexpr auto kAtt = BranchState::kAttached;
constexpr auto kDet = BranchState::kDetached;
constexpr auto kSus = BranchState::kSuspended;
constexpr auto kMig = BranchState::kSuspendedMigrate;
constexpr auto kPrep = BranchState::kPrepared;
constexpr auto kAbort = BranchState::kAborting;
// Same value as noX, but for another column: this one says that the branch no longer exists, noX
// that the reply carries no second value.
constexpr std::nullopt_t kGone = std::nullopt;
constexpr std::nullopt_t noX = std::nullopt;

// Rows don't depend on each other, since each starts from a fresh engine, so they can be added or
// moved freely. As a guide to the codes, a completed prepare, commit, rollback or forget answers
// the status it was sent (7, 100, 101, 102). Among the refusals, -2 is an unknown branch, -3 a
// begin with a name in use, -4 a branch still attached to a session and -128 a call that the
// present state does not allow. A failed branch also answers -2 when a prepare or one-phase commit
// undoes it.
const Case kCases[] = {
    // begin
    {"begin new", Given::kNone, false, false, kBegin, 1, 0x10, 0, noX, kAtt, Who::kHere},
    {"begin existing", Given::kDetached, true, false, kBegin, 1, 0x10, -3, noX, kDet, Who::kNobody},
    {"begin while another is attached", Given::kOtherHere, false, false, kBegin, 1, 0x10, -128, noX,
     kGone, Who::kNobody},
    // attach for work
    {"attach detached", Given::kDetached, true, false, kAttach, 1, 0, 2, noX, kAtt, Who::kHere},
    {"attach suspended", Given::kSuspended, true, false, kAttach, 1, 0, 3, noX, kAtt, Who::kHere},
    {"attach migrating", Given::kMigrate, true, false, kAttach, 1, 0, 4, noX, kAtt, Who::kHere},
    {"attach no-wait detached", Given::kDetached, true, false, kAttach, 1, 0x2, 2, noX, kAtt,
     Who::kHere},
    {"attach opt1 reports previous", Given::kSuspended, true, true, kAttach, 1, 0x80002, 3, noX,
     kAtt, Who::kHere},
    {"attach no-wait elsewhere", Given::kElsewhere, true, false, kAttach, 1, 0x2, -4, noX, kAtt,
     Who::kElsewhere},
    {"attach waits, times out", Given::kElsewhere, true, false, kAttach, 1, 0, -4, noX, kAtt,
     Who::kElsewhere},
    {"attach own branch", Given::kHere, true, false, kAttach, 1, 0, -128, noX, kAtt, Who::kHere},
    {"attach prepared", Given::kPrepared, true, false, kAttach, 1, 0, -128, noX, kPrep,
     Who::kNobody},
    {"attach unknown", Given::kNone, false, false, kAttach, 1, 0, -2, noX, kGone, Who::kNobody},
    {"attach with another attached", Given::kDetachedBusy, true, false, kAttach, 1, 0, -128, noX,
     kDet, Who::kNobody},
    // attach before rollback
    {"check detached", Given::kDetached, true, false, kAttach, 6, 0x2, 2, noX, kDet, Who::kHere},
    {"check suspended", Given::kSuspended, true, false, kAttach, 6, 0x2, 3, noX, kSus, Who::kHere},
    {"check migrating", Given::kMigrate, true, false, kAttach, 6, 0x2, 4, noX, kMig, Who::kHere},
    {"check prepared", Given::kPrepared, true, false, kAttach, 6, 0x2, 7, noX, kPrep, Who::kHere},
    {"check elsewhere", Given::kElsewhere, true, false, kAttach, 6, 0x2, -4, noX, kAtt,
     Who::kElsewhere},
    // detach
    {"detach to ended", Given::kHere, true, false, kDetach, 2, 0, 1, noX, kDet, Who::kNobody},
    {"detach to suspended", Given::kHere, true, false, kDetach, 3, 0, 1, noX, kSus, Who::kNobody},
    {"detach to migrating", Given::kHere, true, false, kDetach, 4, 0, 1, noX, kMig, Who::kNobody},
    {"detach after check", Given::kHere, true, false, kDetach, 2, 0x4, 1, noX, kDet, Who::kNobody},
    {"detach opt1", Given::kHere, true, true, kDetach, 3, 0, 2, noX, kSus, Who::kNobody},
    {"detach suspended", Given::kSuspended, true, false, kDetach, 2, 0, 3, noX, kDet, Who::kNobody},
    {"detach migrating", Given::kMigrate, true, false, kDetach, 2, 0, 4, noX, kDet, Who::kNobody},
    {"detach suspended opt1", Given::kSuspended, true, true, kDetach, 2, 0, 2, noX, kDet,
     Who::kNobody},
    {"detach ended", Given::kDetached, true, false, kDetach, 2, 0, -128, -2, kDet, Who::kNobody},
    {"detach elsewhere", Given::kElsewhere, true, false, kDetach, 2, 0, -128, -2, kAtt,
     Who::kElsewhere},
    {"detach prepared", Given::kPrepared, true, false, kDetach, 2, 0, -128, -2, kPrep,
     Who::kNobody},
    {"detach unknown", Given::kNone, false, false, kDetach, 2, 0, -128, -2, kGone, Who::kNobody},
    // status
    {"status attached here", Given::kHere, true, false, kStatus, 0, 0, 1, noX, kAtt, Who::kHere},
    {"status attached elsewhere", Given::kElsewhere, true, false, kStatus, 0, 0, 1, noX, kAtt,
     Who::kElsewhere},
    {"status ended", Given::kDetached, true, false, kStatus, 0, 0, 2, noX, kDet, Who::kNobody},
    {"status suspended", Given::kSuspended, true, false, kStatus, 0, 0, 3, noX, kSus, Who::kNobody},
    {"status migrating", Given::kMigrate, true, false, kStatus, 0, 0, 4, noX, kMig, Who::kNobody},
    {"status prepared", Given::kPrepared, true, false, kStatus, 0, 0, 7, noX, kPrep, Who::kNobody},
    {"status unknown", Given::kNone, false, false, kStatus, 0, 0, -2, noX, kGone, Who::kNobody},
    // prepare
    {"prepare ended", Given::kDetached, true, false, kPrepare, 7, 0, 7, noX, kPrep, Who::kNobody},
    {"prepare suspended", Given::kSuspended, true, false, kPrepare, 7, 0, 7, noX, kPrep,
     Who::kNobody},
    {"prepare migrating", Given::kMigrate, true, false, kPrepare, 7, 0, 7, noX, kPrep,
     Who::kNobody},
    {"prepare read-only", Given::kDetached, false, false, kPrepare, 7, 0, -256, noX, kGone,
     Who::kNobody},
    {"prepare attached elsewhere", Given::kElsewhere, true, false, kPrepare, 7, 0, -4, noX, kAtt,
     Who::kElsewhere},
    {"prepare attached here", Given::kHere, true, false, kPrepare, 7, 0, -4, noX, kAtt, Who::kHere},
    {"prepare MTS form attached here", Given::kHere, true, false, kPrepare, 7, 0x6000, 7, noX,
     kPrep, Who::kNobody},
    {"prepare prepared", Given::kPrepared, true, false, kPrepare, 7, 0, -128, noX, kPrep,
     Who::kNobody},
    {"prepare unknown", Given::kNone, false, false, kPrepare, 7, 0, -2, noX, kGone, Who::kNobody},
    // commit
    {"commit prepared", Given::kPrepared, true, false, kCommit, 100, 0, 100, noX, kGone,
     Who::kNobody},
    {"commit MTS form prepared", Given::kPrepared, true, false, kCommit, 100, 0x4000, 100, noX,
     kGone, Who::kNobody},
    {"commit not prepared", Given::kDetached, true, false, kCommit, 100, 0, -128, noX, kDet,
     Who::kNobody},
    {"commit suspended not prepared", Given::kSuspended, true, false, kCommit, 100, 0, -128, noX,
     kSus, Who::kNobody},
    {"one-phase ended", Given::kDetached, true, false, kCommit, 100, 0x20, 100, noX, kGone,
     Who::kNobody},
    {"one-phase suspended", Given::kSuspended, true, false, kCommit, 100, 0x20, 100, noX, kGone,
     Who::kNobody},
    {"one-phase migrating", Given::kMigrate, true, false, kCommit, 100, 0x20, 100, noX, kGone,
     Who::kNobody},
    {"one-phase prepared", Given::kPrepared, true, false, kCommit, 100, 0x20, 100, noX, kGone,
     Who::kNobody},
    {"one-phase read-only", Given::kDetached, false, false, kCommit, 100, 0x20, -256, noX, kGone,
     Who::kNobody},
    {"one-phase attached elsewhere", Given::kElsewhere, true, false, kCommit, 100, 0x20, -4, noX,
     kAtt, Who::kElsewhere},
    {"commit unknown", Given::kNone, false, false, kCommit, 100, 0, -2, noX, kGone, Who::kNobody},
    // rollback
    {"rollback ended", Given::kDetached, true, false, kRollback, 101, 0, 101, noX, kGone,
     Who::kNobody},
    {"rollback suspended", Given::kSuspended, true, false, kRollback, 101, 0, 101, noX, kGone,
     Who::kNobody},
    {"rollback migrating", Given::kMigrate, true, false, kRollback, 101, 0, 101, noX, kGone,
     Who::kNobody},
    {"rollback prepared", Given::kPrepared, true, false, kRollback, 101, 0, 101, noX, kGone,
     Who::kNobody},
    {"rollback attached here", Given::kHere, true, false, kRollback, 101, 0, 101, noX, kGone,
     Who::kNobody},
    {"rollback attached elsewhere", Given::kElsewhere, true, false, kRollback, 101, 0, -128, noX,
     kAtt, Who::kElsewhere},
    {"rollback MTS form elsewhere", Given::kElsewhere, true, false, kRollback, 101, 0x4000, -1, noX,
     kAtt, Who::kElsewhere},
    {"asynchronous abort", Given::kElsewhere, true, false, kRollback, 101, 0x100, 101, noX, kAbort,
     Who::kElsewhere},
    {"asynchronous abort of a free branch", Given::kDetached, true, false, kRollback, 101, 0x100,
     101, noX, kGone, Who::kNobody},
    {"rollback unknown", Given::kNone, false, false, kRollback, 101, 0, -2, noX, kGone,
     Who::kNobody},
    // forget
    {"forget heuristic", Given::kHeuristic, true, false, kForget, 102, 0, 102, noX, kGone,
     Who::kNobody},
    {"forget prepared", Given::kPrepared, true, false, kForget, 102, 0, -128, noX, kPrep,
     Who::kNobody},
    {"forget ended", Given::kDetached, true, false, kForget, 102, 0, -128, noX, kDet, Who::kNobody},
    {"forget unknown", Given::kNone, false, false, kForget, 102, 0, -2, noX, kGone, Who::kNobody},
    // a heuristic branch answers everything but forget with its code
    {"status heuristic", Given::kHeuristic, true, false, kStatus, 0, 0, -258, noX, kPrep,
     Who::kNobody},
    {"attach heuristic", Given::kHeuristic, true, false, kAttach, 1, 0, -258, noX, kPrep,
     Who::kNobody},
    {"check heuristic", Given::kHeuristic, true, false, kAttach, 6, 0x2, -258, noX, kPrep,
     Who::kNobody},
    {"detach heuristic", Given::kHeuristic, true, false, kDetach, 2, 0, -258, noX, kPrep,
     Who::kNobody},
    {"prepare heuristic", Given::kHeuristic, true, false, kPrepare, 7, 0, -258, noX, kPrep,
     Who::kNobody},
    {"commit heuristic", Given::kHeuristic, true, false, kCommit, 100, 0, -258, noX, kPrep,
     Who::kNobody},
    {"rollback heuristic", Given::kHeuristic, true, false, kRollback, 101, 0, -258, noX, kPrep,
     Who::kNobody},
    {"begin heuristic name", Given::kHeuristic, true, false, kBegin, 1, 0x10, -3, noX, kPrep,
     Who::kNobody},
    // a branch detached as failed only rolls back: prepare and one-phase commit undo it
    {"status failed", Given::kFailed, true, false, kStatus, 0, 0, 2, noX, kDet, Who::kNobody},
    {"prepare failed", Given::kFailed, true, false, kPrepare, 7, 0, -2, noX, kGone, Who::kNobody},
    {"prepare failed without work", Given::kFailed, false, false, kPrepare, 7, 0, -2, noX, kGone,
     Who::kNobody},
    {"prepare MTS form failed", Given::kFailed, true, false, kPrepare, 7, 0x6000, -2, noX, kGone,
     Who::kNobody},
    {"one-phase failed", Given::kFailed, true, false, kCommit, 100, 0x20, -2, noX, kGone,
     Who::kNobody},
    {"one-phase MTS form failed", Given::kFailed, true, false, kCommit, 100, 0x4020, -2, noX, kGone,
     Who::kNobody},
    {"commit failed", Given::kFailed, true, false, kCommit, 100, 0, -128, noX, kDet, Who::kNobody},
    {"rollback failed", Given::kFailed, true, false, kRollback, 101, 0, 101, noX, kGone,
     Who::kNobody},
    {"check failed", Given::kFailed, true, false, kAttach, 1, 0x2, 2, noX, kAtt, Who::kHere},
};

class StateTableTest : public EngineTest {
 protected:
  // Builds branch "X" in the given state. Work is one insert of key "k".
  void given(const Case &c) {
    const int32_t begin_flags = 0x10 | (c.opt1 ? 0x80000 : 0);
    // Apart from kHere, "X" is built by session b. The rows for detached, suspended and prepared
    // branches therefore also show that a session can act on a branch it did not begin.
    Session *owner = c.given == Given::kHere ? a_.get() : b_.get();
    // These two states have no "X", so they return before the common part begins it.
    switch (c.given) {
      case Given::kNone:
        return;
      case Given::kOtherHere:
        ASSERT_EQ(S(dtm(*a_, kBegin, "Y", 1, begin_flags)), 0);
        return;
      default:
        break;
    }
    ASSERT_EQ(S(dtm(*owner, kBegin, "X", 1, begin_flags)), 0);
    // Prepared and heuristic branches need work in any case: a read-only one would answer -256 to
    // the prepare and be gone.
    if (c.work || c.given == Given::kPrepared || c.given == Given::kHeuristic) {
      ASSERT_EQ(done_count(owner->language("insert k v")), 1);
    }
    int32_t detach_status = 2;
    const int32_t detach_flags = c.given == Given::kFailed ? 0x8 : 0;
    if (c.given == Given::kSuspended) detach_status = 3;
    if (c.given == Given::kMigrate) detach_status = 4;
    // The attached states are complete here, since the steps below detach the branch.
    if (c.given == Given::kHere || c.given == Given::kElsewhere) return;
    // a gets its own branch "Y" while "X" is still attached to b. The detach below then frees "X"
    // but leaves a busy.
    if (c.given == Given::kDetachedBusy) {
      ASSERT_EQ(S(dtm(*a_, kBegin, "Y", 1, 0x10)), 0);
    }
    // At least 1, not exactly 1, because a branch begun with opt1 answers 2 here.
    ASSERT_GE(S(dtm(*owner, kDetach, "X", detach_status, detach_flags)), 1);
    if (c.given == Given::kPrepared || c.given == Given::kHeuristic) {
      ASSERT_EQ(S(dtm(*owner, kPrepare, "X", 7, 0)), 7);
    }
    if (c.given == Given::kHeuristic) {
      // Comes last because only a prepared branch can be completed heuristically; before that the
      // call answers -128.
      ASSERT_EQ(engine_->heuristic_complete("X", Heuristic::kCommit), 0);
    }
  }
};

TEST_F(StateTableTest, EveryRowOfTheTable) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous row left. Many rows insert the same key k and begin the same "X",
    // which would otherwise be refused as duplicates.
    fresh();
    given(c);
    // A failed ASSERT inside given() only returns from given(), so the test has to stop itself
    // before checking a half-built state.
    if (HasFatalFailure()) return;
    Reply r = dtm(*a_, c.rpc, "X", c.status, c.flags);
    EXPECT_EQ(S(r), c.s);
    EXPECT_EQ(X(r), c.x);
    ASSERT_FALSE(r.items.empty());
    // Holds for refused calls too: the reply still ends with a done.
    EXPECT_EQ(r.items.back().kind, ItemKind::kCmdDone);
    // Asks the engine for the branch instead of sending a status RPC. A heuristic branch answers
    // -258 to that RPC, while its stored state is still prepared.
    std::optional<BranchInfo> after = branch("X");
    // Must be an ASSERT: once both sides agree, the expected state below can be read without a
    // further test.
    ASSERT_EQ(after.has_value(), c.after.has_value());
    if (!after) continue;
    EXPECT_EQ(after->state, *c.after);
    uint32_t expect_session = 0;
    if (c.who == Who::kHere) expect_session = a_->id();
    if (c.who == Who::kElsewhere) expect_session = b_->id();
    EXPECT_EQ(after->attached_session, expect_session);
  }
}

class DtmTest : public EngineTest {
 protected:
  // Leaves an ended branch that holds one inserted key and its lock. The session is free again
  // afterwards, so it can build several branches in turn.
  void detached_with_work(Session &s, const std::string &name, const std::string &key) {
    ASSERT_EQ(S(dtm(s, kBegin, name, 1, 0x10)), 0);
    ASSERT_EQ(done_count(s.language("insert " + key + " v")), 1);
    ASSERT_EQ(S(dtm(s, kDetach, name, 2, 0)), 1);
  }
};

TEST_F(DtmTest, ReplyShapeIsStatusThenDone) {
  Reply r = dtm(*a_, kBegin, "X", 1, 0x10);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].kind, ItemKind::kStatusResult);
  EXPECT_EQ(r.items[0].columns[0].type, Type::kInt4);
  EXPECT_EQ(r.items[1].kind, ItemKind::kCmdDone);
  // A detach that is refused puts the output parameter in front, which moves the status from the
  // first item to the second.
  Reply d = dtm(*a_, kDetach, "nothing", 2, 0);
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0].kind, ItemKind::kParamResult);
  EXPECT_EQ(d.items[0].columns[0].name, "@xactstatus");
  EXPECT_EQ(d.items[1].kind, ItemKind::kStatusResult);
}

TEST_F(DtmTest, CommitAppliesAndRollbackUndoes) {
  // b does the work and a completes it, so the outcome is not tied to the session that began the
  // branch.
  detached_with_work(*b_, "C", "kc");
  detached_with_work(*b_, "R", "kr");
  ASSERT_EQ(S(dtm(*a_, kPrepare, "C", 7, 0)), 7);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "R", 7, 0)), 7);
  EXPECT_EQ(read("kc"), "<fail>");  // locked by the prepared branch until it completes
  EXPECT_EQ(S(dtm(*a_, kCommit, "C", 100, 0)), 100);
  EXPECT_EQ(S(dtm(*a_, kRollback, "R", 101, 0)), 101);
  // The same read failed on the lock before the commit, so this shows both the value and the freed
  // key.
  EXPECT_EQ(read("kc"), "v");
  EXPECT_EQ(read("kr"), std::nullopt);
  EXPECT_TRUE(engine_->branches().empty());
}

TEST_F(DtmTest, AttachWaitsUntilTheOwnerDetaches) {
  ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
  std::thread t([&] {
    // Meant to let the attach start waiting first. If the detach wins, the attach finds a
    // suspended branch and still answers 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dtm(*b_, kDetach, "X", 3, 0);
  });
  // Flags 0 make the attach wait for the owner. With 0x2 it would answer -4 at once.
  Reply r = dtm(*a_, kAttach, "X", 1, 0);
  t.join();
  EXPECT_EQ(S(r), 3);
  EXPECT_EQ(branch("X")->attached_session, a_->id());
}

TEST_F(DtmTest, BranchBeingCompletedAnswersBusy) {
  detached_with_work(*b_, "X", "k");
  // Holds b's next request, the prepare, so that the branch can be seen while it is being
  // completed. The calls below must fit into these 300 ms.
  ASSERT_TRUE(engine_->delay_next(b_->id(), std::chrono::milliseconds(300)));
  std::thread t([&] { EXPECT_EQ(S(dtm(*b_, kPrepare, "X", 7, 0)), 7); });
  while (!branch("X")->completing) std::this_thread::yield();
  struct {
    const char *rpc;
    int32_t status;
    int32_t flags;
  } const kAll[] = {{kAttach, 1, 0x2}, {kAttach, 6, 0x2}, {kDetach, 2, 0},     {kStatus, 0, 0},
                    {kPrepare, 7, 0},  {kCommit, 100, 0}, {kRollback, 101, 0}, {kForget, 102, 0}};
  for (const auto &c : kAll) {
    SCOPED_TRACE(c.rpc);
    EXPECT_EQ(S(dtm(*a_, c.rpc, "X", c.status, c.flags)), -9);
  }
  // Begin only looks for a free name, so it answers -3 as for any existing branch.
  EXPECT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), -3);
  t.join();
  // The refused calls did not disturb the prepare.
  EXPECT_EQ(S(dtm(*a_, kStatus, "X", 0, 0)), 7);
}

TEST_F(DtmTest, AsynchronousAbortUndoesWhenTheOwnerLetsGo) {
  ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("insert k v")), 1);
  // With 0x100 the rollback is accepted although b is still attached; without it the answer would
  // be -128. The work stays in place until b lets go.
  ASSERT_EQ(S(dtm(*a_, kRollback, "X", 101, 0x100)), 101);
  EXPECT_EQ(S(dtm(*a_, kStatus, "X", 0, 0)), 6);
  // Its further commands fail and change nothing.
  Reply w = b_->language("insert k2 v");
  EXPECT_TRUE(failed(w));
  // The detach answers the aborting state 6 instead of 1, and the branch is gone with it.
  EXPECT_EQ(S(dtm(*b_, kDetach, "X", 2, 0)), 6);
  EXPECT_FALSE(branch("X").has_value());
  EXPECT_EQ(read("k"), std::nullopt);
  // the lock on k went with it
  EXPECT_EQ(done_count(a_->language("insert k w")), 1);
}

TEST_F(DtmTest, AsynchronousAbortEndsTheOwnersLockWait) {
  ASSERT_EQ(done_count(a_->language("insert k 1")), 1);
  // A third session is needed: c holds the lock, b waits for it, and a stays free to send the
  // abort.
  auto c = login("tm");
  ASSERT_EQ(S(dtm(*c, kBegin, "HOLD", 1, 0x10)), 0);
  // "HOLD" is not completed while b waits, so only the abort or a time-out can end that wait.
  ASSERT_EQ(done_count(c->language("update k set 2")), 1);
  ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
  Reply blocked;
  std::thread t([&] { blocked = b_->language("update k set 3"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // either way it must fail
  ASSERT_EQ(S(dtm(*a_, kRollback, "X", 101, 0x100)), 101);
  t.join();
  EXPECT_TRUE(failed(blocked));
  EXPECT_EQ(first_message(blocked), num(Msg::kBranchAborted));  // not a time-out
}

TEST_F(DtmTest, LogoutRollsBackAnAttachedBranchButKeepsPreparedOnes) {
  ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("insert k v")), 1);
  // a prepares its branch and b leaves its own attached, so the two logouts below cover both
  // outcomes.
  detached_with_work(*a_, "P", "kp");
  ASSERT_EQ(S(dtm(*a_, kPrepare, "P", 7, 0)), 7);
  b_->close();
  a_->close();
  EXPECT_FALSE(branch("X").has_value());
  EXPECT_TRUE(branch("P").has_value());
  // A missing value, not "<fail>", shows that the lock is gone along with the insert.
  EXPECT_EQ(read("k"), std::nullopt);
}

TEST_F(DtmTest, UserWithoutDtmRightIsRefused) {
  auto app = login("app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(S(dtm(*app, kBegin, "X", 1, 0x10)), -6);
  // An unknown branch would answer -2, so -6 shows that the right is checked before the name.
  EXPECT_EQ(S(dtm(*app, kStatus, "X", 0, 0)), -6);
  EXPECT_FALSE(branch("X").has_value());
}

TEST_F(DtmTest, HeuristicOutcomesAndTheirCodes) {
  struct {
    Heuristic how;
    int32_t code;
    // After a mixed outcome a is kept and b undone. After a hazard both are undone, and only the
    // code differs from a plain rollback.
    std::optional<std::string> a, b;  // keys "a" and "b" afterwards
  } const kCasesH[] = {
      {Heuristic::kCommit, -258, "1", "2"},
      {Heuristic::kRollback, -259, std::nullopt, std::nullopt},
      {Heuristic::kHazard, -257, std::nullopt, std::nullopt},
      {Heuristic::kMixed, -260, "1", std::nullopt},
  };
  for (const auto &c : kCasesH) {
    SCOPED_TRACE(int(c.code));
    fresh();
    ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
    ASSERT_EQ(done_count(b_->language("insert a 1")), 1);
    ASSERT_EQ(done_count(b_->language("insert b 2")), 1);
    ASSERT_EQ(S(dtm(*b_, kDetach, "X", 2, 0)), 1);
    // Refused without harm: the same branch can still be prepared below.
    EXPECT_EQ(engine_->heuristic_complete("X", c.how), -128);  // not prepared yet
    ASSERT_EQ(S(dtm(*b_, kPrepare, "X", 7, 0)), 7);
    ASSERT_EQ(engine_->heuristic_complete("X", c.how), 0);
    // The late commit only reports the earlier decision and changes no key, as the reads after it
    // show.
    EXPECT_EQ(S(dtm(*a_, kCommit, "X", 100, 0)), c.code);
    EXPECT_EQ(read("a"), c.a);
    EXPECT_EQ(read("b"), c.b);
    // The locks went when the outcome was decided, although the branch itself stays listed until
    // it is forgotten.
    EXPECT_TRUE(branch("X")->locked_keys.empty());
    EXPECT_EQ(S(dtm(*a_, kForget, "X", 102, 0)), 102);
  }
  EXPECT_EQ(engine_->heuristic_complete("nothing", Heuristic::kCommit), -2);
}

TEST_F(DtmTest, OldHeuristicModeHidesTheCodeFromTheRpcs) {
  detached_with_work(*b_, "X", "k");
  ASSERT_EQ(S(dtm(*b_, kPrepare, "X", 7, 0)), 7);
  ASSERT_EQ(engine_->heuristic_complete("X", Heuristic::kRollback), 0);
  // Set after the branch was completed, so the mode changes how an existing outcome is answered.
  engine_->set_old_heuristic_mode(true);
  // The same answer as for a branch that does not exist.
  EXPECT_EQ(S(dtm(*a_, kCommit, "X", 100, 0)), -2);
  EXPECT_EQ(S(dtm(*a_, kStatus, "X", 0, 0)), -2);
  Reply q = a_->language("select state from master..systransactions where xactname = \"X\" ");
  ASSERT_NE(q.first(ItemKind::kRowResult), nullptr);
  // The query still finds the branch that the RPCs deny, so its outcome can be looked up there.
  ASSERT_EQ(q.first(ItemKind::kRowResult)->rows.size(), 1u);
  EXPECT_EQ(q.first(ItemKind::kRowResult)->rows[0][0].i, 65549);
  // Forget still works by name in this mode, which is how the hidden branch is removed.
  EXPECT_EQ(S(dtm(*a_, kForget, "X", 102, 0)), 102);
  EXPECT_FALSE(branch("X").has_value());
}

// Rollback-only outlives every later attach and detach: the checks before prepare, a join and
// its end without the flag. The prepare that finally comes undoes the work and frees its locks.
TEST_F(DtmTest, AFailedBranchStaysRollbackOnlyUntilItGoes) {
  ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("insert k v")), 1);
  ASSERT_EQ(S(dtm(*b_, kDetach, "X", 2, 0x8)), 1);
  EXPECT_TRUE(branch("X")->rollback_only);
  // The attach and detach pair of a check: no wait on the way in, flag 0x4 on the way out.
  ASSERT_EQ(S(dtm(*a_, kAttach, "X", 1, 0x2)), 2);
  ASSERT_EQ(S(dtm(*a_, kDetach, "X", 2, 0x4)), 1);
  ASSERT_EQ(S(dtm(*a_, kAttach, "X", 1, 0)), 2);
  // The branch still accepts work, and this key from a second session must be undone with the
  // first.
  ASSERT_EQ(done_count(a_->language("insert k2 v")), 1);
  ASSERT_EQ(S(dtm(*a_, kDetach, "X", 2, 0)), 1);
  // A plain detach, without 0x8, does not clear the mark.
  EXPECT_TRUE(branch("X")->rollback_only);
  EXPECT_EQ(S(dtm(*a_, kPrepare, "X", 7, 0)), -2);
  EXPECT_FALSE(branch("X").has_value());
  EXPECT_EQ(read("k"), std::nullopt);
  EXPECT_EQ(read("k2"), std::nullopt);
  EXPECT_EQ(done_count(b_->language("insert k w")), 1) << "its locks are free";
  // A suspended branch detached as failed by another session is rollback-only too.
  ASSERT_EQ(S(dtm(*b_, kBegin, "Y", 1, 0x10)), 0);
  ASSERT_EQ(S(dtm(*b_, kDetach, "Y", 3, 0)), 1);
  // Answers 3, the suspended state it found, and still sets the mark.
  ASSERT_EQ(S(dtm(*a_, kDetach, "Y", 2, 0x8)), 3);
  // Y did no work, so without the mark this one-phase commit would answer -256 as read-only.
  EXPECT_EQ(S(dtm(*a_, kCommit, "Y", 100, 0x20)), -2);
  EXPECT_TRUE(engine_->branches().empty());
}

// Every name with the probe's format field is refused, whatever follows it; other names that
// merely contain it begin as usual.
TEST_F(DtmTest, NoBranchCanTakeTheReadinessProbesFormat) {
  for (const char *name : {"ffffffff_00_00_:LRM", "ffffffff_g1_b1_:LRM", "ffffffff_"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(S(dtm(*a_, kBegin, name, 1, 0x10)), -128);
    // -2 shows that the refused begin left no branch behind.
    EXPECT_EQ(S(dtm(*a_, kStatus, name, 0, 0)), -2);
  }
  EXPECT_TRUE(engine_->branches().empty());
  // Seven f's instead of eight, so the first field is a different one.
  EXPECT_EQ(S(dtm(*a_, kBegin, "fffffff_00_00_:LRM", 1, 0x10)), 0);
  // Needed before the next begin: a session that already has a branch attached gets -128, which
  // would look like a refused name.
  EXPECT_EQ(S(dtm(*a_, kDetach, "fffffff_00_00_:LRM", 2, 0)), 1);
  // The eight f's are in the name, but its first field starts with 1.
  EXPECT_EQ(S(dtm(*a_, kBegin, "1ffffffff_00_00_:LRM", 1, 0x10)), 0);
}

TEST_F(DtmTest, ModeIsKeptAsSentAndUnknownFlagBitsAreIgnored) {
  // Builds the parameters directly, because dtm() takes no mode.
  Reply r = a_->rpc(kBegin, dtm_params("X", 1, 0x10 | 0x40000000, 12345));
  EXPECT_EQ(S(r), 0);
  EXPECT_EQ(branch("X")->mode, 12345);
  // The extra flag bit 0x1000 leaves the usual answer of 1 unchanged.
  EXPECT_EQ(S(dtm(*a_, kDetach, "X", 2, 0x1000)), 1);
}

}  // namespace
}  // namespace qvs::test
