// The recovery scan: in-doubt branches of one LRM in batches across calls.
#include "dtm/recover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dtm/branch.h"
#include "log/xalog.h"
#include "unit/dtm/dtm_fixture.h"
#include "zorcli/testhook.h"

namespace {

using dtmtest::DtmTest;
using dtmtest::Items;
using dtmtest::make_xid;
using dtmtest::Serial;

constexpr long kStart = TMSTARTRSCAN;
constexpr long kEnd = TMENDRSCAN;

// Just the first gtrid_length + bqual_length bytes of data are compared, as the rest of the array
// has no meaning. The lengths are checked separately: "ab" with "c" and "a" with "bc" hold the
// same three bytes but are different XIDs. They are also checked first, so memcmp runs with a
// length that is right for both.
bool same_xid(const XID &a, const XID &b) {
  const long len = a.gtrid_length + a.bqual_length;
  return a.formatID == b.formatID && a.gtrid_length == b.gtrid_length &&
         a.bqual_length == b.bqual_length && std::memcmp(a.data, b.data, len) == 0;
}

class RecoverTest : public DtmTest {
 protected:
  // n prepared branches of the LRM, in the order the server lists them (by name).
  std::vector<XID> prepare_branches(XA_CONNECTION *c, const std::string &prefix, int n) {
    // The prefix goes into both the gtrid and the inserted keys, so calls within one test need
    // different prefixes to stay apart.
    std::vector<XID> out;
    for (int i = 0; i < n; ++i) {
      // The gtrid bytes 'A'+i keep the encoded names in the same order.
      XID x = make_xid(0x77, prefix + static_cast<char>('A' + i), "bq");
      // EXPECT and not ASSERT, because ASSERT_* needs a function returning void.
      EXPECT_EQ(xa__dtm_start(c, &x, TMNOFLAGS), XA_OK);
      EXPECT_TRUE(exec(c, "insert " + prefix + std::to_string(i) + " v"));
      EXPECT_EQ(xa__dtm_end(c, &x, TMSUCCESS), XA_OK);
      EXPECT_EQ(xa__dtm_prepare(c, &x, TMNOFLAGS), XA_OK);
      out.push_back(x);
    }
    return out;
  }
  // One call; the XIDs it stored are appended to got.
  int call(long count, long flags, std::vector<XID> *got = nullptr) {
    std::vector<XID> xids(static_cast<size_t>(count));
    const int n = xa__dtm_recover(conn_, xids.data(), count, flags);
    // A negative XAER code fails i < n at once, so an error appends nothing to got.
    for (int i = 0; got != nullptr && i < n; ++i) got->push_back(xids[static_cast<size_t>(i)]);
    EXPECT_EQ(Serial::depth, 1);
    return n;
  }
  // A scan kept between calls lives in xc_reccmd. Null means that no command is held and the next
  // call must pass TMSTARTRSCAN.
  bool scan_open() const { return conn_->xc_reccmd != nullptr; }
  static void expect_same(const std::vector<XID> &got, const std::vector<XID> &want) {
    // Returns here on a size mismatch, so the loop below never indexes past the shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_xid(got[i], want[i])) << i;
  }
};

TEST_F(RecoverTest, NoInDoubtBranches) {
  // Zero rows is fewer than the four asked for, so this one call sees the end of the list, checks
  // the status and closes the scan.
  EXPECT_EQ(call(4, kStart), 0);
  EXPECT_FALSE(scan_open());
  EXPECT_TRUE(logged("Error").empty());
  EXPECT_TRUE(logged("Warning").empty()) << "a complete, empty list is nothing to warn about";
}

// Wherever the procedure says that its list cannot be trusted, the scan fails: a TM told
// "nothing in doubt" forgets its in-doubt records. A lost connection is XAER_RMFAIL.
TEST_F(RecoverTest, AFailureAnywhereInTheScanFailsIt) {
  // A valid branch name of this LRM. The case that uses it would return 1 if the scan overlooked
  // the failed command in front of the row.
  const std::string name = dtmtest::xactname(make_xid(1, "a", "b"), kLrm);
  const qvs::Column col{"xactname", qvs::Type::kChar, 255};
  const qvs::Item no_rows = qvs::row_result({col}, {});
  const qvs::Item one_row = qvs::row_result({col}, {{qvs::Value::Char(name)}});
  const qvs::Item rpcerror = qvs::param_result("@$rpcerror", 2812);
  struct Case {
    const char *label;
    int32_t recovery_status;  // the server's own answer, when reply is empty
    Items reply;
    int want;
  };
  // The failures are placed before the rows, between rows and status, and in place of either. The
  // last two cases are the counterpart: with status 0 and no failure, an empty answer is believed
  // and gives 0, whether or not a row result came.
  const Case cases[] = {
      {"status 3, nothing in doubt", 3, {}, XAER_RMERR},
      {"status -1, nothing in doubt", -1, {}, XAER_RMERR},
      {"no row result, status 3", 0, {qvs::status_result(3), qvs::cmd_done()}, XAER_RMERR},
      {"procedure missing", 0, {rpcerror, qvs::cmd_done()}, XAER_RMERR},
      {"failed command", 0, {qvs::cmd_fail()}, XAER_RMERR},
      {"failed command before the rows",
       0,
       {qvs::cmd_fail(), one_row, qvs::cmd_done(), qvs::status_result(0), qvs::cmd_done()},
       XAER_RMERR},
      {"failed command after the rows",
       0,
       {no_rows, qvs::cmd_done(), qvs::cmd_fail(), qvs::status_result(0), qvs::cmd_done()},
       XAER_RMERR},
      {"RPC error after the rows",
       0,
       {no_rows, qvs::cmd_done(), rpcerror, qvs::status_result(0), qvs::cmd_done()},
       XAER_RMERR},
      {"connection lost before the status",
       0,
       {no_rows, qvs::cmd_done(), qvs::dropped()},
       XAER_RMFAIL},
      {"connection lost before the rows", 0, {qvs::dropped()}, XAER_RMFAIL},
      {"no rows and status 0", 0, {no_rows, qvs::cmd_done(), qvs::status_result(0)}, 0},
      {"no row result, status 0", 0, {qvs::status_result(0), qvs::cmd_done()}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    XA_CONNECTION *conn = open_conn();
    ASSERT_NE(conn, nullptr);
    // The setting belongs to the engine and outlives the connection, so each case sets it again.
    // Otherwise -1 from the second case would still apply later.
    engine_->set_recovery_status(c.recovery_status);
    // With an empty reply nothing is scripted, and the server's own procedure answers with the
    // status set above.
    if (!c.reply.empty()) script(conn, {c.reply});
    XID xids[4];
    EXPECT_EQ(xa__dtm_recover(conn, xids, 4, kStart), c.want);
    // A failed start must not leave a command behind, or a later call without TMSTARTRSCAN would
    // continue a scan that never began.
    EXPECT_EQ(conn->xc_reccmd, nullptr);
    EXPECT_EQ(Serial::depth, 1);
  }
}

// The LRM name is logged masked like every text of the open string, under every trace.
TEST_F(RecoverTest, TheLrmNameIsLoggedMasked) {
  // Set before the branch is prepared, so the name is also part of the branch name that start,
  // end, prepare and recovery handle.
  std::strcpy(lrm_.lrm_name, "L-Psecret");
  {
    zortest::ScopedTrace trace(0xFFFFFFFFu);  // "all"
    prepare_branches(conn_, "k", 1);
    EXPECT_EQ(call(4, kStart), 1);
  }
  // Without this flag the test would also pass if the name were not logged at all.
  bool seen = false;
  for (const zortest::LogLine &l : log_->take()) {
    EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
    // The six letters after -P come out as eight stars, so the mask does not show the length of
    // the value.
    if (l.text.find("xa_conn lrm L-P********") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(RecoverTest, BatchesAcrossCallsUntilTheRowsRunOut) {
  // Five branches in batches of two come as 2, 2 and 1. The short third batch tells the scan that
  // the rows have run out, and it closes in that call.
  const std::vector<XID> mine = prepare_branches(conn_, "m", 5);
  std::vector<XID> got;
  EXPECT_EQ(call(2, kStart, &got), 2);
  EXPECT_TRUE(scan_open());
  EXPECT_EQ(call(2, TMNOFLAGS, &got), 2);
  EXPECT_TRUE(scan_open());
  EXPECT_EQ(call(2, TMNOFLAGS, &got), 1);
  EXPECT_FALSE(scan_open());
  expect_same(got, mine);
  // Without TMSTARTRSCAN a call can only continue an open scan. None is left, so this is a
  // protocol error and does not start a new one.
  EXPECT_EQ(call(2, TMNOFLAGS), XAER_PROTO);
  EXPECT_EQ(logged("xa__dtm_recover", "Error"),
            std::vector<std::string>{"No recovery command established"});
}

TEST_F(RecoverTest, AFullLastBatchLeavesTheScanOpenUntilTheNextCall) {
  const std::vector<XID> mine = prepare_branches(conn_, "e", 2);
  std::vector<XID> got;
  // Two rows fill the batch of two exactly, so the call stops before it learns that there are no
  // more. The next call finds the end and returns 0, which is a normal finish and no error.
  EXPECT_EQ(call(2, kStart, &got), 2);
  EXPECT_TRUE(scan_open());
  EXPECT_EQ(call(2, TMNOFLAGS, &got), 0);
  EXPECT_FALSE(scan_open());
  expect_same(got, mine);
}

TEST_F(RecoverTest, OtherLrmsAndForeignNamesAreSkipped) {
  XA_LRMINFO other = lrm_;
  std::strcpy(other.lrm_name, "LRM2");
  XA_CONNECTION *c2 = open_conn(&other);
  ASSERT_NE(c2, nullptr);
  prepare_branches(c2, "o", 2);
  XA_LRMINFO longer = lrm_;
  // The LRM part must match as a whole. If a common prefix were enough, the scan below would
  // return four XIDs instead of three.
  std::strcpy(longer.lrm_name, "LRM1X");  // shares a prefix with LRM1
  XA_CONNECTION *c3 = open_conn(&longer);
  ASSERT_NE(c3, nullptr);
  prepare_branches(c3, "p", 1);
  const std::vector<XID> mine = prepare_branches(conn_, "q", 3);

  std::vector<XID> got;
  // Six branches are in doubt on the server and three belong to this LRM. Ten were asked for, so
  // one call reaches the end and closes the scan.
  EXPECT_EQ(call(10, kStart, &got), 3);
  expect_same(got, mine);
  EXPECT_FALSE(scan_open());

  // Names that are not branch names of this library, among ours.
  const std::string ours = dtmtest::xactname(mine[0], kLrm);
  auto row = [](const std::string &name) {
    return std::vector<qvs::Value>{qvs::Value::Char(name)};
  };
  script(conn_, {{qvs::row_result({{"xactname", qvs::Type::kChar, 255}},
                                  {row("not a branch"), row("1_ab!_cd_:" + std::string(kLrm)),
                                   row("1_" + std::string(100, 'a') + "_cd_:" + kLrm), row(ours)}),
                  qvs::cmd_done(), qvs::status_result(0), qvs::cmd_done()}});
  got.clear();
  EXPECT_EQ(call(3, kStart, &got), 1);
  expect_same(got, {mine[0]});
}

// Rows of this LRM that give the TM no XID it could have made are skipped, each with a Warning
// naming it: one that does not decode, and the readiness probe's null XID (which a server that
// lets anyone begin it would otherwise hand to every TM). Other LRMs' rows pass in silence.
TEST_F(RecoverTest, RowsOfThisLrmThatNameNoXidAreSkippedWithAWarning) {
  // Prepared for its name: the script below replaces the server's list and needs one row that
  // gives a valid XID.
  const std::vector<XID> mine = prepare_branches(conn_, "w", 1);
  const std::string lrm = kLrm;
  // These three names end in this LRM. Two of the scripted rows repeat the bad name and the
  // probe's name with LRM2, so the LRM part alone decides whether a Warning is written.
  const std::string bad = "1_ab!_cd_:" + lrm;
  const std::string unsplit = "1_" + std::string(130, 'a') + "_cd_:" + lrm;
  const std::string probe = "ffffffff_00_00_:" + lrm;
  auto row = [](const std::string &name) {
    return std::vector<qvs::Value>{qvs::Value::Char(name)};
  };
  script(conn_,
         {{qvs::row_result({{"xactname", qvs::Type::kChar, 255}},
                           {row(bad), row(probe), row(unsplit), row("1_ab!_cd_:LRM2"),
                            row("ffffffff_00_00_:LRM2"), row(dtmtest::xactname(mine[0], kLrm))}),
           qvs::cmd_done(), qvs::status_result(0), qvs::cmd_done()}});
  log_->take();
  std::vector<XID> got;
  // Six rows, one XID: skipped rows take no place in the batch of three, and the good row is found
  // although it comes last.
  EXPECT_EQ(call(3, kStart, &got), 1);
  expect_same(got, mine);
  std::vector<std::string> skipped;
  for (const zortest::LogLine &l : log_->take()) {
    if (l.category == "Warning" && l.function == "xa__dtm_recover") skipped.push_back(l.text);
  }
  // The Warnings come in row order and carry the full branch name. The two LRM2 rows must not show
  // up here.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "Skipped in-doubt branch " + bad + ": its name does not decode",
                         "Skipped in-doubt branch " + probe + ": it names the null XID",
                         "Skipped in-doubt branch " + unsplit + ": its name does not decode",
                     }));
}

TEST_F(RecoverTest, EndScanAndRestart) {
  const std::vector<XID> mine = prepare_branches(conn_, "r", 5);
  std::vector<XID> got;
  // Both flags in one call give the first two rows and close the scan, although three rows are
  // still unread.
  EXPECT_EQ(call(2, kStart | kEnd, &got), 2);
  EXPECT_FALSE(scan_open());
  // A new start while a scan is open begins again from the first row.
  EXPECT_EQ(call(2, kStart, &got), 2);
  EXPECT_TRUE(scan_open());
  // This start replaces the scan opened just before. Continuing it would have returned mine[2]
  // first instead of mine[0].
  EXPECT_EQ(call(3, kStart, &got), 3);
  EXPECT_TRUE(scan_open());
  // TMENDRSCAN alone ends the open scan after its batch.
  EXPECT_EQ(call(1, kEnd, &got), 1);
  EXPECT_FALSE(scan_open());
  // Batches of 2, 2, 3 and 1 in call order; each start shows up as a return to mine[0].
  expect_same(got, {mine[0], mine[1], mine[0], mine[1], mine[0], mine[1], mine[2], mine[3]});
}

TEST_F(RecoverTest, AnIncompleteListFailsTheCallThatEndsTheScan) {
  struct Case {
    int32_t status;
    const char *warning;
    const char *code;
  };
  // The two statuses end the scan with different return codes, which shows in the Error line:
  // [CS_SUCCEED] for 3 and [CS_FAIL] for -1. The caller gets XAER_RMERR for both.
  const Case cases[] = {
      {3, "some XIDs could not be returned (databsee still being recovered)", "[CS_SUCCEED]"},
      {-1, "Unable to determine if all XIDs could be returned", "[CS_FAIL]"},
  };
  // One set of branches serves both cases, because a scan only lists branches and leaves them
  // prepared.
  prepare_branches(conn_, "s", 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    engine_->set_recovery_status(c.status);
    log_->take();
    // The status comes after the rows. The first full batch is returned as good before the status
    // is known; the call that reads the third row goes on to the status and fails, so its XID is
    // not counted.
    EXPECT_EQ(call(2, kStart), 2);
    EXPECT_EQ(call(2, TMNOFLAGS), XAER_RMERR);
    EXPECT_FALSE(scan_open());
    std::vector<std::string> lines;
    for (const zortest::LogLine &l : log_->take()) {
      // Both categories go into one list, so the comparison also fixes their order: the reason
      // first, then the failed termination.
      if (l.category == "Warning" || l.category == "Error")
        lines.push_back(l.category + ": " + l.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         std::string("Warning: ") + c.warning,
                         std::string("Error: scan termination failed (") + c.code + ")"}));
  }
}

TEST_F(RecoverTest, ResultsWithoutAStatus) {
  const std::string name = dtmtest::xactname(make_xid(1, "a", "b"), kLrm);
  // The row itself is good and would be returned as one XID. What makes the calls below fail is
  // the missing confirmation after it.
  const qvs::Item rows =
      qvs::row_result({{"xactname", qvs::Type::kChar, 255}}, {{qvs::Value::Char(name)}});
  struct Case {
    const char *label;
    Items reply;
    const char *warning;
    const char *code;
  };
  const Case cases[] = {
      {"no status",
       {rows, qvs::cmd_done()},
       "No status result to confirm all XIDs were returned",
       "[CS_FAIL]"},
      {"broke off: the connection is lost",
       {rows, qvs::dropped()},
       "Unable to determine if all XIDs could be returned",
       "[CS_CANCELED]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    XA_CONNECTION *conn = open_conn();
    ASSERT_NE(conn, nullptr);
    script(conn, {c.reply});
    log_->take();
    XID xids[4];
    // The last scripted item decides the code: a dropped connection is XAER_RMFAIL, a command that
    // finished without a status is XAER_RMERR.
    EXPECT_EQ(xa__dtm_recover(conn, xids, 4, kStart),
              c.reply.back().kind == qvs::ItemKind::kDropped ? XAER_RMFAIL : XAER_RMERR);
    EXPECT_EQ(conn->xc_reccmd, nullptr);
    // Looks for the two lines instead of comparing the whole log, so further lines do not fail the
    // test.
    bool warned = false;
    bool failed = false;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.category == "Warning" && l.text == c.warning) warned = true;
      if (l.category == "Error" &&
          l.text == std::string("scan termination failed (") + c.code + ")")
        failed = true;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(failed);
  }
}

TEST_F(RecoverTest, AScanThatCannotStart) {
  struct Case {
    const char *call;
    const char *error;
  };
  // In the order in which a start makes these calls. All four end in XAER_RMERR, and the text
  // names the step and the return code.
  const Case cases[] = {
      {"ct_cmd_alloc", "Unable to allocate command for recovery ([CS_FAIL])"},
      {"ct_command", "Unable to declare recovery rpc ([CS_FAIL])"},
      {"ct__param", "Unable to set state param ([CS_FAIL])"},
      {"ct_send", "Unable to send recovery command ([CS_FAIL])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    log_->take();
    // Makes the next call of that function fail once. The cases share conn_, so each failed start
    // has to clean up well enough for the next case to get as far as its own step.
    zorcli_hook_fail(c.call, 1, CS_FAIL);
    EXPECT_EQ(call(2, kStart), XAER_RMERR);
    zorcli_hook_reset();
    EXPECT_FALSE(scan_open());
    std::vector<std::string> errors;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.category == "Error") errors.push_back(l.text);
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
  }
  EXPECT_EQ(call(2, kStart), 0);  // and the connection still works
}

TEST_F(RecoverTest, UnexpectedResultsBeforeTheRows) {
  // The column is the one a good answer has, so just the kind of result is wrong. The start then
  // fails with XAER_RMFAIL, not the XAER_RMERR of an unconfirmed list.
  script(conn_, {{qvs::cursor_result({{"xactname", qvs::Type::kChar, 255}}, {}), qvs::cmd_done()}});
  EXPECT_EQ(call(2, kStart), XAER_RMFAIL);
  EXPECT_FALSE(scan_open());
  // Two lines for one failure: the first names the result type that came, the second is the start
  // of the scan giving up on it.
  EXPECT_EQ(logged("Error"), (std::vector<std::string>{"Unexpected result type 4041",
                                                       "Unexpected start scan result 0"}));
}

TEST_F(RecoverTest, ARowThatCannotBeReadEndsTheScan) {
  prepare_branches(conn_, "f", 3);
  // A batch of one leaves the scan open with rows unread, so the failure set next hits a running
  // scan and not its start.
  EXPECT_EQ(call(1, kStart), 1);
  zorcli_hook_fail("ct_fetch", 1, CS_FAIL);
  // The failed fetch turns the whole call into an error and closes the scan; the remaining rows
  // can be had only through a new start.
  EXPECT_EQ(call(2, TMNOFLAGS), XAER_RMERR);
  EXPECT_FALSE(scan_open());
}

}  // namespace
