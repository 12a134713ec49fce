// What the TM is told when a connection is lost: before a request, after the server carried a
// request out but before its reply arrived (the server's lost-reply fault), and when the
// server cannot be reached again. Also the null XID, which names no branch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
// reply is the commit's own (carried out: committed); under the others it is the reply of the
// check that comes first (the server lets go of the branch with the session: rolled back).
// Either way the retry finds no branch and the outcome is not known.
TEST_P(LostReply, OnePhaseCommitAnswersHazard) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "k1");
  ASSERT_TRUE(p.lose_next_reply());
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_HEURHAZ);
  EXPECT_EQ(p.committed("k1"),
            GetParam() == Tm::kMts ? std::optional<std::string>("v") : std::nullopt);
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "the rmid stays open";
}

// After a successful prepare only a commit removes the branch: "no branch" is committed.
TEST_P(LostReply, TwoPhaseCommitKeepsNota) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ended_branch(p, x, "k2");
  ASSERT_EQ(p.prepare(x), XA_OK);
  ASSERT_TRUE(p.lose_next_reply());
  EXPECT_EQ(p.commit(x), XAER_NOTA);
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
