// The road of one branch through each switch table, and what the first open sets up.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tm/adapter.h"
#include "tm/open.h"
#include "xa_process.h"

namespace zortest {
namespace {

class RoadTest : public ::testing::TestWithParam<Tm> {};

const char *switch_symbol(Tm tm) {
  switch (tm) {
    case Tm::kMts:
      return "zorlex_MTS_xa_switch";
    case Tm::kTxs:
      return "zorlex_TXS_xa_switch";
    case Tm::kTxs2:
      return "zorlex_TXS2_xa_switch";
    case Tm::kTux:
      return "zorlex_TUX_xa_switch";
  }
  return "";
}

bool has_line(const std::vector<LogLine> &lines, const std::string &category,
              const std::string &text) {
  for (const LogLine &l : lines)
    if (l.category == category && l.text == text) return true;
  return false;
}

TEST_P(RoadTest, TwoPhaseCommitOfOneBranch) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  const XID x = make_xid(1);

  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(xa_active_adapter->tm_type, GetParam() == Tm::kMts   ? XA_TM_MTS
                                        : GetParam() == Tm::kTux ? XA_TM_TUX
                                                                 : XA_TM_TXS);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_TRUE(has_line(p.srv().log().lines(), "Message",
                       std::string("Using Zorlex QVS XA switch ") + switch_symbol(GetParam())));

  ASSERT_EQ(p.start(x), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_ASSOC}));
  ASSERT_TRUE(p.app_insert("road", "one"));
  EXPECT_EQ(p.committed("road"), std::nullopt);

  ASSERT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_FALSE(p.app_insert("late", "x")) << "the connection is no longer published";

  ASSERT_EQ(p.prepare(x), XA_OK);
  ASSERT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("road"), "one");
  EXPECT_TRUE(p.branches().empty());

  EXPECT_EQ(p.close(), XA_OK);
  EXPECT_TRUE(p.states().empty());
  for (const LogLine &l : p.srv().log().lines()) {
    EXPECT_NE(l.category, "Error") << l;
    EXPECT_EQ(l.text.find(p.srv().password()), std::string::npos) << l;
  }
}

TEST_P(RoadTest, OnePhaseCommitAndReadOnlyPrepare) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);

  const XID a = make_xid(1);
  ASSERT_EQ(p.start(a), XA_OK);
  ASSERT_TRUE(p.app_insert("k1", "v1"));
  ASSERT_EQ(p.end(a), XA_OK);
  EXPECT_EQ(p.commit(a, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("k1"), "v1");

  const XID b = make_xid(2);
  ASSERT_EQ(p.start(b), XA_OK);
  ASSERT_EQ(p.end(b), XA_OK);
  EXPECT_EQ(p.prepare(b), XA_RDONLY);
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.close(), XA_OK);
}

TEST_P(RoadTest, SecondOpenOfTheSameRmidOpensNoConnection) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(p.states().size(), 1u);
  EXPECT_EQ(xa_tm_family_state(xa_active_adapter), 1);
  // Another user is another LRM setting: refused.
  std::string other = "-N" + p.srv().lrm() + " -U" + p.srv().plain_user() + " -Pother";
  if (GetParam() == Tm::kMts) other += " -Kapp";
  EXPECT_EQ(p.sw().xa_open_entry(other.data(), 1, TMNOFLAGS), XAER_RMERR);
  EXPECT_EQ(p.close(), XA_OK);
}

// An XID whose gtrid_length lies beyond 64: the MTS entries read only the clamped bytes (the
// XID below is allocated with just those, so a sanitizer build sees any read past them), and
// the verbs refuse it: under the clamped name it would be another branch.
TEST(MtsEntries, LongGtridIsReadOnlyAsFarAsItCounts) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  XID full{};
  full.formatID = 9;
  full.gtrid_length = 100;
  full.bqual_length = 1;
  std::memset(full.data, 'g', MAXGTRIDSIZE);
  full.data[MAXGTRIDSIZE] = 'b';
  // Only the counted bytes are copied into the short block; the compiler must not see the
  // block written through an XID, which it would rightly call out of bounds.
  const size_t n = offsetof(XID, data) + MAXGTRIDSIZE + 1;
  void *raw = std::malloc(n);
  ASSERT_NE(raw, nullptr);
  std::memcpy(raw, &full, n);
  auto *x = static_cast<XID *>(raw);
  EXPECT_EQ(zorlex_MTS_xa_switch.xa_start_entry(x, 1, TMNOFLAGS), XAER_INVAL);
  EXPECT_EQ(zorlex_MTS_xa_switch.xa_end_entry(x, 1, TMSUCCESS), XAER_INVAL);
  EXPECT_EQ(zorlex_MTS_xa_switch.xa_commit_entry(x, 1, TMONEPHASE), XAER_INVAL);
  EXPECT_EQ(zorlex_MTS_xa_switch.xa_rollback_entry(x, 1, TMNOFLAGS), XAER_INVAL);
  std::free(x);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_TRUE(p.branches().empty());
}

INSTANTIATE_TEST_SUITE_P(Tms, RoadTest, ::testing::Values(Tm::kMts, Tm::kTxs, Tm::kTxs2, Tm::kTux),
                         [](const ::testing::TestParamInfo<Tm> &i) { return tm_name(i.param); });

}  // namespace
}  // namespace zortest
