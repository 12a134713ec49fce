// What every switch answers for the branches the server itself has settled or refuses: a branch
// ended with TMFAIL, one completed heuristically, one the server rolled back on its own, and
// XIDs that name no branch of anyone's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dtm/xid.h"
#include "log/codenames.h"
#include "xa_process.h"
#include "zorcli/testhook.h"
#include "zorxa/zorxa.h"

namespace zortest {
namespace {

std::string name_of(const XID &x, const std::string &lrm) {
  char out[XA_XACTNAME_SIZE];
  return xa__dtm_encode_xid(&x, lrm.c_str(), out);
}

// Calls the named verb ("start", "end", "prepare", "commit", "rollback") with these flags.
int verb(XaProcess &p, const std::string &name, const XID &x, long flags) {
  if (name == "start") return p.start(x, flags);
  if (name == "end") return p.end(x, flags);
  if (name == "prepare") return p.prepare(x);
  if (name == "commit") return p.commit(x, flags);
  if (name == "rollback") return p.rollback(x);
  ADD_FAILURE() << "no verb " << name;
  return XAER_PROTO;
}

class EveryTm : public ::testing::TestWithParam<Tm> {};

INSTANTIATE_TEST_SUITE_P(Tms, EveryTm, ::testing::Values(Tm::kMts, Tm::kTxs, Tm::kTxs2, Tm::kTux),
                         [](const ::testing::TestParamInfo<Tm> &i) { return tm_name(i.param); });

// The end told the TM its work is rolled back; neither completion may apply it afterwards.
TEST_P(EveryTm, ABranchEndedWithTmfailOnlyRollsBack) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  struct Case {
    const char *verb;
    long flags;
    int want;
  };
  const Case cases[] = {
      {"prepare", 0, XAER_NOTA}, {"commit", TMONEPHASE, XAER_NOTA}, {"rollback", 0, XA_OK}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.verb);
    const XID x = make_xid(++n);
    const std::string key = "f" + std::to_string(n);
    ASSERT_EQ(p.start(x), XA_OK);
    ASSERT_TRUE(p.app_insert(key, "v"));
    ASSERT_EQ(p.end(x, TMFAIL), XA_RBROLLBACK);
    EXPECT_EQ(verb(p, c.verb, x, c.flags), c.want);
    EXPECT_EQ(p.committed(key), std::nullopt);
    EXPECT_TRUE(p.branches().empty());
    EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "the rmid stays open";
  }
  // Its locks went with it: the key is free for the next branch.
  const XID y = make_xid(9);
  ASSERT_EQ(p.start(y), XA_OK);
  ASSERT_TRUE(p.app_insert("f1", "w"));
  ASSERT_EQ(p.end(y), XA_OK);
  EXPECT_EQ(p.commit(y, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("f1"), "w");
}

// A heuristically completed branch (S5) waits only for the TM's commit or rollback and its
// forget: a prepare, a one-phase commit or a join is the TM's protocol error, and the rmid stays
// open for the completion that follows.
TEST_P(EveryTm, AHeuristicallyCompletedBranchRefusesWorkWithProto) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("h", "v"));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.prepare(x), XA_OK);
  ASSERT_EQ(
      p.srv().engine()->heuristic_complete(name_of(x, p.srv().lrm()), qvs::Heuristic::kCommit), 0);
  p.srv().log().take();
  EXPECT_EQ(p.prepare(x), XAER_PROTO);
  EXPECT_EQ(p.commit(x, TMONEPHASE), XAER_PROTO);
  EXPECT_EQ(p.start(x, TMJOIN), XAER_PROTO);
  EXPECT_EQ(p.start(x, TMRESUME), XAER_PROTO);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "the rmid stays open";
  for (const LogLine &l : p.srv().log().take()) {
    EXPECT_NE(l.function, "xa_close") << "no reopen, no close: " << l.text;
  }
  EXPECT_EQ(p.commit(x), XA_HEURCOM);
  EXPECT_EQ(p.forget(x), XA_OK);
  EXPECT_EQ(p.committed("h"), "v");
  EXPECT_TRUE(p.branches().empty());
}

// The server rolls a branch back on its own (its time-out, or the administrator's abort, which
// does the same at once): the TM's next verb on it is answered as for a branch the server does
// not know, and the rmid stays open.
TEST_P(EveryTm, ABranchTheServerRolledBackIsUnknownToEveryVerb) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  struct Case {
    const char *label;
    long end_flags;  // how the TM left the branch; 0: still associated
    const char *verb;
    long flags;
    int want;
  };
  const Case cases[] = {
      {"ended, prepare", TMSUCCESS, "prepare", 0, XAER_NOTA},
      {"ended, one-phase commit", TMSUCCESS, "commit", TMONEPHASE, XAER_NOTA},
      {"ended, rollback", TMSUCCESS, "rollback", 0, XAER_NOTA},
      {"ended, join", TMSUCCESS, "start", TMJOIN, XAER_NOTA},
      {"ended, end", TMSUCCESS, "end", TMSUCCESS, XAER_NOTA},
      {"suspended, resume", TMSUSPEND, "start", TMRESUME, XAER_NOTA},
      {"suspended, end", TMSUSPEND, "end", TMSUCCESS, XA_OK},
      {"migrated, resume", TMSUSPEND | TMMIGRATE, "start", TMRESUME, XAER_NOTA},
      {"migrated, end", TMSUSPEND | TMMIGRATE, "end", TMSUCCESS, XAER_NOTA},
      {"associated, end", 0, "end", TMSUCCESS, XA_RBROLLBACK},
      {"associated, end fail", 0, "end", TMFAIL, XA_RBROLLBACK},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const XID x = make_xid(++n);
    const std::string key = "t" + std::to_string(n);
    ASSERT_EQ(p.start(x), XA_OK);
    ASSERT_TRUE(p.app_insert(key, "v"));
    if (c.end_flags != 0) {
      ASSERT_EQ(p.end(x, c.end_flags), XA_OK);
    }
    ASSERT_EQ(p.srv().engine()->abort_branch(name_of(x, p.srv().lrm())), 0);
    const int rc = verb(p, c.verb, x, c.flags);
    EXPECT_EQ(rc, c.want) << xacmn_log_xareturn(rc);
    EXPECT_EQ(p.committed(key), std::nullopt);
    EXPECT_TRUE(p.branches().empty());
    // Whatever the record was left holding, the TM's rollback settles it.
    p.rollback(x);
    EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "the rmid stays open";
  }
}

// Lengths outside 0..64 name no branch: clamped, they would name another one. Every verb that
// takes an XID refuses them at once, logged as for the null XID, with no request sent.
TEST_P(EveryTm, XidLengthsOutsideTheRangeAreRefusedByEveryVerb) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  // The victim: prepared, gtrid of 64 bytes, bqual of 1.
  XID a = make_xid(1);
  a.gtrid_length = 64;
  std::memset(a.data, 'g', 64);
  a.data[64] = 'b';
  a.bqual_length = 1;
  ASSERT_EQ(p.start(a), XA_OK);
  ASSERT_TRUE(p.app_insert("victim", "v"));
  ASSERT_EQ(p.end(a), XA_OK);
  ASSERT_EQ(p.prepare(a), XA_OK);

  struct Bad {
    long gtrid, bqual;
  };
  const Bad bad[] = {{65, 1}, {-1, 1}, {64, 65}, {64, -1}, {100, 0}, {0, 100}};
  for (const Bad &b : bad) {
    XID x = a;  // its first bytes match the victim's
    x.gtrid_length = b.gtrid;
    x.bqual_length = b.bqual;
    SCOPED_TRACE(std::to_string(b.gtrid) + "/" + std::to_string(b.bqual));
    const int sends = zorcli_hook_calls("ct_send");
    p.srv().log().take();
    EXPECT_EQ(p.start(x), XAER_INVAL);
    EXPECT_EQ(p.start(x, TMJOIN), XAER_INVAL);
    EXPECT_EQ(p.end(x), XAER_INVAL);
    EXPECT_EQ(p.end(x, TMFAIL), XAER_INVAL);
    EXPECT_EQ(p.prepare(x), XAER_INVAL);
    EXPECT_EQ(p.commit(x), XAER_INVAL);
    EXPECT_EQ(p.commit(x, TMONEPHASE), XAER_INVAL);
    EXPECT_EQ(p.rollback(x), XAER_INVAL);
    EXPECT_EQ(p.forget(x), XAER_INVAL);
    EXPECT_EQ(zorcli_hook_calls("ct_send"), sends) << "nothing reached the server";
    std::vector<std::string> errors;
    for (const LogLine &l : p.srv().log().take()) {
      if (l.category == "Error") errors.push_back(l.function + ": " + l.text);
    }
    ASSERT_EQ(errors.size(), 9u);
    const std::string args = "rmid: 1, flags:[] XID:" + std::string(xacmn_log_dump_xid(&x));
    EXPECT_EQ(errors[4],
              "xa_prepare: Return " + std::string(xacmn_log_xareturn(XAER_INVAL)) + "\n" + args);
  }
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  ASSERT_EQ(p.branches().size(), 1u);
  EXPECT_EQ(p.branches()[0].state, qvs::BranchState::kPrepared);
  EXPECT_EQ(p.commit(a), XA_OK);
  EXPECT_EQ(p.committed("victim"), "v");
}

}  // namespace
}  // namespace zortest
