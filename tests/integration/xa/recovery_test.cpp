// Recovery scans across xa_recover calls, and what a lost connection does to a verb.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conn/branch_xid.h"
#include "xa_process.h"
#include "zorcli/testhook.h"

namespace zortest {
namespace {

// Prepares branches 1..n on rmid 1.
void prepare_branches(XaProcess &p, int n) {
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with fewer
  // branches and fails at its own counts.
  for (int i = 1; i <= n; ++i) {
    const XID x = make_xid(i);
    ASSERT_EQ(p.start(x), XA_OK);
    // A separate key per branch keeps the prepared branches from waiting on each other's row and
    // lets a test check each commit by itself.
    ASSERT_TRUE(p.app_insert("r" + std::to_string(i), "v"));
    ASSERT_EQ(p.end(x), XA_OK);
    ASSERT_EQ(p.prepare(x), XA_OK);
  }
}

bool contains(const std::vector<XID> &xs, const XID &x) {
  // XID is a plain C struct without an equality operator, so the comparison goes through
  // xc_xid_equal.
  return std::any_of(xs.begin(), xs.end(), [&](const XID &y) { return xc_xid_equal(x, y); });
}

// Five branches read two at a time come back as 2, 2 and 1. The short third batch ends the scan
// although TMENDRSCAN was never passed.
TEST(Recover, BatchesOfOneScanKeepTheirConnection) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  prepare_branches(p, 5);

  std::vector<XID> seen;
  XID batch[2];
  ASSERT_EQ(p.recover(batch, 2, TMSTARTRSCAN), 2);
  seen.insert(seen.end(), batch, batch + 2);
  // Between calls the record stays in XC_RECOVERING: the position of the scan belongs to that
  // connection, so the next batch has to use the same one.
  EXPECT_NE(p.record_in(XC_RECOVERING), nullptr);
  ASSERT_EQ(p.recover(batch, 2, TMNOFLAGS), 2);
  seen.insert(seen.end(), batch, batch + 2);
  ASSERT_EQ(p.recover(batch, 2, TMNOFLAGS), 1);
  // The answer was 1, so only batch[0] belongs to this batch.
  seen.push_back(batch[0]);
  EXPECT_EQ(p.record_in(XC_RECOVERING), nullptr);
  // Looks the XIDs up instead of comparing positions, so the test does not depend on the order in
  // which the server lists them.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(contains(seen, make_xid(i))) << i;

  // The TM resolves what it found; a new scan then finds nothing.
  for (const XID &x : seen) EXPECT_EQ(p.commit(x), XA_OK);
  XID all[10];
  EXPECT_EQ(p.recover(all, 10, TMSTARTRSCAN | TMENDRSCAN), 0);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(p.committed("r" + std::to_string(i)), "v");
}

TEST(Recover, OneCallScanAndAFullLastBatch) {
  XaProcess p(Tm::kTxs2);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  prepare_branches(p, 3);
  XID xs[10];
  // Three found with room for ten, in one call. The scan resolves nothing, so the same three are
  // there for the next scan.
  EXPECT_EQ(p.recover(xs, 10, TMSTARTRSCAN | TMENDRSCAN), 3);
  EXPECT_EQ(p.record_in(XC_RECOVERING), nullptr);

  // Exactly count XIDs leave the scan open; the next call ends it with none.
  EXPECT_EQ(p.recover(xs, 3, TMSTARTRSCAN), 3);
  EXPECT_NE(p.record_in(XC_RECOVERING), nullptr);
  EXPECT_EQ(p.recover(xs, 3, TMNOFLAGS), 0);
  EXPECT_EQ(p.record_in(XC_RECOVERING), nullptr);
}

// The answer for an unknown rmid depends on whether the process has opened yet: rmid 7 gives
// XAER_PROTO before the first open and XAER_RMFAIL after it.
TEST(Recover, RefusedCallsAndScanErrors) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  XID xs[4];
  EXPECT_EQ(p.recover(xs, 4, TMSTARTRSCAN, 7), XAER_PROTO) << "no adapter before the first open";
  ASSERT_EQ(p.open(), XA_OK);
  // A zero count, a negative count and a null array are refused even though the rmid is open and a
  // scan could start.
  EXPECT_EQ(p.recover(xs, 0, TMSTARTRSCAN), XAER_INVAL);
  EXPECT_EQ(p.recover(xs, -3, TMSTARTRSCAN), XAER_INVAL);
  EXPECT_EQ(p.recover(nullptr, 4, TMSTARTRSCAN), XAER_INVAL);
  // Without an open scan the DTM layer refuses; the connection is free again.
  EXPECT_EQ(p.recover(xs, 4, TMNOFLAGS), XAER_PROTO);
  // A record left in XC_RECOVERING by the refused call would be unavailable to the other verbs.
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_EQ(p.recover(xs, 4, TMSTARTRSCAN, 7), XAER_RMFAIL) << "rmid 7 was never opened";
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED})) << "rmid 1 is untouched";
}

// ---- lost connections -----------------------------------------------------------------

TEST(LostConnection, CompletionReopensAndRetries) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("lc", "kept"));
  ASSERT_EQ(p.end(x), XA_OK);
  // Prepared before the connection is cut, so the branch outlives its session. A branch that was
  // only ended would be rolled back with it.
  ASSERT_EQ(p.prepare(x), XA_OK);
  XA_CONNECTION *c = p.record_in(XC_UNUSED);
  ASSERT_NE(c, nullptr);
  zorcli_hook_drop_connection(c->xc_conn);
  // The commit finds its connection dead, reopens it and sends the request again, and the TM hears
  // plain XA_OK.
  EXPECT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("lc"), "kept");
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
}

TEST(LostConnection, StartReopensAndBegins) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  // Cut while idle, before a branch exists: there is no work to lose, so the start can reopen and
  // begin as if nothing had happened.
  zorcli_hook_drop_connection(p.record_in(XC_UNUSED)->xc_conn);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  // The insert and the commit show that the application's work really joined the branch begun on
  // the new connection.
  ASSERT_TRUE(p.app_insert("again", "v"));
  ASSERT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("again"), "v");
}

TEST(LostConnection, AConnectionThatCannotBeReopenedClosesTheRmid) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("lost", "v"));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.prepare(x), XA_OK);
  zorcli_hook_drop_connection(p.record_in(XC_UNUSED)->xc_conn);
  // With logins refused the reopen fails too, so the commit cannot recover by itself as it does in
  // CompletionReopensAndRetries.
  p.srv().engine()->refuse_logins(true);
  EXPECT_EQ(p.commit(x), XAER_RMFAIL);
  EXPECT_TRUE(p.states().empty()) << "the rmid was closed";
  // The first commit closed the rmid, so this one has no record to work on and gets XAER_INVAL
  // instead of XAER_RMFAIL.
  EXPECT_EQ(p.commit(x), XAER_INVAL) << "the TM must open it again";

  p.srv().engine()->refuse_logins(false);
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(p.commit(x), XA_OK) << "the prepared branch survived on the server";
}

class LostDuringEnd : public ::testing::TestWithParam<Tm> {};

TEST_P(LostDuringEnd, TheBranchIsRolledBack) {
  const Tm tm = GetParam();
  XaProcess p(tm);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("broken", "x"));
  // The record in XC_ASSOC is the one that carries the running branch. Cutting it before the end
  // makes the detach request fail.
  zorcli_hook_drop_connection(p.record_in(XC_ASSOC)->xc_conn);
  // Discards the lines logged so far, so that only warnings from the end are counted.
  p.srv().log().take();
  const int rc = p.end(x);
  int warnings = 0;
  for (const LogLine &l : p.srv().log().take())
    if (l.category == "Warning" && l.function == "xa__detachconn") ++warnings;
  // The server rolled the branch back with the lost session: TXS2 may say so with an
  // XA_RB code, the others hear "no such branch", which the end reports as done.
  if (tm == Tm::kTxs2) {
    // The rollback code itself tells the TM, so no Warning is logged.
    EXPECT_EQ(rc, XA_RBROLLBACK);
    EXPECT_EQ(warnings, 0);
  } else {
    EXPECT_EQ(rc, XA_OK);
    // With XA_OK as the answer the TM learns nothing of the rollback, and the three warnings are
    // where it is recorded.
    EXPECT_EQ(warnings, 3);
  }
  // The reopen worked, so the rmid stays open with an idle record and the close below succeeds.
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_EQ(p.committed("broken"), std::nullopt);
  EXPECT_EQ(p.close(), XA_OK);
}

INSTANTIATE_TEST_SUITE_P(Tms, LostDuringEnd, ::testing::Values(Tm::kTux, Tm::kTxs2),
                         [](const ::testing::TestParamInfo<Tm> &i) { return tm_name(i.param); });

}  // namespace
}  // namespace zortest
