// The heuristic query on the server's transaction table.
#include "dtm/heuristic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dtm/branch.h"
#include "dtm/rpc.h"
#include "unit/dtm/dtm_fixture.h"
#include "zorcli/testhook.h"

namespace {

using dtmtest::DtmTest;
using dtmtest::Items;
using dtmtest::make_xid;
using dtmtest::Serial;
using qvs::cmd_done;

// Used for well-formed one-column replies and, listed twice, for the row of the wrong width in
// AnswersOfTheWrongShape.
const qvs::Column kState{"state", qvs::Type::kInt4, 4};

// Makes one row per value: {65549} is the single row the query expects, {65548, 65548} a result
// with one row too many.
qvs::Item states(std::vector<int32_t> values) {
  std::vector<std::vector<qvs::Value>> rows;
  for (int32_t v : values) rows.push_back({qvs::Value::Int(v)});
  return qvs::row_result({kState}, rows);
}

class HeuristicTest : public DtmTest {
 protected:
  // A prepared branch of xid on c's LRM, completed by hand when `how` is not kNone.
  void branch_in_table(XA_CONNECTION *c, const XID &x, qvs::Heuristic how) {
    // ASSERT_* returns from this helper, not from the test. A failed step is recorded, but the
    // caller still goes on to its own checks.
    ASSERT_EQ(xa__dtm_start(c, &x, TMNOFLAGS), XA_OK);
    // The counter moves on before each insert, so branches prepared in a loop write k1, k2 and so
    // on rather than the same key.
    ASSERT_TRUE(exec(c, "insert k" + std::to_string(++keys_) + " v"));
    ASSERT_EQ(xa__dtm_end(c, &x, TMSUCCESS), XA_OK);
    ASSERT_EQ(xa__dtm_prepare(c, &x, TMNOFLAGS), XA_OK);
    // Completion by hand comes after the prepare and finds the branch by its encoded name. The LRM
    // part is taken from the connection, so the helper also works for an LRM other than the
    // fixture's.
    if (how != qvs::Heuristic::kNone) {
      ASSERT_EQ(engine_->heuristic_complete(dtmtest::xactname(x, c->xc_lrm->lrm_name), how), 0);
    }
  }
  // The command is clean: the next RPC goes through.
  void expect_clean(XA_CONNECTION *c) {
    // An XID that was never begun. XAER_NOTA means the server really looked for it; results left
    // over from the call before would spoil the request.
    XID probe = make_xid(9, "after", "x");
    EXPECT_EQ(xa__dtm_status(c, &probe, TMNOFLAGS), XAER_NOTA);
  }
  int keys_ = 0;
};

TEST_F(HeuristicTest, TheRecordedStateGivesTheCode) {
  struct Case {
    const char *gtrid;
    qvs::Heuristic how;
    int want;
  };
  const Case cases[] = {
      {"hc", qvs::Heuristic::kCommit, XA_HEURCOM},
      {"hr", qvs::Heuristic::kRollback, XA_HEURRB},
      {"hz", qvs::Heuristic::kHazard, XAER_PROTO},  // a state the table does not map
      {"pp", qvs::Heuristic::kNone, XAER_PROTO},    // prepared, not completed by hand
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gtrid);
    XID x = make_xid(1, c.gtrid, "b");
    branch_in_table(conn_, x, c.how);
    // Starts the count as if the caller held the mutex once. Depth 1 afterwards shows that takes
    // and releases balance, and a maximum of 1 that the query did not take it a second time on
    // top.
    Serial::reset(1);
    EXPECT_EQ(xa_dtm_check_heur(conn_, &x), c.want);
    EXPECT_EQ(Serial::depth, 1);
    EXPECT_EQ(Serial::max_depth, 1);
    expect_clean(conn_);
  }
  // No row at all is a different answer from a row with an unmapped state: XAER_NOTA here,
  // XAER_PROTO for "hz" and "pp" above. The log is not emptied in this test, so the last check
  // also shows that those cases logged no Error.
  XID unknown = make_xid(1, "unknown", "b");
  EXPECT_EQ(xa_dtm_check_heur(conn_, &unknown), XAER_NOTA);
  expect_clean(conn_);
  EXPECT_TRUE(logged("Error").empty());
}

TEST_F(HeuristicTest, OptionElevenMeansNoQuery) {
  // The option is set after conn_ was opened and still takes effect, because the connection refers
  // to lrm_. It is the bit that a commit or rollback sets once the server has reported a heuristic
  // completion.
  lrm_.options = XA_LRM_OPT11;
  const int sends = zorcli_hook_calls("ct_send");
  XID x = make_xid(1, "x", "b");
  EXPECT_EQ(xa_dtm_check_heur(conn_, &x), XAER_INVAL);
  // An unchanged send count proves that XAER_INVAL was decided locally and did not come from the
  // server.
  EXPECT_EQ(zorcli_hook_calls("ct_send"), sends);
}

TEST_F(HeuristicTest, AnswersOfTheWrongShape) {
  struct Case {
    const char *label;
    Items reply;
    int want;
    const char *error;  // nullptr: none
  };
  qvs::ServerMessage missing;
  missing.number = 30018;
  missing.text = "master..systransactions not found.";
  // A good answer is one row of one column followed by the end of the data. With two rows the
  // first is read and the next fetch gives CS_SUCCEED instead of the end, hence XAER_RMERR. "row
  // after done" shows that an early command-done does not stop the reading: the later 65549 still
  // gives XA_HEURRB.
  const Case cases[] = {
      {"two rows",
       {states({65548, 65548}), cmd_done()},
       XAER_RMERR,
       "xa_dtm_check_heur: improper end data [CS_SUCCEED]"},
      {"two columns",
       {qvs::row_result({kState, kState}, {{qvs::Value::Int(1), qvs::Value::Int(2)}}), cmd_done()},
       XAER_RMERR,
       "xa_dtm_check_heur: fetch failed [CS_FAIL]"},
      {"table missing",
       {qvs::message(missing), qvs::cmd_fail()},
       XAER_RMFAIL,
       "xa_dtm_check_heur: unexpected result type 4048"},
      {"no row result", {cmd_done()}, XAER_NOTA, nullptr},
      {"results broke off", {qvs::dropped()}, XAER_RMFAIL, nullptr},
      {"row after done", {cmd_done(), states({65549}), cmd_done()}, XA_HEURRB, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    XA_CONNECTION *conn = open_conn();
    ASSERT_NE(conn, nullptr);
    // The script answers one request on this connection. The probe in expect_clean is the second
    // request, so it reaches the real server table.
    script(conn, {c.reply});
    log_->take();
    XID x = make_xid(1, "shape", "b");
    EXPECT_EQ(xa_dtm_check_heur(conn, &x), c.want);
    std::vector<std::string> errors;
    for (const zortest::LogLine &l : log_->take()) {
      // Lines of other functions are left out, so the comparison is exact for the query's own
      // errors.
      if (l.category == "Error" && l.function == "xa_dtm_check_heur") errors.push_back(l.text);
    }
    EXPECT_EQ(errors,
              c.error != nullptr ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    EXPECT_EQ(Serial::depth, 1);
    // The dropped connection cannot carry another request, so the probe is skipped for that case.
    if (std::string(c.label) != "results broke off") expect_clean(conn);
  }
}

TEST_F(HeuristicTest, QueriesThatCannotBeSent) {
  XID x = make_xid(1, "x", "b");
  // Both failures are set on the same connection. The second query gets as far as ct_send, which
  // shows that the failed ct_command left the command usable.
  zorcli_hook_fail("ct_command", 1, CS_FAIL);
  EXPECT_EQ(xa_dtm_check_heur(conn_, &x), XAER_RMFAIL);
  zorcli_hook_fail("ct_send", 1, CS_FAIL);
  EXPECT_EQ(xa_dtm_check_heur(conn_, &x), XAER_RMFAIL);
  EXPECT_EQ(logged("xa_dtm_check_heur", "Error"),
            (std::vector<std::string>{"xa_dtm_check_heur: ct_command failed",
                                      "xa_dtm_check_heur: ct_send failed"}));
}

TEST_F(HeuristicTest, AQuoteInTheLrmNameStaysInsideTheLiteral) {
  XA_LRMINFO quoted = lrm_;
  std::strcpy(quoted.lrm_name, "q\"x");
  XA_CONNECTION *c = open_conn(&quoted);
  ASSERT_NE(c, nullptr);
  XID x = make_xid(1, "quoted", "b");
  // The branch is stored under a name containing a bare quote. XA_HEURCOM is possible only if the
  // query text still compares against exactly that name.
  branch_in_table(c, x, qvs::Heuristic::kCommit);
  EXPECT_EQ(xa_dtm_check_heur(c, &x), XA_HEURCOM);
  // A name that would close the literal early reads as an unknown branch, not as SQL.
  std::strcpy(quoted.lrm_name, "\" or \"\"=\"");
  // The connection reads the name from quoted, so the change applies to this call. Pasted in
  // unescaped, it would turn the condition into one ending in or ""="", true for the committed row
  // too, and the answer would be XA_HEURCOM.
  EXPECT_EQ(xa_dtm_check_heur(c, &x), XAER_NOTA);
  EXPECT_TRUE(logged("Error").empty());
}

}  // namespace
