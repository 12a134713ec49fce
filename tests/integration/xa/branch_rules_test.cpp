// What every switch answers for the branches the server itself has settled or refuses: a branch
// ended with TMFAIL, one completed heuristically, one the server rolled back on its own, and
// XIDs that name no branch of anyone's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtm/xid.h"
#include "xa_process.h"
#include "zorxa/zorxa.h"

namespace zortest {
namespace {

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
    int want;
  };
  const Case cases[] = {
      {"prepare", XAER_NOTA}, {"one-phase commit", XAER_NOTA}, {"rollback", XA_OK}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.verb);
    const XID x = make_xid(++n);
    const std::string key = "f" + std::to_string(n);
    ASSERT_EQ(p.start(x), XA_OK);
    ASSERT_TRUE(p.app_insert(key, "v"));
    ASSERT_EQ(p.end(x, TMFAIL), XA_RBROLLBACK);
    int rc = XA_OK;
    if (n == 1) rc = p.prepare(x);
    if (n == 2) rc = p.commit(x, TMONEPHASE);
    if (n == 3) rc = p.rollback(x);
    EXPECT_EQ(rc, c.want);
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

}  // namespace
}  // namespace zortest
