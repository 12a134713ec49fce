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

// Thread B's prepare waits for the server when thread A's start finds no free connection,
// cannot log in and closes the rmid. The close must leave B's record alone until B is done;
// B's verb then ends with XAER_RMFAIL (its rmid is gone), and the prepare it did stands.
class CloseUnderAVerb : public ::testing::TestWithParam<Tm> {};

TEST_P(CloseUnderAVerb, WaitsForTheVerbWhichThenFailsTheRmid) {
  XaProcess p(GetParam());
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_TRUE(p.app_insert("k1", "v1"));
  ASSERT_EQ(p.end(x), XA_OK);

  ShortSleeps sleeps;
  SerialWindow window(thread_fns_of(GetParam()));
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
    b = p.prepare(x);
  });
  thread_b.join();
  thread_a.join();
  p.srv().engine()->refuse_logins(false);

  EXPECT_EQ(window.windows(), 1);
  EXPECT_GT(g_sleeps.load(), 0) << "the close waited for B's record";
  EXPECT_EQ(a, XAER_RMFAIL);
  EXPECT_EQ(b, XAER_RMFAIL) << "the rmid was closed under the prepare";
  EXPECT_TRUE(p.states().empty()) << "the rmid is closed";

  // The prepare itself went through: the branch is in doubt and is committed after a reopen.
  ASSERT_EQ(p.open(), XA_OK);
  XID found[4];
  ASSERT_EQ(p.recover(found, 4, TMSTARTRSCAN | TMENDRSCAN), 1);
  EXPECT_EQ(p.commit(found[0]), XA_OK);
  EXPECT_EQ(p.committed("k1"), "v1");
  EXPECT_EQ(p.close(), XA_OK);
}

INSTANTIATE_TEST_SUITE_P(Tms, CloseUnderAVerb, ::testing::Values(Tm::kTux, Tm::kMts),
                         [](const auto &info) { return std::string(tm_name(info.param)); });

// The codes a verb may answer while the server refuses logins and drops connections.
bool known_code(int rc) {
  return (rc >= XAER_OUTSIDE && rc <= XA_OK) || rc == XA_RDONLY || rc == XA_RETRY ||
         (rc >= XA_HEURMIX && rc <= XA_HEURHAZ) || (rc >= XA_RBBASE && rc <= XA_RBEND);
}

// One close holds a record for its status check while another close, waiting for holders,
// marks it; both then give up on the branch still attached there (Tuxedo's closes end none).
// The rmid stays open, so the branch is the TM's to end as ever and the next close succeeds.
TEST(CloseGivingUp, LeavesNoMarkThatHidesTheBranchFromItsEnd) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);

  XA_CONNECTION *held = nullptr;
  ASSERT_EQ(xc_get(1, nullptr, &held, XC_GET_ANY), XCRET_CONN);
  EXPECT_EQ(xc_condemn_held(1), 1);
  xc_end_closing(1);
  EXPECT_TRUE(xc_release(held));
  EXPECT_EQ(p.close(), XAER_PROTO);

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
        check(p.rollback(x));
        continue;
      }
      int c;
      if (rng() % 2 == 0) {
        c = check(p.commit(x, TMONEPHASE));
      } else {
        const int v = check(p.prepare(x));
        if (v != XA_OK) {
          if (v != XA_RDONLY) check(p.rollback(x));
          continue;
        }
        c = check(p.commit(x));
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
