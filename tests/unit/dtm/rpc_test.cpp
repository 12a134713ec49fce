// Sending DTM RPCs, condensing their results into the outcome fields, heuristic detection.
#include "dtm/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "unit/dtm/dtm_fixture.h"
#include "zorcli/testhook.h"

namespace {

using dtmtest::DtmTest;
using dtmtest::Items;
using dtmtest::make_xid;
using dtmtest::Serial;
using qvs::cmd_done;
using qvs::param_result;
using qvs::status_result;

// The labels in the table below call this parameter E and @xactstatus X.
qvs::Item rpcerror(int32_t e) {
  return param_result("@$rpcerror", e);
}
qvs::Item xactstatus(int32_t x) {
  return param_result("@xactstatus", x);
}
// More rows than the two the reader makes room for.
qvs::Item three_row_param() {
  // Starts with the one row of xactstatus and adds two, which makes three.
  qvs::Item i = xactstatus(1);
  i.rows.push_back({qvs::Value::Int(2)});
  i.rows.push_back({qvs::Value::Int(3)});
  return i;
}

class RpcTest : public DtmTest {
 protected:
  // OutcomeFieldsFollowWhatTheServerReturned never begins this branch, so there the real server
  // answers a status request for it with -2.
  XID xid_ = make_xid(0x1234, "gtrid-1", "b1");

  bool contains(const std::vector<std::string> &texts, const std::string &t) {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
};

TEST_F(RpcTest, OutcomeFieldsFollowWhatTheServerReturned) {
  // ret is the return value of xa__dtm_rpc, the next three are the fields it leaves on the
  // connection. Cases without a category do not look at the log.
  struct Case {
    const char *label;
    Items reply;
    CS_RETCODE ret;
    int32_t rpcret, rpcstat, transtat;
    const char *category = nullptr;  // a line the case must log
    const char *text = nullptr;
  };
  qvs::ServerMessage refused;
  refused.number = 30008;
  refused.text = "Distributed transaction management is not enabled.";
  // Without X, status 7 goes to transtat, while -2 goes to rpcstat, sets rpcret to 1 and leaves
  // transtat at -1. With X 7, status 3 gives rpcstat 7 and transtat 3, but status -4 gives rpcstat
  // -4 and moves the 7 to transtat. E takes rpcstat and makes the call fail: rpcret is -2 alone
  // and -3 with X. A missing status gives -5. A repeated X keeps the first value, and an X of the
  // wrong type counts as absent.
  const Case cases[] = {
      {"status 0", {status_result(0), cmd_done()}, 1, 0, 0, 0},
      {"status 7", {status_result(7), cmd_done()}, 1, 0, 0, 7},
      {"status -2", {status_result(-2), cmd_done()}, 1, 1, -2, -1},
      {"X 7, status 3", {xactstatus(7), status_result(3), cmd_done()}, 1, 1, 7, 3},
      {"X 7, status -4", {xactstatus(7), status_result(-4), cmd_done()}, 1, 1, -4, 7},
      {"X -2, status -128", {xactstatus(-2), status_result(-128), cmd_done()}, 1, 1, -128, -2},
      {"E 12", {qvs::message(refused), rpcerror(12), cmd_done()}, 0, -2, 12, -1},
      {"E and X", {rpcerror(12), xactstatus(5), status_result(0), cmd_done()}, 0, -3, 12, 5},
      {"no status", {cmd_done()}, 0, -5, 0, -1},
      {"X, no status", {xactstatus(4), cmd_done()}, 0, -5, 0, 4},
      {"server command failed",
       {qvs::cmd_fail(), status_result(0), cmd_done()},
       1,
       0,
       0,
       0,
       "Warning",
       "CS_CMD_FAIL: Server command failed (improper configuration?)"},
      {"unknown parameter",
       {param_result("@other", 3), status_result(0), cmd_done()},
       1,
       0,
       0,
       0,
       "Warning",
       "invalid or duplicated return parameter name @other"},
      {"second X",
       {xactstatus(7), xactstatus(8), status_result(3), cmd_done()},
       1,
       1,
       7,
       3,
       "Warning",
       "invalid or duplicated return parameter name @xactstatus"},
      {"text parameter",
       {param_result({{"@xactstatus", qvs::Type::kChar, 8}}, {qvs::Value::Char("7")}),
        status_result(0), cmd_done()},
       1,
       0,
       0,
       0,
       "Warning",
       "invalid return parameter type 0"},
      // Failures inside the result loop: the results are cancelled and rpcret is -4.
      {"rows",
       {qvs::row_result({{"k", qvs::Type::kInt4, 4}}, {{qvs::Value::Int(1)}}), status_result(0),
        cmd_done()},
       0,
       -4,
       0,
       -1,
       "Error",
       "Unexpected Tevra Client result 4040"},
      {"second status",
       {status_result(0), status_result(1), cmd_done()},
       0,
       -4,
       0,
       1,
       "Message",
       "duplicate status"},
      {"parameter result with three rows",
       {three_row_param(), status_result(0), cmd_done()},
       0,
       -4,
       0,
       -1,
       "Error",
       "Failure obtaining CS_PARAM_RESULT"},
      {"connection dropped", {status_result(0), qvs::dropped()}, 0, -4, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    XA_CONNECTION *conn = open_conn();  // a dropped connection must not spoil the next case
    ASSERT_NE(conn, nullptr);
    // 99 is not expected in any case, so a field that the call forgot to set would be noticed.
    conn->rpcret = conn->rpcstat = conn->transtat = 99;
    script(conn, {c.reply});
    log_->take();
    Serial::reset(1);
    EXPECT_EQ(xa__dtm_rpc(conn, DtmKind::DTM_STATUS, &xid_, 0), c.ret);
    EXPECT_EQ(conn->rpcret, c.rpcret);
    EXPECT_EQ(conn->rpcstat, c.rpcstat);
    EXPECT_EQ(conn->transtat, c.transtat);
    EXPECT_EQ(Serial::depth, 1);
    EXPECT_EQ(Serial::max_depth, 1);
    EXPECT_EQ(Serial::bad_releases, 0);
    // The depths recorded while results were awaited must be 0: the one hold from reset(1) is
    // given up for the wait and taken back before the return.
    for (int d : Serial::depth_in_results) EXPECT_EQ(d, 0);
    if (c.category != nullptr) {
      std::vector<std::string> texts;
      for (const zortest::LogLine &l : log_->take()) {
        // Restricted to the function that condenses the results; the line only has to be among its
        // lines, not the sole one.
        if (l.category == c.category && l.function == "xa__dtm_process_results")
          texts.push_back(l.text);
      }
      EXPECT_TRUE(contains(texts, c.text)) << c.text;
    }
    // A cancelled or finished command takes the next request.
    if (c.ret == 1) {
      EXPECT_EQ(xa__dtm_rpc(conn, DtmKind::DTM_STATUS, &xid_, 0), CS_SUCCEED);
      // The script covered one request, so this one gets a genuine answer. Leftover scripted
      // results would show up here as another status.
      EXPECT_EQ(conn->rpcstat, -2);  // the real server: no such branch
    }
  }
}

TEST_F(RpcTest, ResultLoopGivesUpTheMutexWhileWaiting) {
  qvs::ServerMessage m;
  m.number = 5701;
  m.text = "hello";
  script(conn_, {{qvs::message(m), status_result(0), cmd_done()}});
  Serial::reset(1);
  EXPECT_EQ(xa__dtm_rpc(conn_, DtmKind::DTM_STATUS, &xid_, 0), CS_SUCCEED);
  // The scripted message arrives during the wait, and the depth recorded for it is 0. Had the
  // mutex been kept, it would be 1.
  EXPECT_EQ(Serial::depth_in_results, std::vector<int>{0});
  EXPECT_EQ(Serial::depth, 1);
  EXPECT_GE(Serial::releases, 2);  // around each ct_results
}

TEST_F(RpcTest, BeginSendsModeAndOptionOneToTheServer) {
  // Added to the options and not assigned, so other bits of the LRM stay. It must reach the server
  // as 0x80000 on top of begin's own 0x10.
  lrm_.options |= XA_LRM_OPT1;
  zortest::ScopedTrace trace(XAT_EVENT);
  const CS_RETCODE ret = xa__dtm_rpc(conn_, DtmKind::DTM_BEGIN, &xid_, 1);
  EXPECT_EQ(ret, CS_SUCCEED);
  EXPECT_EQ(dtm_ret_to_xa(DtmChain::BEGIN_RULES, conn_, ret), XA_OK);
  const std::string name = dtmtest::xactname(xid_, kLrm);
  std::vector<qvs::BranchInfo> b = engine_->branches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].name, name);
  EXPECT_EQ(b[0].mode, 0x30000);
  EXPECT_TRUE(b[0].opt1);
  // Begin also attaches: the server lists the new branch with the session of this connection.
  EXPECT_EQ(b[0].attached_session, session_of(conn_));
  // The trace prints the flag in decimal, so 0x80010 appears as 524304.
  EXPECT_TRUE(has_text("xid: " + name + " sent with rpc: $beginZorDtmXact with flag: " +
                       std::to_string(0x80010) + ", status 1"));
}

TEST_F(RpcTest, FlagsByKindOptionOneAndAdapter) {
  struct Case {
    DtmKind kind;
    const char *rpc;
    int32_t plain, opt1, mts;
  };
  // Several kinds share one RPC and differ in flags alone, such as the two attaches by 0x2. Option
  // one adds 0x80000 to begin and attach and changes nothing else. The adapter bit adds 0x4000 to
  // commit and rollback, so one-phase commit is 0x20 + 0x4000 = 0x4020, and 0x6000 to prepare; the
  // asynchronous rollback stays at 0x100.
  const Case cases[] = {
      {DtmKind::DTM_BEGIN, "$beginZorDtmXact", 0x10, 0x80010, 0x10},
      {DtmKind::DTM_ATTACH, "$attachZorDtmXact", 0, 0x80000, 0},
      {DtmKind::DTM_ATTACH_NOWAIT, "$attachZorDtmXact", 0x2, 0x80002, 0x2},
      {DtmKind::DTM_DETACH, "$detachZorDtmXact", 0, 0, 0},
      {DtmKind::DTM_DETACH_FAIL, "$detachZorDtmXact", 0x8, 0x8, 0x8},
      {DtmKind::DTM_DETACH_AFTER_CHECK, "$detachZorDtmXact", 0x4, 0x4, 0x4},
      {DtmKind::DTM_STATUS, "$statusZorDtmXact", 0, 0, 0},
      {DtmKind::DTM_FORGET, "$forgetZorDtmXact", 0, 0, 0},
      {DtmKind::DTM_PREPARE, "$prepareZorDtmXact", 0, 0, 0x6000},
      {DtmKind::DTM_COMMIT, "$commitZorDtmXact", 0, 0, 0x4000},
      {DtmKind::DTM_COMMIT_1PC, "$commitZorDtmXact", 0x20, 0x20, 0x4020},
      {DtmKind::DTM_ROLLBACK, "$rollbackZorDtmXact", 0, 0, 0x4000},
      {DtmKind::DTM_ROLLBACK_ASYNC, "$rollbackZorDtmXact", 0x100, 0x100, 0x100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rpc);
    EXPECT_STREQ(dtm_rpc_name(c.kind), c.rpc);
    EXPECT_EQ(dtm_rpc_flags(c.kind, 0, 0), c.plain);
    EXPECT_EQ(dtm_rpc_flags(c.kind, XA_LRM_OPT1, 0), c.opt1);
    EXPECT_EQ(dtm_rpc_flags(c.kind, 0, XA_TMF_MTS_DTM), c.mts);
  }
}

TEST_F(RpcTest, BeginRefusesAnUnknownTmTypeWithoutSending) {
  // These are the accepted types. The branches stay on the server after the detach, so each type
  // needs a gtrid of its own.
  for (int32_t type : {1, 2, 3, 4, 10}) {
    use_adapter(type, false);
    XID x = make_xid(1, "tm-type-" + std::to_string(type), "b");
    EXPECT_EQ(xa__dtm_rpc(conn_, DtmKind::DTM_BEGIN, &x, 1), CS_SUCCEED) << type;
    // Ends the association with the branch, so the next round can begin another on the same
    // connection.
    EXPECT_EQ(xa__dtm_rpc(conn_, DtmKind::DTM_DETACH, &x, 2), CS_SUCCEED) << type;
  }
  use_adapter(XA_TM_NONE, false);
  const int sends = zorcli_hook_calls("ct_send");
  const CS_RETCODE ret = xa__dtm_rpc(conn_, DtmKind::DTM_BEGIN, &xid_, 1);
  EXPECT_EQ(ret, CS_FAIL);
  // The type is checked before anything goes out: the send count stays the same, and CS_FAIL
  // becomes XAER_RMERR under the begin rules.
  EXPECT_EQ(zorcli_hook_calls("ct_send"), sends);
  EXPECT_EQ(dtm_ret_to_xa(DtmChain::BEGIN_RULES, conn_, ret), XAER_RMERR);
  EXPECT_EQ(logged("xa__dtm_rpc", "Error"), std::vector<std::string>{"Invalid TM Type -1"});
}

TEST_F(RpcTest, FailuresBeforeTheResultsKeepThePreviousOutcome) {
  struct Case {
    const char *call;
    int nth;
    CS_RETCODE ret;
    const char *error;  // nullptr: no message
  };
  // A failure of ct_command or ct__param is passed on as it came, here CS_BUSY, while a failed
  // ct_send is turned into CS_FAIL. The parameters are told apart by their order, and just the
  // first one logs an Error.
  const Case cases[] = {
      {"ct_command", 1, CS_BUSY, "ct_command failed"},
      {"ct__param", 1, CS_BUSY, "xa__dtm_rpc: ct_param failed"},
      {"ct__param", 2, CS_BUSY, nullptr},  // @status
      {"ct__param", 3, CS_BUSY, nullptr},  // @flags
      {"ct_send", 1, CS_FAIL, "ct_send failed, return, retstat: -4 ([CS_BUSY])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    // Three different marks. They must survive, because the outcome fields are written from
    // results and this request gets none; a caller must look at the return value first.
    conn_->rpcret = 11;
    conn_->rpcstat = 12;
    conn_->transtat = 13;
    log_->take();
    zorcli_hook_fail(c.call, c.nth, CS_BUSY);
    EXPECT_EQ(xa__dtm_rpc(conn_, DtmKind::DTM_STATUS, &xid_, 0), c.ret);
    zorcli_hook_reset();
    EXPECT_EQ(conn_->rpcret, 11);
    EXPECT_EQ(conn_->rpcstat, 12);
    EXPECT_EQ(conn_->transtat, 13);
    std::vector<std::string> errors;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.category == "Error") errors.push_back(l.text);
    }
    EXPECT_EQ(errors,
              c.error != nullptr ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    // The request may be left half built on xc_cmd, which the next case uses again. Cancelling
    // clears it.
    ct_cancel(nullptr, conn_->xc_cmd, CS_CANCEL_ALL);
  }
}

// The branch name carries the LRM name; both it and the server name are texts of the open
// string, where a -P may sit inside another flag's value. Every trace is on.
TEST_F(RpcTest, NamesAreLoggedMaskedUnderEveryTrace) {
  std::strcpy(lrm_.server_name, "S-Psecret");
  std::strcpy(lrm_.lrm_name, "L-Psecret");
  zortest::ScopedTrace trace(0xFFFFFFFFu);  // "all"
  // A negative status without X ends up in rpcstat, and the commit rules turn -258 into
  // XA_HEURCOM. It also makes the commit log the server name, the second text to be masked.
  script(conn_, {{status_result(-258), cmd_done()}});
  const CS_RETCODE ret = xa__dtm_rpc(conn_, DtmKind::DTM_COMMIT, &xid_, 100);
  EXPECT_EQ(dtm_ret_to_xa(DtmChain::COMMIT_RULES, conn_, ret), XA_HEURCOM);
  std::vector<std::string> masked;
  for (const zortest::LogLine &l : log_->take()) {
    EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
    if (l.text.find("-P********") != std::string::npos) masked.push_back(l.text);
  }
  // Exactly two lines carry a masked name: the request with the branch name, then the discovery
  // with the server name. The ASSERT guards the indexing below.
  ASSERT_EQ(masked.size(), 2u);
  EXPECT_NE(masked[0].find(":L-P******** sent with rpc: $commitZorDtmXact"), std::string::npos)
      << masked[0];
  EXPECT_EQ(masked[1], "Server S-P******** detects heuristic completions");
}

TEST_F(RpcTest, CommitAndRollbackLearnThatTheServerReportsHeuristics) {
  zortest::ScopedTrace trace(XAT_V);
  const std::string line = std::string("Server ") + kServer + " detects heuristic completions";

  // One-phase commit and the asynchronous abort never teach it.
  script(conn_, {{status_result(-258), cmd_done()}, {status_result(-259), cmd_done()}});
  // The two scripted replies are used up in request order. Both statuses report a heuristic
  // outcome, yet the option stays clear after these two kinds.
  EXPECT_EQ(xa__dtm_rpc(conn_, DtmKind::DTM_COMMIT_1PC, &xid_, 100), CS_SUCCEED);
  EXPECT_EQ(xa__dtm_rpc(conn_, DtmKind::DTM_ROLLBACK_ASYNC, &xid_, 101), CS_SUCCEED);
  EXPECT_EQ(lrm_.options & XA_LRM_OPT11, 0u);

  script(conn_, {{status_result(-258), cmd_done()}, {status_result(-258), cmd_done()}});
  CS_RETCODE ret = xa__dtm_rpc(conn_, DtmKind::DTM_COMMIT, &xid_, 100);
  EXPECT_EQ(dtm_ret_to_xa(DtmChain::COMMIT_RULES, conn_, ret), XA_HEURCOM);
  // From here on xa_dtm_check_heur answers XAER_INVAL for this LRM without a query.
  EXPECT_NE(lrm_.options & XA_LRM_OPT11, 0u);
  EXPECT_EQ(logged("xa__dtm_rpc", "Misc trace"), std::vector<std::string>{line});
  // Same status again: the result is still XA_HEURCOM, since the mapping does not depend on the
  // option, but no second line is written.
  ret = xa__dtm_rpc(conn_, DtmKind::DTM_COMMIT, &xid_, 100);
  EXPECT_EQ(dtm_ret_to_xa(DtmChain::COMMIT_RULES, conn_, ret), XA_HEURCOM);
  EXPECT_EQ(logged("xa__dtm_rpc", "Misc trace").size(), 1u);  // learnt once

  // A rollback on another LRM learns it for that LRM, without Verbose trace silently.
  XA_LRMINFO other = lrm_;
  // The copy took over the bit that lrm_ has just learnt. It has to be cleared, or the check on
  // other below would prove nothing.
  other.options = 0;
  XA_CONNECTION *c2 = open_conn(&other);
  ASSERT_NE(c2, nullptr);
  // Overrides the trace set at the top of the test until the end of the scope.
  zortest::ScopedTrace quiet(0);
  script(c2, {{status_result(-260), cmd_done()}});
  ret = xa__dtm_rpc(c2, DtmKind::DTM_ROLLBACK, &xid_, 101);
  EXPECT_EQ(dtm_ret_to_xa(DtmChain::ROLLBACK_RULES, c2, ret), XA_HEURMIX);
  EXPECT_NE(other.options & XA_LRM_OPT11, 0u);
  // The one line is still the one from the first commit: the rollback set the option for its LRM
  // without logging it.
  EXPECT_EQ(logged("xa__dtm_rpc", "Misc trace").size(), 1u);
}

}  // namespace
