// Several TM threads on one rmid (MTS and Tuxedo share one connection list per rmid): a verb
// gives up the serialization mutex while it waits for the server, and what other threads do
// meanwhile must never free, reuse or close the record it runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conn/lookup.h"
#include "dtm/xid.h"
#include "platform/os/os.h"
#include "support/serial_window.h"
#include "tm/thread_fns.h"
#include "xa_process.h"
#include "zorcli/testhook.h"

namespace zortest {
namespace {

CS_THREAD *thread_fns_of(Tm tm) {
  return tm == Tm::kMts ? &xa_mts_thread_fns : &xa_tux_thread_fns;
}

// Sleeps of the library (the close's wait for holders, the detach waits) shortened to 1 ms
// and counted, so that the tests stay short and can see that a close waited.
std::atomic<int> g_sleeps{0};
void short_sleep(uint32_t) {
  g_sleeps.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
struct ShortSleeps {
  ShortSleeps() {
    g_sleeps = 0;
    zos::os_set_sleep_hook(&short_sleep);
  }
  ~ShortSleeps() { zos::os_set_sleep_hook(nullptr); }
};

// Thread B's completion verb waits for the server when thread A's start finds no free
// connection, cannot log in and closes the rmid. The close leaves B's record alone until B is
// done; the server answered B, so B's verb returns that answer although its rmid is gone.
enum class Completion { kPrepare, kPrepareReadOnly, kCommitOnePhase };

struct CloseUnderCase {
  Tm tm;
  Completion verb;
};

class CloseUnderAVerb : public ::testing::TestWithParam<CloseUnderCase> {};

TEST_P(CloseUnderAVerb, WaitsForTheVerbWhichKeepsTheServersAnswer) {
  const CloseUnderCase c = GetParam();
  XaProcess p(c.tm);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  if (c.verb != Completion::kPrepareReadOnly) {
    ASSERT_TRUE(p.app_insert("k1", "v1"));
  }
  ASSERT_EQ(p.end(x), XA_OK);

  ShortSleeps sleeps;
  SerialWindow window(thread_fns_of(c.tm));
  int a = 1;
  std::thread thread_a;
  int b = 1;
  std::thread thread_b([&] {
    window.once([&] {
      p.srv().engine()->refuse_logins(true);
      thread_a = std::thread([&] { a = p.start(make_xid(2)); });
      // B's window stays open until A's close waits for B's record (or, were it to take the
      // record, until A is done with it).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (g_sleeps.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    b = c.verb == Completion::kCommitOnePhase ? p.commit(x, TMONEPHASE) : p.prepare(x);
  });
  thread_b.join();
  thread_a.join();
  p.srv().engine()->refuse_logins(false);

  EXPECT_EQ(window.windows(), 1);
  EXPECT_GT(g_sleeps.load(), 0) << "the close waited for B's record";
  EXPECT_EQ(a, XAER_RMFAIL);
  EXPECT_TRUE(p.states().empty()) << "the rmid is closed";
  ASSERT_EQ(p.open(), XA_OK);
  XID found[4];
  switch (c.verb) {
    case Completion::kPrepare:
      EXPECT_EQ(b, XA_OK);
      ASSERT_EQ(p.recover(found, 4, TMSTARTRSCAN | TMENDRSCAN), 1);
      EXPECT_EQ(p.commit(found[0]), XA_OK);
      EXPECT_EQ(p.committed("k1"), "v1");
      break;
    case Completion::kPrepareReadOnly:
      EXPECT_EQ(b, XA_RDONLY);
      EXPECT_TRUE(p.branches().empty());
      break;
    case Completion::kCommitOnePhase:
      EXPECT_EQ(b, XA_OK);
      EXPECT_EQ(p.committed("k1"), "v1");
      EXPECT_TRUE(p.branches().empty());
      break;
  }
  EXPECT_EQ(p.close(), XA_OK);
}

std::string close_under_name(const ::testing::TestParamInfo<CloseUnderCase> &i) {
  static const char *const kVerbs[] = {"prepare", "prepare_read_only", "commit_one_phase"};
  return std::string(tm_name(i.param.tm)) + "_" + kVerbs[static_cast<int>(i.param.verb)];
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseUnderAVerb,
                         ::testing::Values(CloseUnderCase{Tm::kTux, Completion::kPrepare},
                                           CloseUnderCase{Tm::kMts, Completion::kPrepare},
                                           CloseUnderCase{Tm::kTux, Completion::kPrepareReadOnly},
                                           CloseUnderCase{Tm::kTux, Completion::kCommitOnePhase},
                                           CloseUnderCase{Tm::kMts, Completion::kCommitOnePhase}),
                         close_under_name);

// Waits (10 s at most) until cond holds; the threads under test signal it, no sleep decides.
template <typename Cond>
void await(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// MTS: a close begins while another thread's start holds the associated record for its status
// check. Once given the record, the close ends that branch itself (it could not find it by its
// XID: the record is marked) before it closes the connection, so the branch stays on the
// server for the TM to complete after its next open.
TEST(CloseUnderAStart, MtsEndsTheAssociatedBranchOnTheRecordItHolds) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("k3", "v3"));

  ShortSleeps sleeps;
  SerialWindow window(&xa_mts_thread_fns);
  int closed = 1;
  int b = 1;
  std::thread closer;
  std::thread thread_b([&] {
    window.once([&] {
      closer = std::thread([&] { closed = p.close(); });
      await([] { return g_sleeps.load() > 0; });  // the close waits for B's record
    });
    b = p.start(make_xid(2));
  });
  thread_b.join();
  closer.join();

  EXPECT_EQ(closed, XA_OK);
  EXPECT_EQ(b, XAER_RMFAIL) << "its status check ran while the rmid was closed";
  EXPECT_TRUE(p.states().empty());
  ASSERT_EQ(p.branches().size(), 1u);
  EXPECT_EQ(p.branches()[0].state, qvs::BranchState::kDetached);
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(p.prepare(x), XA_OK);
  EXPECT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("k3"), "v3");
}

// TUX: one thread's verb fails and the connection-failure rule closes the shared rmid. The other
// threads' verbs then answer XAER_RMFAIL, so that their TM opens again; the thread whose verb
// failed was told, and hears XAER_INVAL as for any rmid that is not open.
TEST(ClosedByAFailure, OtherThreadsHearRmfailUntilTheRmidIsOpenAgain) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("k4", "v4"));
  ASSERT_EQ(p.end(x), XA_OK);
  XA_CONNECTION *idle = p.record_in(XC_UNUSED);
  ASSERT_NE(idle, nullptr);

  int failed = 1;
  int told = 1;
  std::thread thread_b([&] {
    zorcli_hook_drop_connection(idle->xc_conn);
    p.srv().engine()->refuse_logins(true);
    failed = p.start(make_xid(2));
    told = p.start(make_xid(3));
  });
  thread_b.join();
  EXPECT_EQ(failed, XAER_RMFAIL);
  EXPECT_EQ(told, XAER_INVAL);
  EXPECT_TRUE(p.states().empty());
  EXPECT_EQ(p.prepare(x), XAER_RMFAIL);
  EXPECT_EQ(p.start(make_xid(4)), XAER_RMFAIL);

  p.srv().engine()->refuse_logins(false);
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(p.prepare(x), XA_OK);
  EXPECT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("k4"), "v4");
}

// Which threads slept in the library (each sleep shortened to 1 ms).
std::mutex g_sleepers_mu;
std::set<std::thread::id> g_sleepers;  // guarded by g_sleepers_mu
void note_sleeper(uint32_t) {
  {
    std::lock_guard<std::mutex> g(g_sleepers_mu);
    g_sleepers.insert(std::this_thread::get_id());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
bool slept(std::thread::id id) {
  std::lock_guard<std::mutex> g(g_sleepers_mu);
  return g_sleepers.count(id) != 0;
}

// An open of the rmid while another thread's close waits for a record that a third thread's
// verb holds: the open waits for the close's outcome and then registers the rmid afresh, so the
// next start finds it open.
TEST(OpenDuringAClose, WaitsForTheCloseAndRegistersAfresh) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("k5", "v5"));
  ASSERT_EQ(p.end(x), XA_OK);

  zos::os_set_sleep_hook(&note_sleeper);
  SerialWindow window(&xa_tux_thread_fns);
  int closed = 1;
  int opened = 1;
  int b = 1;
  std::atomic<bool> open_done{false};
  std::thread closer;
  std::thread opener;
  std::thread thread_b([&] {
    window.once([&] {
      closer = std::thread([&] { closed = p.close(); });
      await([&] { return slept(closer.get_id()); });
      opener = std::thread([&] {
        opened = p.open();
        open_done = true;
      });
      await([&] { return open_done.load() || slept(opener.get_id()); });
    });
    b = p.prepare(x);
  });
  thread_b.join();
  closer.join();
  opener.join();
  zos::os_set_sleep_hook(nullptr);

  EXPECT_EQ(closed, XA_OK);
  EXPECT_EQ(opened, XA_OK);
  EXPECT_EQ(b, XA_OK) << "the server answered the prepare";
  EXPECT_FALSE(p.states().empty()) << "registered afresh after the close";
  const XID y = make_xid(2);
  EXPECT_EQ(p.start(y), XA_OK);
  EXPECT_EQ(p.end(y), XA_OK);
  EXPECT_EQ(p.commit(y, TMONEPHASE), XA_OK);
  EXPECT_EQ(p.commit(x), XA_OK);
  EXPECT_EQ(p.committed("k5"), "v5");
}

// A close that gives up while a start sets its branch up: the close answered XAER_RMERR (the TM
// closes again), and the start, whose branch would stay on a record the TM asked to close,
// detaches it and answers XAER_RMFAIL, which closes the rmid.
TEST(CloseGivingUp, AStartThatSetItsBranchUpMeanwhileAnswersRmfail) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  SerialWindow window(&xa_tux_thread_fns);
  int closed = 1;
  int b = 1;
  std::thread thread_b([&] {
    window.once([&] {
      SleepRecorder sleeps;  // the close's waits return at once
      std::thread closer([&] { closed = p.close(); });
      closer.join();
    });
    b = p.start(make_xid(1));
  });
  thread_b.join();
  EXPECT_EQ(closed, XAER_RMERR);
  EXPECT_EQ(b, XAER_RMFAIL);
  EXPECT_TRUE(p.states().empty()) << "closed by the start's XAER_RMFAIL";
  for (const qvs::BranchInfo &i : p.branches()) EXPECT_EQ(i.attached_session, 0u) << i.name;
}

// A close never waits for records its own thread holds: they are given back only after it.
TEST(CloseOfItsOwnThreadsRecords, DoesNotWaitForThem) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  XA_CONNECTION *held = nullptr;
  ASSERT_EQ(xc_get(1, nullptr, &held, XC_GET_ANY), XCRET_CONN);
  {
    SleepRecorder sleeps;
    EXPECT_EQ(p.close(), XAER_PROTO) << "a connection is left";
    EXPECT_TRUE(sleeps.sleeps().empty());
  }
  EXPECT_TRUE(xc_release(held));
  EXPECT_EQ(p.close(), XA_OK);
}

// A lookup for a branch whose record another verb holds longer than the bound: the branch is in
// use (XAER_NOTA only for forget), not unknown.
TEST(HeldBranch, ALookupThatWaitsOutItsBoundHearsTheBranchInUse) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  XA_CONNECTION *held = nullptr;
  ASSERT_EQ(xc_get(1, &x, &held, XC_GET_XID), XCRET_MATCH);
  struct Case {
    const char *verb;
    int (*run)(XaProcess &, const XID &);
    int rc;
  };
  const Case cases[] = {
      {"prepare", [](XaProcess &q, const XID &y) { return q.prepare(y); }, XAER_PROTO},
      {"commit", [](XaProcess &q, const XID &y) { return q.commit(y, TMONEPHASE); }, XAER_PROTO},
      {"rollback", [](XaProcess &q, const XID &y) { return q.rollback(y); }, XAER_PROTO},
      {"end", [](XaProcess &q, const XID &y) { return q.end(y, TMSUSPEND); }, XAER_PROTO},
      {"start", [](XaProcess &q, const XID &y) { return q.start(y, TMRESUME); }, XAER_PROTO},
      {"forget", [](XaProcess &q, const XID &y) { return q.forget(y); }, XAER_NOTA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.verb);
    SleepRecorder sleeps;
    EXPECT_EQ(c.run(p, x), c.rc);
    EXPECT_EQ(sleeps.sleeps().size(), static_cast<size_t>(XC_HELD_POLLS));
  }
  EXPECT_FALSE(xc_release(held));
  EXPECT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.rollback(x), XA_OK);
}

// The codes a verb may answer while the server refuses logins and drops connections.
bool known_code(int rc) {
  return (rc >= XAER_OUTSIDE && rc <= XA_OK) || rc == XA_RDONLY || rc == XA_RETRY ||
         (rc >= XA_HEURMIX && rc <= XA_HEURHAZ) || (rc >= XA_RBBASE && rc <= XA_RBEND);
}

// A close that waits out its bound for a record another verb holds gives up with XAER_RMERR and
// leaves the rmid open. The holder here only looked at the associated branch: when it gives the
// record back, the branch is the TM's again, to end as ever, and the close asked again succeeds.
TEST(CloseGivingUp, LeavesTheBranchToTheTmAndTheNextCloseSucceeds) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);

  XA_CONNECTION *held = nullptr;
  ASSERT_EQ(xc_get(1, nullptr, &held, XC_GET_ANY), XCRET_CONN);
  int closed = 0;
  {
    SleepRecorder sleeps;  // the close's waits return at once
    std::thread closer([&] { closed = p.close(); });
    closer.join();
    EXPECT_EQ(sleeps.sleeps().size(), static_cast<size_t>(XC_HELD_POLLS) - 1);
  }
  EXPECT_EQ(closed, XAER_RMERR);
  EXPECT_TRUE(xc_release(held)) << "marked by the close";
  EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_ASSOC}));

  EXPECT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_EQ(p.close(), XA_OK);
}

// Eight TM threads run branches on one rmid while a ninth refuses logins and drops the
// library's connections at random. Every verb must answer a known code; a commit that
// answered XA_OK must have committed; and afterwards the rmid opens, recovers and closes as
// ever. Run under the sanitizers, this is the test of the records' ownership.
class Stress : public ::testing::TestWithParam<Tm> {};

TEST_P(Stress, EightThreadsOneRmidWithRefusedLoginsAndDroppedConnections) {
  constexpr int kThreads = 8;
  constexpr auto kRun = std::chrono::milliseconds(1500);
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  ShortSleeps sleeps;
  const auto engine = p.srv().engine();
  const std::string lrm = p.srv().lrm();

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int> unknown;            // guarded by mu
  std::vector<std::string> committed;  // keys whose commit answered XA_OK; guarded by mu
  std::atomic<int> branches{0};
  std::atomic<int> rmid_failures{0};
  std::vector<std::string> mismatches;  // a code the server's state contradicts; guarded by mu

  // Once a branch is ended, only its own thread's verbs change it on the server (sessions that
  // drop let go only of attached branches): what a verb that did not answer XA_OK said must
  // agree with what the server holds right after.
  enum class Held { kNone, kUnprepared, kPrepared };
  auto held = [&](const std::string &name) {
    for (const qvs::BranchInfo &b : engine->branches()) {
      if (b.name == name) {
        return b.state == qvs::BranchState::kPrepared ? Held::kPrepared : Held::kUnprepared;
      }
    }
    return Held::kNone;
  };
  auto rolled_back_code = [](int rc) {
    return rc == XA_RDONLY || rc == XAER_NOTA || (rc >= XA_RBBASE && rc <= XA_RBEND);
  };
  auto agree = [&](const char *verb, int rc, const XID &x) {
    if (rc == XA_OK) return;
    char name[XA_XACTNAME_SIZE];
    const std::string branch = xa__dtm_encode_xid(&x, lrm.c_str(), name);
    const Held h = held(branch);
    const std::string what = verb;
    bool ok = true;
    if (what == "prepare") {
      // Anything but XA_OK or "no answer" leaves the branch unprepared.
      ok = rolled_back_code(rc) ? h == Held::kNone : rc == XAER_RMFAIL || h != Held::kPrepared;
    } else if (what == "commit") {
      // After a successful prepare only XAER_RMFAIL, with the branch still prepared or
      // committed, says other than XA_OK.
      ok = rc == XAER_RMFAIL && h != Held::kUnprepared;
    } else if (what == "commit one-phase") {
      // XA_HEURHAZ: the commit may not have reached the server, which then rolls the branch
      // back at its time-out.
      ok = rolled_back_code(rc) ? h == Held::kNone : h != Held::kPrepared;
    } else if (what == "rollback") {
      ok = rc == XAER_NOTA ? h == Held::kNone : rc == XAER_RMFAIL;
    }
    if (!ok) {
      std::lock_guard<std::mutex> g(mu);
      mismatches.push_back(what + " " + std::to_string(rc) + " with the branch " +
                           (h == Held::kNone       ? "gone"
                            : h == Held::kPrepared ? "prepared"
                                                   : "unprepared"));
    }
  };

  auto tm_thread = [&](int id) {
    std::mt19937 rng(static_cast<uint32_t>(id) * 7919u + 1);
    auto check = [&](int rc) {
      if (!known_code(rc)) {
        std::lock_guard<std::mutex> g(mu);
        unknown.push_back(rc);
      }
      if (rc == XAER_RMFAIL) rmid_failures.fetch_add(1);
      if (rc == XAER_RMFAIL || rc == XAER_INVAL) p.open();  // the TM opens the rmid again
      return rc;
    };
    for (int n = 0; !stop.load(); ++n) {
      const XID x = make_xid(1000 * (id + 1) + n, id);
      branches.fetch_add(1);
      if (check(p.start(x)) != XA_OK) continue;
      const bool fail = rng() % 5 == 0;
      const int e = check(p.end(x, fail ? TMFAIL : TMSUCCESS));
      if (e != XA_OK || fail) {
        const int r = p.rollback(x);
        if (e == XA_OK || (e >= XA_RBBASE && e <= XA_RBEND)) agree("rollback", r, x);
        check(r);
        continue;
      }
      int c;
      if (rng() % 2 == 0) {
        c = p.commit(x, TMONEPHASE);
        agree("commit one-phase", c, x);
        check(c);
      } else {
        const int v = p.prepare(x);
        agree("prepare", v, x);
        if (check(v) != XA_OK) {
          if (v != XA_RDONLY) check(p.rollback(x));
          continue;
        }
        c = p.commit(x);
        agree("commit", c, x);
        check(c);
      }
      if (c == XA_OK) {
        std::lock_guard<std::mutex> g(mu);
        char name[XA_XACTNAME_SIZE];
        committed.push_back(xa__dtm_encode_xid(&x, lrm.c_str(), name));
      }
    }
  };

  auto chaos = [&] {
    std::mt19937 rng(4242);
    while (!stop.load()) {
      switch (rng() % 4) {
        case 0:
          engine->refuse_logins(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
          engine->refuse_logins(false);
          break;
        case 1:
        case 2:
          for (const qvs::SessionInfo &s : engine->sessions()) {
            if (s.application == lrm && rng() % 3 == 0) {
              engine->drop_session(
                  s.id, rng() % 2 == 0 ? qvs::DropWhen::kNow : qvs::DropWhen::kNextRequest);
            }
          }
          break;
        default:
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 10));
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(tm_thread, i);
  std::thread faults(chaos);
  std::this_thread::sleep_for(kRun);
  stop = true;
  faults.join();
  for (std::thread &t : threads) t.join();
  engine->refuse_logins(false);

  EXPECT_TRUE(unknown.empty()) << unknown.size() << " unknown codes, first " << unknown[0];
  EXPECT_TRUE(mismatches.empty()) << mismatches.size()
                                  << " codes the server contradicts, first: " << mismatches[0];
  // How much happened depends on the schedule (under Tuxedo every start ends the branch
  // another thread has associated on the rmid, so few branches get as far as a commit).
  RecordProperty("branches", branches.load());
  RecordProperty("rmid_failures", rmid_failures.load());
  RecordProperty("commits", static_cast<int>(committed.size()));
  EXPECT_GT(branches.load(), kThreads);
  // A commit that answered XA_OK left no branch behind under its name.
  std::set<std::string> open_branches;
  for (const qvs::BranchInfo &b : p.branches()) open_branches.insert(b.name);
  for (const std::string &name : committed) EXPECT_EQ(open_branches.count(name), 0u) << name;

  // The rmid is usable as ever: whatever is left in doubt is rolled back, and it closes.
  p.close();
  ASSERT_EQ(p.open(), XA_OK);
  XID found[64];
  int n;
  while ((n = p.recover(found, 64, TMSTARTRSCAN | TMENDRSCAN)) > 0) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(p.rollback(found[i]), XA_OK);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p.close(), XA_OK);
}

INSTANTIATE_TEST_SUITE_P(Tms, Stress, ::testing::Values(Tm::kTux, Tm::kMts),
                         [](const auto &info) { return std::string(tm_name(info.param)); });

}  // namespace
}  // namespace zortest
