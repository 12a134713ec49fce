// Branch operations against the embedded server, and scripted answers for the rare paths.
#include "dtm/branch.h"

#include <gtest/gtest.h>

#include <string>

#include "dtm/rpc.h"
#include "unit/dtm/dtm_fixture.h"
#include "zorcli/testhook.h"

namespace {

// TMASYNC is bit 31: a negative long where long has 32 bits (LLP64).
constexpr long kAsync = static_cast<long>(TMASYNC);

using dtmtest::DtmTest;
using dtmtest::Items;
using dtmtest::make_xid;
using dtmtest::Serial;
using dtmtest::SleepCounter;
using qvs::cmd_done;
using qvs::status_result;

// One scripted reply: a return status and the command end that closes it. A test hands script() a
// list of these, one for each expected send.
Items status(int32_t s) {
  return {status_result(s), cmd_done()};
}

// Runs the branch calls on conn_ against the embedded server, whose answers a test can replace
// with script(). The helpers bring a branch to the ended or prepared state and look at the outcome
// from outside, through the engine's list or a separate session.
class BranchTest : public DtmTest {
 protected:
  XID xid_ = make_xid(0x5A, "global-1", "branch-1");

  // The count runs on through the test and includes the sends of read() and the other helpers, so
  // take a difference around the call under test.
  int sends() const { return zorcli_hook_calls("ct_send"); }

  // A branch begun on c with one write, ended with TMSUCCESS.
  void ended_branch(XA_CONNECTION *c, const XID &x, const std::string &key) {
    // A failed assertion leaves only this helper; the test that called it goes on.
    ASSERT_EQ(xa__dtm_start(c, &x, TMNOFLAGS), XA_OK);
    // The write matters: a branch without one answers prepare with XA_RDONLY and never becomes
    // prepared.
    ASSERT_TRUE(exec(c, "insert " + key + " v"));
    ASSERT_EQ(xa__dtm_end(c, &x, TMSUCCESS), XA_OK);
  }
  void prepared_branch(XA_CONNECTION *c, const XID &x, const std::string &key) {
    ended_branch(c, x, key);
    ASSERT_EQ(xa__dtm_prepare(c, &x, TMNOFLAGS), XA_OK);
  }
  // Gives null when the server lists no such branch. The pointer leads into branches_, which the
  // next call replaces, so do not keep it across calls.
  const qvs::BranchInfo *branch(const XID &x) {
    branches_ = engine_->branches();
    for (const qvs::BranchInfo &b : branches_) {
      if (b.name == dtmtest::xactname(x, kLrm)) return &b;
    }
    return nullptr;
  }
  // The value of a key as a session without a branch reads it; "" when missing.
  std::string read(const std::string &key) {
    // A new session each time, so the value is what other sessions see and not the unfinished work
    // of a branch on conn_.
    XA_CONNECTION *c = open_conn();
    std::string out;
    if (c == nullptr ||
        ct_command(c->xc_cmd, CS_LANG_CMD, ("select " + key).c_str(), CS_NULLTERM, CS_UNUSED) !=
            CS_SUCCEED ||
        ct_send(c->xc_cmd) != CS_SUCCEED) {
      // Differs from the empty string, so a read that could not run does not pass for a missing
      // key.
      return "!";
    }
    CS_INT type = 0;
    // Runs until ct_results stops succeeding, so that the results after the row are consumed too.
    // If no row is fetched, out stays empty.
    while (ct_results(c->xc_cmd, &type) == CS_SUCCEED) {
      if (type != CS_ROW_RESULT) continue;
      char value[256] = {};
      CS_DATAFMT fmt = {};
      ct__describe(c->xc_cmd, 2, &fmt);
      // The described format is overridden to get a terminated string; the 256 bytes leave room
      // for 255 characters.
      fmt.datatype = CS_CHAR_TYPE;
      fmt.format = CS_FMT_NULLTERM;
      fmt.maxlength = sizeof value;
      fmt.count = 1;
      ct__bind(c->xc_cmd, 2, &fmt, value, nullptr, nullptr);
      CS_INT rows = 0;
      if (ct_fetch(c->xc_cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows) == CS_SUCCEED) out = value;
    }
    return out;
  }

  std::vector<qvs::BranchInfo> branches_;
};

TEST_F(BranchTest, TwoPhaseAndOnePhaseCommitOnTheServer) {
  for (bool mts : {false, true}) {
    SCOPED_TRACE(mts ? "MTS" : "TUX");
    use_adapter(mts ? XA_TM_MTS : XA_TM_TUX, mts);
    // Keeps names and keys of the two passes apart, such as k2t and k2m, since both passes work on
    // the same server.
    const std::string k = mts ? "m" : "t";
    XID two = make_xid(1, "two-" + k, "b");
    prepared_branch(conn_, two, "k2" + k);
    ASSERT_NE(branch(two), nullptr);
    EXPECT_EQ(branch(two)->state, qvs::BranchState::kPrepared);
    EXPECT_EQ(xa__dtm_commit(conn_, &two, TMNOFLAGS), XA_OK);
    EXPECT_EQ(read("k2" + k), "v");
    // A completed commit leaves nothing to ask about: the server no longer knows the branch.
    EXPECT_EQ(xa__dtm_status(conn_, &two, TMNOFLAGS), XAER_NOTA);

    XID one = make_xid(1, "one-" + k, "b");
    ended_branch(conn_, one, "k1" + k);
    // Taken after the branch has ended, so the difference covers the commit alone: one send under
    // MTS, otherwise attach, detach and commit, which makes three.
    const int before = sends();
    EXPECT_EQ(xa__dtm_commit(conn_, &one, TMONEPHASE | TMNOWAIT), XA_OK);
    // Without MTS the busy check (attach and detach) comes first.
    EXPECT_EQ(sends() - before, mts ? 1 : 3);
    EXPECT_EQ(read("k1" + k), "v");

    // A branch that did no work: prepare says read-only, one-phase commit just succeeds.
    XID ro = make_xid(1, "ro-" + k, "b");
    ASSERT_EQ(xa__dtm_start(conn_, &ro, TMNOFLAGS | TMASYNC), XA_OK);
    ASSERT_EQ(xa__dtm_end(conn_, &ro, TMSUCCESS), XA_OK);
    // Read-only finishes the branch at prepare: no commit follows, and the engine's list is still
    // empty at the end of the pass.
    EXPECT_EQ(xa__dtm_prepare(conn_, &ro, TMNOFLAGS), XA_RDONLY);
    XID ro1 = make_xid(1, "ro1-" + k, "b");
    ASSERT_EQ(xa__dtm_start(conn_, &ro1, TMNOWAIT), XA_OK);
    ASSERT_EQ(xa__dtm_end(conn_, &ro1, TMSUCCESS), XA_OK);
    EXPECT_EQ(xa__dtm_commit(conn_, &ro1, TMONEPHASE), XA_OK);
    EXPECT_TRUE(engine_->branches().empty());
  }
  // The depth is back at 1 and was never above it, so the calls neither nest the serialization nor
  // leave it released.
  EXPECT_EQ(Serial::depth, 1);
  EXPECT_EQ(Serial::max_depth, 1);
}

TEST_F(BranchTest, SuspendResumeAndMigrateWithAndWithoutOptionOne) {
  for (bool opt1 : {false, true}) {
    SCOPED_TRACE(opt1 ? "option 1" : "plain");
    // Both passes expect the same results except at the TMFAIL end, which answers XA_OK with
    // option 1 and XA_RBROLLBACK without it.
    lrm_.options = opt1 ? XA_LRM_OPT1 : 0;
    XA_CONNECTION *other = open_conn();
    ASSERT_NE(other, nullptr);
    XID x = make_xid(2, opt1 ? "mig-1" : "mig-0", "b");
    EXPECT_EQ(xa__dtm_start(conn_, &x, TMNOFLAGS), XA_OK);
    EXPECT_EQ(xa__dtm_end(conn_, &x, TMSUSPEND), XA_OK);
    EXPECT_EQ(xa__dtm_start(conn_, &x, TMRESUME), XA_OK);
    EXPECT_EQ(xa__dtm_end(conn_, &x, TMSUSPEND | TMMIGRATE), XA_OK);
    // The suspend with TMMIGRATE is what lets another connection resume the branch here; the plain
    // suspend before it was resumed on conn_ itself.
    EXPECT_EQ(xa__dtm_start(other, &x, TMRESUME | TMNOWAIT), XA_OK);
    EXPECT_EQ(xa__dtm_end(other, &x, TMSUCCESS), XA_OK);
    EXPECT_EQ(xa__dtm_start(conn_, &x, TMJOIN), XA_OK);
    EXPECT_EQ(xa__dtm_end(conn_, &x, TMFAIL), opt1 ? XA_OK : XA_RBROLLBACK);
    EXPECT_EQ(xa__dtm_rollback(conn_, &x, TMNOFLAGS), XA_OK);
    // Ending a branch this session does not hold is a protocol rollback.
    EXPECT_EQ(xa__dtm_end(conn_, &x, TMSUCCESS), XA_RBPROTO);
  }
}

TEST_F(BranchTest, FlagsAnOperationDoesNotAccept) {
  struct Case {
    const char *op;
    long flags;
  };
  // The refused sets combine flags that exclude each other, carry a flag of another verb, or lack
  // a required one: end does not accept TMNOFLAGS, and TMMIGRATE does not stand alone.
  const Case cases[] = {
      {"start", TMJOIN | TMRESUME},
      {"start", TMJOIN | TMRESUME | kAsync},
      {"start", TMSUCCESS},
      {"end", TMSUSPEND | TMSUCCESS},
      {"end", TMNOFLAGS},
      {"end", TMMIGRATE},
      {"commit", TMONEPHASE | TMJOIN},
      {"commit", TMFAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.flags));
    log_->take();
    const int before = sends();
    const std::string op = c.op;
    const int xa = op == "start" ? xa__dtm_start(conn_, &xid_, c.flags)
                   : op == "end" ? xa__dtm_end(conn_, &xid_, c.flags)
                                 : xa__dtm_commit(conn_, &xid_, c.flags);
    EXPECT_EQ(xa, XAER_INVAL);
    // Nothing was sent: the flags are refused before the server is asked.
    EXPECT_EQ(sends(), before);
    std::vector<std::string> errors;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.category == "Error") errors.push_back(l.function + ": " + l.text);
    }
    // The message shows the flags as a signed 32-bit number whatever the size of long. TMJOIN |
    // TMRESUME | TMASYNC is 0x88200000, printed as -2011168768; a 64-bit long could give
    // 2283798528 instead.
    const int32_t shown = static_cast<int32_t>(static_cast<uint32_t>(c.flags));
    EXPECT_EQ(errors, std::vector<std::string>{"xa__dtm_" + op + ": Invalid flags " +
                                               std::to_string(shown)});
  }
}

TEST_F(BranchTest, JoiningABusyBranch) {
  XA_CONNECTION *holder = open_conn();
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(xa__dtm_start(holder, &xid_, TMNOFLAGS), XA_OK);
  ASSERT_EQ(xa__dtm_end(holder, &xid_, TMSUSPEND), XA_OK);
  // After the resume the holder is attached again, which is what makes the branch busy for conn_.
  ASSERT_EQ(xa__dtm_start(holder, &xid_, TMRESUME), XA_OK);

  // XA_RETRY is an ordinary answer to TMNOWAIT, so no error is logged. The same state without the
  // flag gives XAER_RMERR and an error line.
  EXPECT_EQ(xa__dtm_start(conn_, &xid_, TMJOIN | TMNOWAIT), XA_RETRY);
  EXPECT_EQ(xa__dtm_start(conn_, &xid_, TMRESUME | TMNOWAIT), XA_RETRY);
  EXPECT_TRUE(logged("Error").empty());
  // Without TMNOWAIT the server waits itself (up to its attach time-out) and then says busy.
  EXPECT_EQ(xa__dtm_start(conn_, &xid_, TMJOIN), XAER_RMERR);
  EXPECT_EQ(logged("xa__dtm_start", "Error"),
            std::vector<std::string>{"Unexpected DTM BUSY indication"});
  // Beginning it again is a duplicate.
  EXPECT_EQ(xa__dtm_start(conn_, &xid_, TMNOFLAGS), XAER_DUPID);
}

TEST_F(BranchTest, EndReadsTheStateTheServerReports) {
  struct Case {
    long flags;
    Items reply;
    int want;
  };
  // The flags decide what a status means: 3 is XA_OK for TMSUCCESS, XA_RBROLLBACK for TMFAIL and
  // XAER_PROTO for TMSUSPEND, which wants 1. A state that does not fit the flags is a protocol
  // error, while the negative status -6 becomes XAER_RMERR.
  const Case cases[] = {
      {TMSUCCESS, status(3), XA_OK},
      {TMFAIL, status(3), XA_RBROLLBACK},
      {TMSUCCESS, status(2), XAER_PROTO},
      {TMSUSPEND, status(1), XA_OK},
      {TMSUSPEND | TMMIGRATE | kAsync, status(1), XA_OK},
      {TMSUSPEND, status(3), XAER_PROTO},
      {TMSUCCESS, status(-6), XAER_RMERR},
  };
  for (const Case &c : cases) {
    script(conn_, {c.reply});
    EXPECT_EQ(xa__dtm_end(conn_, &xid_, c.flags), c.want) << c.flags;
  }
}

TEST_F(BranchTest, OptionSixCleansTheConnectionBeforeEveryEndButMigration) {
  struct Case {
    long flags;
    bool cleans;
    int want;
  };
  const Case cases[] = {
      {TMSUCCESS, true, XA_OK},
      {TMFAIL, true, XA_RBROLLBACK},
      {TMSUSPEND, true, XA_OK},
      {TMSUSPEND | TMMIGRATE, false, XAER_RMERR},  // the leftover still blocks the detach
      {TMSUSPEND | TMMIGRATE | kAsync, false, XAER_RMERR},
  };
  lrm_.options = XA_LRM_OPT6;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // Each case gets its own connection, because the migration cases fail and would carry their
    // branch into the next one.
    XA_CONNECTION *conn = open_conn();
    ASSERT_NE(conn, nullptr);
    XID x = make_xid(6, "opt6-" + std::to_string(c.flags), "b");
    ASSERT_EQ(xa__dtm_start(conn, &x, TMNOFLAGS), XA_OK);
    // The application left a result unread on a command of its own.
    CS_COMMAND *app = nullptr;
    // The leftover sits on a command other than xc_cmd, so cancelling xc_cmd alone would not
    // remove it.
    ASSERT_EQ(ct_cmd_alloc(conn->xc_conn, &app), CS_SUCCEED);
    ASSERT_EQ(ct_command(app, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
    ASSERT_EQ(ct_send(app), CS_SUCCEED);
    CS_INT type = 0;
    // Stops at the first result without fetching it, which leaves the result pending on the
    // connection.
    ASSERT_EQ(ct_results(app, &type), CS_SUCCEED);
    const int cancels = zorcli_hook_calls("ct_cancel");
    EXPECT_EQ(xa__dtm_end(conn, &x, c.flags), c.want);
    EXPECT_EQ(zorcli_hook_calls("ct_cancel") - cancels, c.cleans ? 1 : 0);
    // The leftover is gone exactly when the connection was cleaned.
    EXPECT_EQ(ct_results(app, &type) == CS_SUCCEED, !c.cleans);
    // Cancelled first because ct_cmd_drop refuses a command that still has results pending, as in
    // the cases that were not cleaned.
    ct_cancel(nullptr, app, CS_CANCEL_ALL);
    ct_cmd_drop(app);
  }
}

TEST_F(BranchTest, CleaningReportsACancelThatFailed) {
  zortest::ScopedTrace trace(XAT_V | XAT_XC);
  // The hook makes one ct_cancel return CS_FAIL. The function hands that code back to its caller
  // and reports it in two trace categories, which is why two trace bits are on.
  zorcli_hook_fail("ct_cancel", 1, CS_FAIL);
  EXPECT_EQ(xa__dtm_cleanconn(conn_), CS_FAIL);
  EXPECT_EQ(logged("xa__dtm_cleanconn", "Misc trace"),
            std::vector<std::string>{
                "Unable to cancel connection content, error return, retstat: 0 ([CS_FAIL])"});
  EXPECT_EQ(logged("xa__dtm_cleanconn", "Connection trace"),
            (std::vector<std::string>{"Enter", "return, retstat: 0 ([CS_FAIL])"}));
}

TEST_F(BranchTest, TheBusyCheckRefusesABranchAttachedElsewhere) {
  XA_CONNECTION *holder = open_conn();
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(xa__dtm_start(holder, &xid_, TMNOFLAGS), XA_OK);
  // Prepare in the first pass, one-phase commit in the second. Both run the check, and its refusal
  // ends them before the detach and the operation itself.
  for (int pass = 0; pass < 2; ++pass) {
    const int before = sends();
    EXPECT_EQ(pass == 0 ? xa__dtm_prepare(conn_, &xid_, TMNOFLAGS)
                        : xa__dtm_commit(conn_, &xid_, TMONEPHASE),
              XAER_PROTO);
    EXPECT_EQ(sends() - before, 1);  // the check attach alone
    ASSERT_NE(branch(xid_), nullptr);
    // The refused check has not moved the attachment; the holder still has the branch.
    EXPECT_EQ(branch(xid_)->attached_session, session_of(holder));
  }
  // Any other failed check is returned as it is.
  script(conn_, {status(-6)});
  EXPECT_EQ(xa__dtm_prepare(conn_, &xid_, TMNOFLAGS), XAER_RMERR);
}

TEST_F(BranchTest, ABranchBeingCompletedIsPolledUntilItIsGone) {
  struct Case {
    const char *op;
    std::vector<Items> replies;
    int want;
    int sleeps;
  };
  // In the first rollback the check gets 7 and lets it go on, the rollback gets -9 and sleeps, a
  // poll gets 7 and sleeps again, and the next poll gets -2: two sleeps, four sends, XAER_NOTA.
  // Prepare spends its first two replies on the attach and detach of the check. A commit without
  // TMONEPHASE has no check, so its first reply already answers the commit.
  const Case cases[] = {
      {"commit", {status(-9), status(7), status(7), status(-2)}, XAER_NOTA, 3},
      {"commit", {status(-9), status(-258)}, XA_HEURCOM, 1},
      {"commit", {status(-9), status(-5)}, XAER_INVAL, 1},
      {"rollback", {status(7), status(-9), status(7), status(-2)}, XAER_NOTA, 2},
      {"rollback", {status(-9), status(-2)}, XAER_NOTA, 1},  // busy at the check already
      {"prepare", {status(2), status(1), status(-9), status(-2)}, XAER_NOTA, 1},
      {"prepare", {status(2), status(1), status(-9), status(-259)}, XA_HEURRB, 1},
  };
  lrm_.options = XA_LRM_OPT11;  // the polls' results stand: no heuristic query
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.replies.size()));
    SleepCounter sleeps;
    script(conn_, c.replies);
    const std::string op = c.op;
    const int before = sends();
    const int xa = op == "commit"     ? xa__dtm_commit(conn_, &xid_, TMNOFLAGS)
                   : op == "rollback" ? xa__dtm_rollback(conn_, &xid_, TMNOFLAGS)
                                      : xa__dtm_prepare(conn_, &xid_, TMNOFLAGS);
    EXPECT_EQ(xa, c.want);
    EXPECT_EQ(sleeps.count(), c.sleeps);
    // One second of waiting goes before every poll.
    EXPECT_EQ(sleeps.total_ms(), 1000u * static_cast<uint32_t>(c.sleeps));
    // Each reply answers one send, so a poll too many or too few shows here.
    EXPECT_EQ(sends() - before, static_cast<int>(c.replies.size()));
    // However long the polling took, the serialization must be held again as it was before the
    // call.
    EXPECT_EQ(Serial::depth, 1);
  }
}

TEST_F(BranchTest, NotFoundAsksTheTransactionTable) {
  XA_CONNECTION *admin = open_conn();
  ASSERT_NE(admin, nullptr);
  engine_->set_old_heuristic_mode(true);  // the RPCs answer -2 for heuristic branches

  XID com = make_xid(3, "heur-commit", "b");
  prepared_branch(conn_, com, "hc");
  // The branch is completed behind the connection's back, so the commit meets -2 and takes
  // XA_HEURCOM from the table.
  ASSERT_EQ(engine_->heuristic_complete(dtmtest::xactname(com, kLrm), qvs::Heuristic::kCommit), 0);
  EXPECT_EQ(xa__dtm_commit(conn_, &com, TMNOFLAGS), XA_HEURCOM);
  // Prepare's busy check already says "not found" and returns it; under MTS there is no
  // check, so the prepare itself does and the table is asked.
  EXPECT_EQ(xa__dtm_prepare(conn_, &com, TMNOFLAGS), XAER_NOTA);
  use_adapter(XA_TM_MTS, true);
  EXPECT_EQ(xa__dtm_prepare(conn_, &com, TMNOFLAGS), XA_HEURCOM);
  use_adapter(XA_TM_TUX, false);
  EXPECT_EQ(logged("xa__dtm_prepare", "Message"),
            std::vector<std::string>{"xa__dtm_prepare: Heuristic completion ocurred"});

  XID rb = make_xid(3, "heur-rollback", "b");
  prepared_branch(conn_, rb, "hr");
  ASSERT_EQ(engine_->heuristic_complete(dtmtest::xactname(rb, kLrm), qvs::Heuristic::kRollback), 0);
  // Unlike prepare, rollback goes on when its check finds no branch, so it gets as far as the
  // table without MTS too.
  EXPECT_EQ(xa__dtm_rollback(conn_, &rb, TMNOFLAGS), XA_HEURRB);
  // The rollback after a broken connection does not ask.
  const int before = sends();
  EXPECT_EQ(xa__dtm_rollback(conn_, &rb, TMFAIL), XAER_NOTA);
  EXPECT_EQ(sends() - before, 2);  // check attach and rollback, no query

  // A branch the table holds in another state contradicts "not found".
  XID prep = make_xid(3, "prepared", "b");
  prepared_branch(conn_, prep, "hp");
  for (const char *op : {"commit", "rollback", "prepare"}) {
    SCOPED_TRACE(op);
    const std::string o = op;
    log_->take();
    // The comma puts the script in place before the call. Its length is the number of sends a verb
    // makes before the query: one for commit, two for rollback with its check, three for prepare
    // with attach and detach. The query itself reaches the embedded server, which still holds prep
    // as prepared.
    const int xa =
        o == "commit" ? (script(conn_, {status(-2)}), xa__dtm_commit(conn_, &prep, TMNOFLAGS))
        : o == "rollback"
            ? (script(conn_, {status(2), status(-2)}), xa__dtm_rollback(conn_, &prep, TMNOFLAGS))
            : (script(conn_, {status(2), status(1), status(-2)}),
               xa__dtm_prepare(conn_, &prep, TMNOFLAGS));
    EXPECT_EQ(xa, XAER_RMERR);
    std::vector<std::string> errors;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.category == "Error") errors.push_back(l.text);
    }
    // Rollback alone logs this text with its own name in front and a newline behind.
    const std::string conflict =
        "internal state conflict XAER_PROTO vs. XAER_NOTA. Returning XAER_RMERR";
    EXPECT_EQ(errors, std::vector<std::string>{
                          o == "rollback" ? "xa__dtm_rollback: " + conflict + "\n" : conflict});
  }

  // Unknown to the table too, or no query at all (option 11): not found.
  XID none = make_xid(3, "nowhere", "b");
  EXPECT_EQ(xa__dtm_commit(conn_, &none, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(xa__dtm_prepare(conn_, &none, TMNOFLAGS), XAER_NOTA);
  lrm_.options |= XA_LRM_OPT11;
  const int s = sends();
  // This branch answered XA_HEURCOM earlier; with the query switched off, the bare "not found"
  // stands.
  EXPECT_EQ(xa__dtm_commit(conn_, &com, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(xa__dtm_rollback(conn_, &rb, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(xa__dtm_prepare(conn_, &rb, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(sends() - s, 1 + 2 + 1);  // no queries; prepare stops at its check
}

TEST_F(BranchTest, RollbackOfABranchAttachedElsewhereAbortsAsynchronously) {
  for (bool mts : {false, true}) {
    SCOPED_TRACE(mts ? "MTS" : "TUX");
    use_adapter(mts ? XA_TM_MTS : XA_TM_TUX, mts);
    XA_CONNECTION *holder = open_conn();
    ASSERT_NE(holder, nullptr);
    XID x = make_xid(4, mts ? "async-m" : "async-t", "b");
    ASSERT_EQ(xa__dtm_start(holder, &x, TMNOFLAGS), XA_OK);
    // The write gives the abort something to undo; read() looks for it at the end of the pass.
    ASSERT_TRUE(exec(holder, std::string("insert ") + (mts ? "am" : "at") + " v"));
    // Drops the lines logged so far, so that the messages collected below come from the rollback
    // alone.
    log_->take();
    const int before = sends();
    EXPECT_EQ(xa__dtm_rollback(conn_, &x, TMNOFLAGS), XA_OK);
    // Check attach (or, under MTS, the MTS rollback) then the asynchronous abort.
    EXPECT_EQ(sends() - before, 2);
    std::vector<std::string> messages;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.category == "Message") messages.push_back(l.function + ": " + l.text);
    }
    EXPECT_EQ(messages, std::vector<std::string>{"xa__dtm_rollback: Performing asyncronous abort"});
    ASSERT_NE(branch(x), nullptr);
    // The abort has only begun: the branch stays listed while the holder is attached, and goes
    // away once the holder ends it.
    EXPECT_EQ(branch(x)->state, qvs::BranchState::kAborting);
    EXPECT_FALSE(exec(holder, "insert more v"));  // its further commands fail
    xa__dtm_end(holder, &x, TMSUCCESS);
    EXPECT_EQ(branch(x), nullptr);
    EXPECT_EQ(read(mts ? "am" : "at"), "");
  }
  // An abort that is refused the same way again is a failure.
  use_adapter(XA_TM_TUX, false);
  // The first reply, -4 with @xactstatus 1, answers the check attach and leads to the abort; -128
  // is the answer to that abort.
  script(conn_,
         {{qvs::param_result("@xactstatus", 1), status_result(-4), cmd_done()}, status(-128)});
  EXPECT_EQ(xa__dtm_rollback(conn_, &xid_, TMNOFLAGS), XAER_RMERR);
}

TEST_F(BranchTest, RollbackUndoesTheWork) {
  // Rollback is tried from both states, ended here and prepared below.
  ended_branch(conn_, xid_, "gone");
  EXPECT_EQ(xa__dtm_rollback(conn_, &xid_, TMNOFLAGS), XA_OK);
  EXPECT_EQ(read("gone"), "");
  XID p = make_xid(5, "prep", "b");
  prepared_branch(conn_, p, "gone2");
  EXPECT_EQ(xa__dtm_rollback(conn_, &p, TMNOFLAGS), XA_OK);
  EXPECT_TRUE(engine_->branches().empty());
}

TEST_F(BranchTest, ForgetOnlyWhatWasCompletedByHand) {
  XID heur = make_xid(7, "forget-h", "b");
  prepared_branch(conn_, heur, "fh");
  // A mixed completion gives one branch two outcomes: the first forget is turned down by the
  // query, and the later one under option 11 succeeds.
  ASSERT_EQ(engine_->heuristic_complete(dtmtest::xactname(heur, kLrm), qvs::Heuristic::kMixed), 0);
  XID prep = make_xid(7, "forget-p", "b");
  prepared_branch(conn_, prep, "fp");
  // 65551 (mixed) is no state the query maps: like any other state, nothing to forget.
  EXPECT_EQ(xa__dtm_forget(conn_, &heur, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(xa__dtm_forget(conn_, &prep, TMNOFLAGS), XAER_NOTA);

  // A completion by commit is a state the query does map, so the forget goes through and the
  // branch leaves the server's list.
  XID com = make_xid(7, "forget-c", "b");
  prepared_branch(conn_, com, "fc");
  ASSERT_EQ(engine_->heuristic_complete(dtmtest::xactname(com, kLrm), qvs::Heuristic::kCommit), 0);
  EXPECT_EQ(xa__dtm_forget(conn_, &com, TMNOFLAGS), XA_OK);
  EXPECT_EQ(branch(com), nullptr);

  XID none = make_xid(7, "forget-n", "b");
  int before = sends();
  EXPECT_EQ(xa__dtm_forget(conn_, &none, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(sends() - before, 1);  // the query; no forget RPC

  // Without the query every forget goes to the server, which knows what it may forget.
  lrm_.options |= XA_LRM_OPT11;
  // Nothing about this branch has changed since its first forget; only the query in front of the
  // server is gone.
  EXPECT_EQ(xa__dtm_forget(conn_, &heur, TMNOFLAGS), XA_OK);
  EXPECT_EQ(branch(heur), nullptr);
  EXPECT_EQ(xa__dtm_forget(conn_, &prep, TMNOFLAGS), XAER_NOTA);  // -128: not heuristic
  EXPECT_NE(branch(prep), nullptr);
}

TEST_F(BranchTest, OperationsTraceEntryAndResult) {
  zortest::ScopedTrace trace(XAT_OS);
  // No branch was started under xid_, so the plain "not found" result is enough to show both
  // lines; the -4 in the text is the value of XAER_NOTA.
  EXPECT_EQ(xa__dtm_status(conn_, &xid_, TMNOFLAGS), XAER_NOTA);
  EXPECT_EQ(logged("xa__dtm_status", "QVS I/F trace"),
            (std::vector<std::string>{"Enter", " retstat: -4 ([XAER_NOTA])"}));
}

}  // namespace
