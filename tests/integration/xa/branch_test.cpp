// Association and completion of branches through the switch tables: suspend and resume,
// joins, branches still associated, heuristic outcomes and the MTS detach wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conn/branch_xid.h"
#include "conn/ownership.h"
#include "dtm/xid.h"
#include "log/codenames.h"
#include "xa_process.h"
#include "zorcli/testhook.h"
#include "zorxa/zorxa.h"

namespace zortest {
namespace {

using namespace std::chrono_literals;

std::string name_of(const XID &x, const std::string &lrm) {
  char out[XA_XACTNAME_SIZE];
  return xa__dtm_encode_xid(&x, lrm.c_str(), out);
}

bool has_line(const std::vector<LogLine> &lines, const std::string &category,
              const std::string &text) {
  for (const LogLine &l : lines)
    if (l.category == category && l.text == text) return true;
  return false;
}

TEST(Suspend, DetachedThenResumedOnTheSameConnection) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("s1", "a"));
  ASSERT_EQ(p.end(x, TMSUSPEND), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_SUSPDET}));
  EXPECT_FALSE(p.app_insert("s2", "b")) << "a suspended branch is not published";

  EXPECT_EQ(p.start(x, TMNOFLAGS), XAER_DUPID);
  EXPECT_EQ(p.start(x, TMJOIN), XAER_PROTO);
  EXPECT_TRUE(has_line(p.srv().log().lines(), "Note",
                       "Attempt to join transaction suspended in same thread"));
  EXPECT_EQ(p.prepare(x), XAER_PROTO);
  EXPECT_EQ(p.forget(x), XAER_NOTA);

  ASSERT_EQ(p.start(x, TMRESUME), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_ASSOC}));
  ASSERT_TRUE(p.app_insert("s2", "b"));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.commit(x, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("s1"), "a");
  EXPECT_EQ(p.committed("s2"), "b");
  EXPECT_EQ(p.close(), XA_OK);
}

TEST(Suspend, MigrationFreesTheConnection) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_EQ(p.end(x, TMSUSPEND | TMMIGRATE), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  ASSERT_EQ(p.start(x, TMRESUME), XA_OK);
  ASSERT_EQ(p.end(x, TMFAIL), XA_RBROLLBACK);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_TRUE(p.branches().empty());
}

TEST(Suspend, OptionFiveKeepsTheBranchOnItsConnection) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(1, " -O5"), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_EQ(p.end(x, TMSUSPEND), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_SUSPEND}));
  EXPECT_TRUE(p.app_insert("o5", "kept")) << "still published while suspended";
  ASSERT_EQ(p.start(x, TMRESUME), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_ASSOC}));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.commit(x, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("o5"), "kept");
}

// A start under option 5 detaches the first suspended branch it finds; once that one is
// detached, the next new branch is refused.
TEST(Suspend, OptionFiveDetachesASuspendedBranchForAnother) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(1, " -O5"), XA_OK);
  const XID a = make_xid(1);
  const XID b = make_xid(2);
  ASSERT_EQ(p.start(a), XA_OK);
  ASSERT_EQ(p.end(a, TMSUSPEND), XA_OK);
  ASSERT_EQ(p.start(b), XA_OK);
  XA_CONNECTION *detached = p.record_in(XC_SUSPDET);
  ASSERT_NE(detached, nullptr);
  EXPECT_TRUE(xc_xid_equal(detached->xc_xid, a));
  ASSERT_EQ(p.end(b), XA_OK);
  EXPECT_EQ(p.start(make_xid(3)), XAER_PROTO);
  EXPECT_EQ(p.end(a, TMFAIL), XA_OK) << "a detached branch ends without a server request";
  EXPECT_EQ(p.rollback(a), XA_OK);
  EXPECT_EQ(p.commit(b, TMONEPHASE), XA_OK);
}

TEST(Join, TuxJoinsAnEndedBranch) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("j1", "first"));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.start(x, TMJOIN), XA_OK);
  ASSERT_TRUE(p.app_insert("j2", "second"));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.prepare(x), XA_OK);
  ASSERT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("j1"), "first");
  EXPECT_EQ(p.committed("j2"), "second");
}

// Under option 5 a join that the server answers with the branch still suspended is
// suspended again and retried after 2 seconds; this server always answers so, and the join
// gives up after a bounded number of tries, leaving the branch as it found it.
TEST(Join, OptionFiveJoinOfAMigratedBranchGivesUp) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(1, " -O5"), XA_OK);
  SleepRecorder sleeps;
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_EQ(p.end(x, TMSUSPEND | TMMIGRATE), XA_OK);
  // During the first pause another thread gets the serialization mutex (the statement
  // counter takes it) instead of stalling behind the join.
  struct Other {
    std::thread thread;
    std::atomic<bool> done{false};
    bool during_pause = false;
  } other;
  sleeps.on_sleep(
      [](uint32_t, void *arg) {
        auto *o = static_cast<Other *>(arg);
        if (o->thread.joinable()) return;
        o->thread = std::thread([o] {
          ZorXA_GetStatementNr(1);
          o->done = true;
        });
        for (int i = 0; i < 2000 && !o->done; ++i) std::this_thread::sleep_for(1ms);
        o->during_pause = o->done;
      },
      &other);
  EXPECT_EQ(p.start(x, TMJOIN), XAER_PROTO);
  other.thread.join();
  EXPECT_TRUE(other.during_pause);
  const std::vector<uint32_t> waits = sleeps.sleeps();
  ASSERT_FALSE(waits.empty());
  uint32_t held_ms = 0;
  for (uint32_t ms : waits) {
    EXPECT_EQ(ms, 2000u);
    held_ms += ms;
  }
  // The join holds the branch's record across its pauses: a lookup waiting for that branch
  // must not run out its bound first.
  EXPECT_LT(held_ms, XC_HELD_WAIT_MS);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  const XID y = make_xid(2);
  EXPECT_EQ(p.start(y), XA_OK) << "the connection was left free of the branch";
  EXPECT_EQ(p.end(y), XA_OK);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_EQ(p.commit(y, TMONEPHASE), XA_OK);
  EXPECT_TRUE(p.branches().empty());
}

// Under MTS a second start of the same XID with no flags joins the branch.
TEST(Join, MtsTurnsADuplicateStartIntoAJoin) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("m1", "one"));
  ASSERT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("m2", "two"));
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.prepare(x), XA_OK);
  ASSERT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("m2"), "two");
  // A TXS, TXS2 or TUX process sees the duplicate as it is (see AnotherBranch below).
}

// A TXS, TXS2 or TUX thread of control has one branch associated at a time: a start while one
// is associated ends that branch with TMFAIL and is refused when the server still knew it.
TEST(Associated, TuxEndsTheOtherBranchWithFailAndRefusesTheStart) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID a = make_xid(1);
  const XID b = make_xid(2);
  ASSERT_EQ(p.start(a), XA_OK);
  ASSERT_TRUE(p.app_insert("a", "1"));
  EXPECT_EQ(p.start(b), XAER_PROTO);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  ASSERT_EQ(p.branches().size(), 1u) << "b was not begun";
  EXPECT_EQ(p.branches()[0].attached_session, 0u) << "a was ended";
  EXPECT_EQ(p.end(a), XAER_PROTO) << "no record holds a, the server still does";
  EXPECT_EQ(p.rollback(a), XA_OK);
  EXPECT_EQ(p.committed("a"), std::nullopt);
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.start(b), XA_OK) << "nothing associated any more";
  EXPECT_EQ(p.end(b), XA_OK);
  EXPECT_EQ(p.commit(b, TMONEPHASE), XA_OK);
}

// The same XID once more while it is associated: refused (TMNOFLAGS as a duplicate), after the
// branch was ended with TMFAIL, never joined or resumed in place.
TEST(Associated, TuxRefusesAStartOfTheAssociatedBranch) {
  struct Case {
    long flags;
    int rc;
  };
  for (const Case c :
       {Case{TMJOIN, XAER_PROTO}, Case{TMRESUME, XAER_PROTO}, Case{TMNOFLAGS, XAER_DUPID}}) {
    SCOPED_TRACE(c.flags);
    XaProcess p(Tm::kTux);
    ASSERT_TRUE(p.srv().ok()) << p.srv().error();
    ASSERT_EQ(p.open(), XA_OK);
    const XID x = make_xid(1);
    ASSERT_EQ(p.start(x), XA_OK);
    ASSERT_TRUE(p.app_insert("x", "1"));
    EXPECT_EQ(p.start(x, c.flags), c.rc);
    EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
    EXPECT_EQ(p.end(x), XAER_PROTO);
    EXPECT_EQ(p.rollback(x), XA_OK);
    EXPECT_EQ(p.committed("x"), std::nullopt);
  }
}

// An outside TM running two threads on the Tuxedo switch: the second thread's start is refused
// with an Error that names the cause, and the first thread hears about its ended branch.
TEST(Associated, TuxSecondThreadOfControlIsRefusedAndNamed) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  p.srv().log().take();
  int second = 0;
  std::thread other([&] { second = p.start(make_xid(2)); });
  other.join();
  EXPECT_EQ(second, XAER_PROTO);
  int named = 0;
  for (const LogLine &l : p.srv().log().take()) {
    if (l.category == "Error" &&
        l.text.find("a Tuxedo process is one thread of control") != std::string::npos) {
      ++named;
    }
  }
  EXPECT_EQ(named, 1);
  EXPECT_EQ(p.end(x), XAER_PROTO);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_TRUE(p.branches().empty()) << "no branch left behind";
}

TEST(Associated, RollbackEndsTheBranchFirst) {
  XaProcess p(Tm::kTxs);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("rb", "gone"));
  EXPECT_EQ(p.prepare(x), XAER_PROTO);
  EXPECT_EQ(p.commit(x), XAER_PROTO);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  EXPECT_TRUE(p.branches().empty());
  EXPECT_EQ(p.committed("rb"), std::nullopt);
  EXPECT_EQ(p.end(x, TMFAIL), XAER_NOTA) << "nobody knows the branch any more";
}

TEST(Associated, MtsWaitsForTheServerToLetGo) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  SleepRecorder sleeps;
  const XID a = make_xid(1);
  ASSERT_EQ(p.start(a), XA_OK);
  EXPECT_EQ(p.start(make_xid(2)), XAER_RMFAIL);
  EXPECT_EQ(sleeps.sleeps(),
            (std::vector<uint32_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000}));
  EXPECT_TRUE(p.states().empty()) << "XAER_RMFAIL closed the rmid";
  // Closing ended A with TMSUCCESS: the server keeps it detached for the TM to complete.
  const std::vector<qvs::BranchInfo> left = p.branches();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].state, qvs::BranchState::kDetached);
}

struct EndDuringWait {
  XaProcess *p;
  XID a;
  int calls = 0;
  int end_rc = -100;
};

TEST(Associated, MtsStartGoesOnOnceTheOtherBranchEnds) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  SleepRecorder sleeps;
  EndDuringWait w{&p, make_xid(1)};
  ASSERT_EQ(p.start(w.a), XA_OK);
  // The other TM thread's end comes in while this start waits without the mutex.
  sleeps.on_sleep(
      [](uint32_t, void *arg) {
        auto *w = static_cast<EndDuringWait *>(arg);
        if (++w->calls == 2) w->end_rc = w->p->end(w->a);
      },
      &w);
  const XID b = make_xid(2);
  EXPECT_EQ(p.start(b), XA_OK);
  EXPECT_EQ(w.end_rc, XA_OK);
  EXPECT_EQ(sleeps.sleeps(), (std::vector<uint32_t>{2000, 4000}));
  EXPECT_EQ(p.end(b), XA_OK);
  EXPECT_EQ(p.commit(w.a, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.commit(b, TMONEPHASE), XA_OK);
}

// TXSeries keys connection lists by thread: another thread reaches the branch only through
// the server.
TEST(Threads, TxsBranchOfAnotherThread) {
  XaProcess p(Tm::kTxs);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("t", "1"));
  int open_rc = -100, end_rc = -100, commit_rc = -100;
  std::thread other([&] {
    open_rc = p.open();
    end_rc = p.end(x);
    commit_rc = p.commit(x, TMNOWAIT);
  });
  other.join();
  EXPECT_EQ(open_rc, XA_OK);
  EXPECT_EQ(end_rc, XAER_PROTO) << "the server knows it, no connection of this thread has it";
  EXPECT_EQ(commit_rc, XA_RETRY) << "still attached on the first thread's connection";
  EXPECT_EQ(p.committed("t"), std::nullopt);
  ASSERT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("t"), "1");
}

struct HeuristicCase {
  qvs::Heuristic how;
  int commit_rc;
};

TEST(Heuristic, CompletedByHandThenForgotten) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const std::vector<HeuristicCase> cases = {
      {qvs::Heuristic::kCommit, XA_HEURCOM},
      {qvs::Heuristic::kRollback, XA_HEURRB},
      {qvs::Heuristic::kMixed, XA_HEURMIX},
      {qvs::Heuristic::kHazard, XA_HEURHAZ},
  };
  int n = 0;
  for (const HeuristicCase &c : cases) {
    const XID x = make_xid(++n);
    SCOPED_TRACE(n);
    ASSERT_EQ(p.start(x), XA_OK);
    ASSERT_TRUE(p.app_insert("h" + std::to_string(n), "v"));
    ASSERT_EQ(p.end(x), XA_OK);
    ASSERT_EQ(p.prepare(x), XA_OK);
    ASSERT_EQ(p.srv().engine()->heuristic_complete(name_of(x, p.srv().lrm()), c.how), 0);
    EXPECT_EQ(p.commit(x), c.commit_rc);
    EXPECT_EQ(p.forget(x), XA_OK);
    EXPECT_EQ(p.forget(x), XAER_NOTA);
  }
  EXPECT_TRUE(p.branches().empty());
}

// A start whose publication fails hands the record back to the pool: the branch begun on it
// must not stay attached there, or the next start on the rmid finds it in the way.
TEST(Publication, AStartThatCannotPublishLeavesNoBranchAttached) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  zorcli_hook_fail("cs__objects", 1, CS_FAIL);  // the publication is the start's only store call
  EXPECT_EQ(p.start(x), XAER_RMERR);
  zorcli_hook_reset();
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_UNUSED}));
  for (const qvs::BranchInfo &b : p.branches()) {
    EXPECT_EQ(b.attached_session, 0u) << b.name;
  }

  const XID y = make_xid(2);
  ASSERT_EQ(p.start(y), XA_OK);
  ASSERT_TRUE(p.app_insert("p1", "y"));
  ASSERT_EQ(p.end(y), XA_OK);
  ASSERT_EQ(p.commit(y, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.committed("p1"), "y");
  EXPECT_EQ(p.rollback(x), XA_OK) << "the TM rolls back the branch whose start failed";
  EXPECT_TRUE(p.branches().empty());
}

TEST(Trace, VerbsFormatNothingWithTracesOff) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  const uint64_t before = xalog_test_format_count();
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_EQ(p.end(x), XA_OK);
  ASSERT_EQ(p.commit(x, TMONEPHASE), XA_OK);
  EXPECT_EQ(xalog_test_format_count(), before);

  ScopedTrace trace(XAT_XA);
  p.srv().log().take();
  ASSERT_EQ(p.start(make_xid(2)), XA_OK);
  std::vector<std::string> texts;
  for (const LogLine &l : p.srv().log().take())
    if (l.function == "xa_start") texts.push_back(l.text);
  const XID y = make_xid(2);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Enter");
  EXPECT_EQ(texts[1], std::string("rmid: 1, flags:[] XID:") + xacmn_log_dump_xid(&y));
  EXPECT_EQ(texts[2], xacmn_log_xareturn(XA_OK));
}

}  // namespace
}  // namespace zortest
