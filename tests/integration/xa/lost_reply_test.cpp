// What the TM is told when a connection is lost: before a request, after the server carried a
// request out but before its reply arrived (the server's lost-reply fault), and when the
// server cannot be reached again. Also the null XID, which names no branch.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dtm/xid.h"
#include "support/serial_window.h"
#include "tm/thread_fns.h"
#include "xa_process.h"
#include "zorcli/testhook.h"

namespace zortest {
namespace {

int warnings_of(XaProcess &p, const std::string &function) {
  int n = 0;
  for (const LogLine &l : p.srv().log().take())
    if (l.category == "Warning" && l.function == function) ++n;
  return n;
}

// An ended branch that wrote key=v, on rmid 1 of an open process.
void ended_branch(XaProcess &p, const XID &x, const std::string &key) {
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert(key, "v"));
  ASSERT_EQ(p.end(x), XA_OK);
}

class LostReply : public ::testing::TestWithParam<Tm> {};

// A one-phase commit leaves nothing on the server to ask about afterwards. Under MTS the lost
// reply is the commit's own (carried out: committed), and the retry that finds no branch
// cannot tell the outcome: XA_HEURHAZ. Under the others it is the reply of the check that
// comes first: the commit never went out and the server let go of the branch with the
// session, rolling it back: XA_RBROLLBACK.
TEST_P(LostReply, OnePhaseCommitAnswersHazardOnlyWhenTheCommitWentOut) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "k1");
  ASSERT_TRUE(p.lose_next_reply());
  const bool mts = GetParam() == Tm::kMts;
  EXPECT_EQ(p.commit(x, TMONEPHASE), mts ? XA_HEURHAZ : XA_RBROLLBACK);
  EXPECT_EQ(p.committed("k1"), mts ? std::optional<std::string>("v") : std::nullopt);
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "the rmid stays open";
}

// Under TUX the check passed and the commit request itself went out; its reply is lost (the
// client's read of it fails once the server has written the commit). That commit may have
// been carried out, so "no branch" on the retry is not a rollback: XA_HEURHAZ, as under MTS.
TEST(LostReplyOfOnePhaseCommit, ACommitThatWentOutStaysHazardous) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "k3");
  bool armed = false;
  p.srv().engine()->set_commit_write_hook([&armed](std::string_view, int) {
    if (!std::exchange(armed, true)) zorcli_hook_fail("ct_results", 1, CS_FAIL);
  });
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_HEURHAZ);
  p.srv().engine()->set_commit_write_hook(nullptr);
  zorcli_hook_reset();
  EXPECT_TRUE(armed);
  EXPECT_EQ(p.committed("k3"), "v");
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(warnings_of(p, "xa_commit"), 1);
}

// After a successful prepare only a commit removes the branch: "no branch" after the lost reply
// is the commit, confirmed with a Warning (XAER_NOTA would read as a failure or a hazard).
TEST_P(LostReply, TwoPhaseCommitIsConfirmed) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "k2");
  ASSERT_EQ(p.prepare(x), XA_OK);
  ASSERT_TRUE(p.lose_next_reply());
  p.srv().log().take();
  EXPECT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(warnings_of(p, "xa_commit"), 1);
  EXPECT_EQ(p.committed("k2"), "v");
}

INSTANTIATE_TEST_SUITE_P(Tms, LostReply, ::testing::Values(Tm::kMts, Tm::kTux),
                         [](const ::testing::TestParamInfo<Tm> &i) { return tm_name(i.param); });

// Under MTS the prepare is the first request: its reply is lost after the branch was made
// durable, and the retry finds it prepared.
TEST(LostReplyOfPrepare, TheRetryFindsThePreparedBranchAndAnswersOk) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "kp");
  ASSERT_TRUE(p.lose_next_reply());
  EXPECT_EQ(p.prepare(x), XA_OK);
  ASSERT_EQ(p.branches().size(), 1u);
  EXPECT_EQ(p.branches()[0].state, qvs::BranchState::kPrepared);
  EXPECT_EQ(p.prepare(x), XAER_PROTO) << "a second prepare by the TM is still its own error";
  EXPECT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("kp"), "v");
}

// A request on a connection known to be dead never reached the server: a one-phase commit
// whose retry finds no branch then keeps XAER_NOTA.
TEST(LostBeforeTheRequest, OnePhaseCommitOfAnUnknownBranchKeepsNota) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  zorcli_hook_drop_connection(p.record_in(XC_UNUSED)->xc_conn);
  EXPECT_EQ(p.commit(make_xid(9), TMONEPHASE), XAER_NOTA);
}

// xa_end's lost detach reply: the library reopens and rolls the branch back. Rollback codes
// reach the TM only where XA_RB allows them (TXS2 by default, not TXS).
class LostDetachReply : public ::testing::TestWithParam<Tm> {};

TEST_P(LostDetachReply, AnswersARollbackCodeOnlyWithXaRb) {
  const Tm tm = GetParam();
  XaProcess p(tm);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("kd", "v"));
  ASSERT_TRUE(p.lose_next_reply());
  p.srv().log().take();
  if (tm == Tm::kTxs2) {
    EXPECT_EQ(p.end(x), XA_RBCOMMFAIL);
    EXPECT_EQ(warnings_of(p, "xa__detachconn"), 0);
  } else {
    EXPECT_EQ(p.end(x), XA_OK);
    EXPECT_EQ(warnings_of(p, "xa__detachconn"), 3);
  }
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.committed("kd"), std::nullopt);
  EXPECT_EQ(p.prepare(x), XAER_NOTA);
}

INSTANTIATE_TEST_SUITE_P(Tms, LostDetachReply, ::testing::Values(Tm::kTxs, Tm::kTxs2),
                         [](const ::testing::TestParamInfo<Tm> &i) { return tm_name(i.param); });

// A lost connection that the reopen cannot mend: the resource manager is gone, XAER_RMFAIL,
// and the rmid is closed (the TM must open it again), for every verb.
enum class Verb { kStart, kEnd, kRecover, kCommit };

class ServerGone : public ::testing::TestWithParam<Verb> {};

TEST_P(ServerGone, AnswersRmfailAndClosesTheRmid) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  const Verb verb = GetParam();
  if (verb == Verb::kEnd) {
    ASSERT_EQ(p.start(x), XA_OK);
  }
  if (verb == Verb::kCommit) {
    ended_branch(p, x, "kg");
    ASSERT_EQ(p.prepare(x), XA_OK);
  }
  XA_CONNECTION *c = p.record_in(verb == Verb::kEnd ? XC_ASSOC : XC_UNUSED);
  ASSERT_NE(c, nullptr);
  zorcli_hook_drop_connection(c->xc_conn);
  p.srv().engine()->refuse_logins(true);
  XID xs[4];
  switch (verb) {
    case Verb::kStart:
      EXPECT_EQ(p.start(x), XAER_RMFAIL);
      break;
    case Verb::kEnd:
      EXPECT_EQ(p.end(x), XAER_RMFAIL);
      break;
    case Verb::kRecover:
      EXPECT_EQ(p.recover(xs, 4, TMSTARTRSCAN), XAER_RMFAIL);
      break;
    case Verb::kCommit:
      EXPECT_EQ(p.commit(x), XAER_RMFAIL);
      break;
  }
  EXPECT_TRUE(p.states().empty()) << "the rmid was closed";
  p.srv().engine()->refuse_logins(false);
  EXPECT_EQ(p.open(), XA_OK);
}

std::string verb_name(const ::testing::TestParamInfo<Verb> &i) {
  static const char *const kNames[] = {"start", "end", "recover", "commit"};
  return kNames[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Verbs, ServerGone,
                         ::testing::Values(Verb::kStart, Verb::kEnd, Verb::kRecover, Verb::kCommit),
                         verb_name);

// The rollback's first request finds its connection cut, and so does the readiness probe of
// the new connection: the check could not run, which is XAER_RMFAIL (the TM opens again and
// rolls back), not XAER_INVAL (the TM would give up and leave the branch holding its locks).
TEST(LostDuringTheReadinessCheck, RollbackAnswersRmfailAndTheRetryReleasesTheBranch) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "kr");
  zorcli_hook_drop_connection(p.record_in(XC_UNUSED)->xc_conn);
  p.srv().engine()->drop_next_login();  // cut at the new connection's first request
  EXPECT_EQ(p.rollback(x), XAER_RMFAIL);
  EXPECT_TRUE(p.states().empty()) << "the rmid was closed";
  ASSERT_EQ(p.branches().size(), 1u) << "still there, holding its lock";
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_TRUE(p.branches().empty());
}

// A second fault inside one verb: the connection is lost, the reopen works, and the request on
// the new connection is cut too, at its window `at` (1: before the server carries it out, 2:
// after its first result came back, so the next request is the one cut).
class CutAfterReopen {
 public:
  CutAfterReopen(XaProcess &p, XA_CONNECTION *record, int32_t state, int at)
      : p_(p), window_(thread_fns_of(p.tm())), record_(record) {
    window_.each([this, state, at] {
      // Once cut, the verb's close may free the record: it is not looked at again.
      if (done_) return;
      // The reopen closes and connects the record in the state XC_CLOSING.
      if (record_->xc_state == XC_CLOSING) reopened_ = true;
      if (!reopened_ || record_->xc_state != state || ++seen_ < at) return;
      for (const qvs::SessionInfo &s : p_.srv().engine()->sessions()) {
        if (s.application == p_.srv().lrm()) {
          p_.srv().engine()->drop_session(s.id, qvs::DropWhen::kNextRequest);
        }
      }
      done_ = true;
    });
  }
  bool cut() const { return done_; }

 private:
  static CS_THREAD *thread_fns_of(Tm tm) {
    switch (tm) {
      case Tm::kMts:
        return &xa_mts_thread_fns;
      case Tm::kTxs:
      case Tm::kTxs2:
        return &xa_txs_thread_fns;
      case Tm::kTux:
        return &xa_tux_thread_fns;
    }
    return nullptr;
  }

  XaProcess &p_;
  SerialWindow window_;
  XA_CONNECTION *record_;
  bool reopened_ = false;
  int seen_ = 0;
  bool done_ = false;
};

// The begin is cut, the reopen works and the begin is cut again: the server is not usable.
TEST(TwoFaults, StartCutTwiceAnswersRmfailAndClosesTheRmid) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  XA_CONNECTION *c = p.record_in(XC_UNUSED);
  ASSERT_NE(c, nullptr);
  zorcli_hook_drop_connection(c->xc_conn);
  CutAfterReopen cut(p, c, XC_STARTING, 1);
  EXPECT_EQ(p.start(make_xid(1)), XAER_RMFAIL);
  EXPECT_TRUE(cut.cut());
  EXPECT_TRUE(p.states().empty()) << "the rmid was closed";
  EXPECT_TRUE(p.branches().empty());
}

// The detach is cut and so is the rollback on the reopened connection: nothing was rolled back
// here, so no Warning says so, and the TM hears XAER_RMFAIL. The server lets go of the branch
// with the lost sessions.
TEST(TwoFaults, EndWhoseRollbackIsCutAnswersRmfailWithoutTheWarnings) {
  XaProcess p(Tm::kTxs);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("ke", "v"));
  XA_CONNECTION *c = p.record_in(XC_ASSOC);
  ASSERT_NE(c, nullptr);
  zorcli_hook_drop_connection(c->xc_conn);
  CutAfterReopen cut(p, c, XC_ROLLINGBACK, 1);
  p.srv().log().take();
  EXPECT_EQ(p.end(x), XAER_RMFAIL);
  EXPECT_TRUE(cut.cut());
  EXPECT_EQ(warnings_of(p, "xa__detachconn"), 0);
  EXPECT_TRUE(p.states().empty()) << "the rmid was closed";
  EXPECT_EQ(p.committed("ke"), std::nullopt);
}

// The prepare's reply is lost (MTS sends no check first), the retry finds the branch prepared
// already, and the status read that would confirm it is cut: XAER_RMFAIL, never XAER_PROTO, and
// the branch is in doubt for the TM's recovery.
TEST(TwoFaults, PrepareWhoseStatusReadIsCutAnswersRmfail) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "kp");
  XA_CONNECTION *c = p.record_in(XC_UNUSED);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(p.lose_next_reply());
  CutAfterReopen cut(p, c, XC_PREPARING, 2);
  EXPECT_EQ(p.prepare(x), XAER_RMFAIL);
  EXPECT_TRUE(cut.cut());
  ASSERT_EQ(p.branches().size(), 1u);
  EXPECT_EQ(p.branches()[0].state, qvs::BranchState::kPrepared);
  ASSERT_EQ(p.open(), XA_OK);
  XID found[2];
  ASSERT_EQ(p.recover(found, 2, TMSTARTRSCAN | TMENDRSCAN), 1);
  EXPECT_EQ(p.commit(found[0]), XA_OK);
  EXPECT_EQ(p.committed("kp"), "v");
}

// A one-phase commit carried out, its reply lost, and the reopen's new connection cut during its
// readiness check: the outcome is unknown and the TM must not commit again (it would hear "no
// branch"): XA_HEURHAZ, and the log names the lost connection, not an LRM unfit for DTM.
TEST(TwoFaults, OnePhaseCommitWhoseReopenFailsAnswersHazard) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "kc");
  ASSERT_TRUE(p.lose_next_reply());
  p.srv().engine()->drop_next_login();
  p.srv().log().take();
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_HEURHAZ);
  EXPECT_EQ(p.committed("kc"), "v");
  bool unfit = false, lost = false;
  for (const LogLine &l : p.srv().log().take()) {
    unfit = unfit || l.text.find("is not usable for XA DTM") != std::string::npos;
    lost = lost || l.text.find("Connection failed after being established") != std::string::npos;
  }
  EXPECT_FALSE(unfit);
  EXPECT_TRUE(lost);
}

// A one-phase commit carried out, its reply lost, the reopen working and the repeated commit
// cut before the server saw it: the first request committed the branch, so the TM must hear
// that the outcome is unknown rather than XAER_RMFAIL, after which it would commit again and
// hear "no branch".
TEST(TwoFaults, OnePhaseCommitWhoseRetryIsCutAnswersHazard) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "kr");
  XA_CONNECTION *c = p.record_in(XC_UNUSED);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(p.lose_next_reply());
  CutAfterReopen cut(p, c, XC_COMMITTING, 1);
  p.srv().log().take();
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_HEURHAZ);
  EXPECT_TRUE(cut.cut());
  EXPECT_EQ(p.committed("kr"), "v");
  EXPECT_EQ(warnings_of(p, "xa_commit"), 1);
  EXPECT_FALSE(p.states().empty()) << "a hazard leaves the rmid open";
}

// An end of a branch that no record holds answers from the server's status of it, and never
// closes the rmid: a status that cannot be read (the idle connection it borrowed is dead)
// answers XAER_RMFAIL, a branch the server holds completed heuristically XAER_PROTO, and the
// rmid stays open for the other branches.
TEST(EndOfABranchNoRecordHolds, AnswersWithoutClosingTheRmid) {
  for (const bool heuristic : {false, true}) {
    SCOPED_TRACE(heuristic ? "heuristic branch" : "dead idle connection");
    XaProcess p(Tm::kTux);
    ASSERT_TRUE(p.srv().ok()) << p.srv().error();
    ASSERT_EQ(p.open(), XA_OK);
    const XID x = make_xid(1);
    if (heuristic) {
      ended_branch(p, x, "kh");
      ASSERT_EQ(p.prepare(x), XA_OK);
      char name[XA_XACTNAME_SIZE];
      xa__dtm_encode_xid(&x, p.srv().lrm().c_str(), name);
      ASSERT_EQ(p.srv().engine()->heuristic_complete(name, qvs::Heuristic::kCommit), 0);
    } else {
      zorcli_hook_drop_connection(p.record_in(XC_UNUSED)->xc_conn);
    }
    EXPECT_EQ(p.end(x), heuristic ? XAER_PROTO : XAER_RMFAIL);
    EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "the rmid stays open";
  }
}

// The null XID names no branch; its server name is the readiness probe's. Refused by every
// verb that takes an XID, also when -1 comes as the 32-bit word in a 64-bit long.
TEST(NullXid, IsRefusedByEveryVerb) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  for (long format : {-1L, static_cast<long>(0xffffffffUL)}) {
    SCOPED_TRACE(format);
    XID n = make_xid(1);
    n.formatID = format;
    EXPECT_EQ(p.start(n), XAER_INVAL);
    EXPECT_EQ(p.end(n), XAER_INVAL);
    EXPECT_EQ(p.prepare(n), XAER_INVAL);
    EXPECT_EQ(p.commit(n, TMONEPHASE), XAER_INVAL);
    EXPECT_EQ(p.rollback(n), XAER_INVAL);
    EXPECT_EQ(p.forget(n), XAER_INVAL);
  }
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_EQ(p.open(2), XA_OK) << "another open of the LRM still passes the readiness check";
}

// A branch associated on the rmid whose end cannot find it (here its XID was made null behind
// the library's back) is not ended again for ever: the start gives up.
TEST(AssociatedBranch, AnEndThatCannotFindItStopsTheStart) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  ASSERT_EQ(p.start(make_xid(1)), XA_OK);
  XA_CONNECTION *c = p.record_in(XC_ASSOC);
  ASSERT_NE(c, nullptr);
  c->xc_xid.formatID = -1;
  EXPECT_EQ(p.start(make_xid(2)), XAER_PROTO);
}

}  // namespace
}  // namespace zortest
