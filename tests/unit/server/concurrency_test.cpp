// Requests of different branches side by side: one held inside the engine does not hold up
// another branch's, a session's note of its branch stays right when another session rolls
// that branch back, waits on every lock end together, and many sessions at once lose no
// update.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "internal.h"

namespace qvs::test {
namespace {

// Waits end only as a test ends them, not by a time-out that a slow machine could reach first.
class ConcurrencyTest : public EngineTest {
 protected:
  EngineOptions options() override {
    EngineOptions o = EngineTest::options();
    o.lock_wait_timeout = std::chrono::seconds(60);
    o.attach_wait_timeout = std::chrono::seconds(60);
    return o;
  }
};

// A name whose branch lives in another shard than `than`'s.
std::string other_shard_name(const std::string &than, const std::string &prefix) {
  const auto shard = [](const std::string &n) {
    return std::hash<std::string_view>{}(n) % kBranchShards;
  };
  for (int i = 0;; ++i) {
    std::string n = prefix + std::to_string(i);
    if (shard(n) != shard(than)) return n;
  }
}

// A gate the wait hook stops at: the request that reaches it waits there, inside the engine
// and holding what it held when it began to wait, until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void stop_here() {
    std::unique_lock<std::mutex> lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool wait_reached(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, bound, [&] { return reached; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(ConcurrencyTest, ARequestHeldInsideTheEngineDoesNotHoldUpAnotherBranch) {
  auto c = login("tm");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(done_count(c->language("insert outside 1")), 1);
  ASSERT_EQ(S(dtm(*c, kBegin, "X", 1, 0x10)), 0);
  Gate gate;
  a_->set_wait_hook([&] { gate.stop_here(); });
  // a's attach of X, attached to c, begins to wait and is stopped at the gate.
  auto attach = std::async(std::launch::async, [&] { return S(dtm(*a_, kAttach, "X", 1, 0)); });
  ASSERT_TRUE(gate.wait_reached(std::chrono::seconds(10)));

  const std::string y = other_shard_name("X", "Y");
  auto other = std::async(std::launch::async, [&] {
    std::vector<int32_t> got;
    got.push_back(S(dtm(*b_, kBegin, y, 1, 0x10)));
    got.push_back(done_count(b_->language("insert ky 1")));
    got.push_back(done_count(b_->language("update outside add 1")));
    got.push_back(S(dtm(*b_, kDetach, y, 2, 0)));
    got.push_back(S(dtm(*b_, kPrepare, y, 7, 0)));
    got.push_back(S(dtm(*b_, kCommit, y, 100, 0)));
    return got;
  });
  const bool finished = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.let_go();  // whatever happened, nothing may be left waiting
  ASSERT_TRUE(finished) << "branch " << y << " waited for the request held on X";
  EXPECT_EQ(other.get(), (std::vector<int32_t>{0, 1, 1, 1, 7, 100}));
  ASSERT_EQ(S(dtm(*c, kDetach, "X", 2, 0)), 1);
  EXPECT_EQ(attach.get(), 2);
  EXPECT_EQ(read("ky"), "1");
  EXPECT_EQ(read("outside"), "2");
}

// A session that only holds a branch for the check before rollback, whose branch another
// session then rolls back, is attached to nothing: it may begin another, and the listing
// shows the new one.
TEST_F(ConcurrencyTest, ABranchRolledBackUnderItsHolderLeavesTheHolderFree) {
  ASSERT_EQ(S(dtm(*b_, kBegin, "H", 1, 0x10)), 0);
  ASSERT_EQ(S(dtm(*b_, kDetach, "H", 2, 0)), 1);
  ASSERT_EQ(S(dtm(*a_, kAttach, "H", 6, 0)), 2);  // held by a's check
  ASSERT_EQ(S(dtm(*b_, kRollback, "H", 101, 0)), 101);
  auto attached_of = [&](uint32_t id) {
    for (const SessionInfo &s : engine_->sessions()) {
      if (s.id == id) return s.attached_branch;
    }
    return std::string("<no session>");
  };
  EXPECT_EQ(attached_of(a_->id()), "");
  ASSERT_EQ(S(dtm(*a_, kBegin, "N", 1, 0x10)), 0);
  EXPECT_EQ(attached_of(a_->id()), "N");
  ASSERT_EQ(done_count(a_->language("insert kn 1")), 1);
  ASSERT_EQ(S(dtm(*a_, kDetach, "N", 2, 0)), 1);
  EXPECT_EQ(S(dtm(*a_, kCommit, "N", 100, 0x20)), 100);
  EXPECT_EQ(read("kn"), "1");

  // The same with a new branch of the old name begun by someone else meanwhile: the holder
  // is not taken for its session, and may attach it once it is let go.
  ASSERT_EQ(S(dtm(*b_, kBegin, "H2", 1, 0x10)), 0);
  ASSERT_EQ(S(dtm(*b_, kDetach, "H2", 2, 0)), 1);
  ASSERT_EQ(S(dtm(*a_, kAttach, "H2", 6, 0)), 2);
  ASSERT_EQ(S(dtm(*b_, kRollback, "H2", 101, 0)), 101);
  ASSERT_EQ(S(dtm(*b_, kBegin, "H2", 1, 0x10)), 0);
  EXPECT_EQ(attached_of(a_->id()), "");
  EXPECT_EQ(S(dtm(*a_, kAttach, "H2", 1, 0x2)), -4);  // b's, and a would not wait
  ASSERT_EQ(S(dtm(*b_, kDetach, "H2", 2, 0)), 1);
  EXPECT_EQ(S(dtm(*a_, kAttach, "H2", 1, 0)), 2);
  EXPECT_EQ(attached_of(a_->id()), "H2");
}

// Three requests wait at once, each on another of the engine's locks: one for a key lock,
// one for a branch attached elsewhere, one serving a scripted delay. However they are ended
// (the engine closes, each is cancelled, each session is dropped), all three end, and as the
// ending says.
TEST_F(ConcurrencyTest, WaitsOnEveryLockEndTogether) {
  enum class End { kClose, kCancel, kDrop };
  for (End how : {End::kClose, End::kCancel, End::kDrop}) {
    SCOPED_TRACE(static_cast<int>(how));
    fresh();
    ASSERT_EQ(S(dtm(*a_, kBegin, "HOLD", 1, 0x10)), 0);
    ASSERT_EQ(done_count(a_->language("insert k v")), 1);
    std::vector<std::unique_ptr<Session>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(login("tm"));
      ASSERT_NE(waiting.back(), nullptr);
    }
    std::mutex mu;
    std::condition_variable cv;
    int blocked = 0;
    for (auto &s : waiting) {
      s->set_wait_hook([&] {
        std::lock_guard<std::mutex> g(mu);
        ++blocked;
        cv.notify_all();
      });
    }
    ASSERT_TRUE(engine_->delay_next(waiting[2]->id(), std::chrono::seconds(60)));
    std::vector<std::future<Reply>> replies;
    replies.push_back(
        std::async(std::launch::async, [&] { return waiting[0]->language("select k"); }));
    replies.push_back(
        std::async(std::launch::async, [&] { return dtm(*waiting[1], kAttach, "HOLD", 1, 0); }));
    replies.push_back(
        std::async(std::launch::async, [&] { return dtm(*waiting[2], kStatus, "HOLD", 0, 0); }));
    {
      std::unique_lock<std::mutex> g(mu);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return blocked == 3; }));
    }
    for (auto &s : waiting) {
      if (how == End::kCancel) s->cancel();
      if (how == End::kDrop) {
        ASSERT_TRUE(engine_->drop_session(s->id(), DropWhen::kNow));
      }
    }
    if (how == End::kClose) engine_->close();
    for (auto &f : replies) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const Reply r = f.get();
      if (how == End::kCancel) {
        EXPECT_TRUE(r.cancelled);
      } else {
        EXPECT_TRUE(r.is_dropped());
      }
    }
    if (how == End::kCancel) {
      EXPECT_EQ(S(dtm(*waiting[1], kStatus, "HOLD", 0, 0)), 1);  // cancelled, still usable
    }
  }
}

// Sessions run branches at once over one shared counter (so that they wait for each other's
// key locks) and keys of their own, commit two of three and roll back the third, while one
// more lists branches and sessions and asks for the branches in doubt. Nothing is lost and
// nothing rolled back shows.
TEST_F(ConcurrencyTest, ManySessionsAtOnceLoseNoUpdate) {
  constexpr int kSessions = 8;
  constexpr int kBranches = 60;
  ASSERT_EQ(done_count(a_->language("insert counter 0")), 1);
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(login("tm"));
    ASSERT_NE(sessions.back(), nullptr);
  }
  std::atomic<int> committed{0};
  std::atomic<int> faults{0};
  std::atomic<bool> done{false};
  std::thread lister([&] {
    auto s = login("tm");
    while (!done) {
      (void)engine_->branches();
      (void)engine_->sessions();
      Reply r = s->rpc("sp_transactions", {Param{"@query_type", Value::Char("xa_recover"), 255}});
      if (r.first(ItemKind::kRowResult) == nullptr) ++faults;
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < kSessions; ++i) {
    workers.emplace_back([&, i] {
      Session &s = *sessions[size_t(i)];
      for (int j = 0; j < kBranches; ++j) {
        const std::string name = "B" + std::to_string(i) + "_" + std::to_string(j);
        const std::string key = "k" + std::to_string(i) + "_" + std::to_string(j);
        bool ok = S(dtm(s, kBegin, name, 1, 0x10)) == 0 &&
                  done_count(s.language("update counter add 1")) == 1 &&
                  done_count(s.language("insert " + key + " 1")) == 1;
        if (!ok) ++faults;
        if (S(dtm(s, kDetach, name, 2, 0)) != 1) ++faults;
        if (!ok || j % 3 == 2) {
          if (S(dtm(s, kRollback, name, 101, 0)) != 101) ++faults;
          continue;
        }
        if (S(dtm(s, kPrepare, name, 7, 0)) != 7 || S(dtm(s, kCommit, name, 100, 0)) != 100) {
          ++faults;
          continue;
        }
        ++committed;
      }
    });
  }
  for (std::thread &t : workers) t.join();
  done = true;
  lister.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(committed.load(), kSessions * kBranches * 2 / 3);
  EXPECT_EQ(read("counter"), std::to_string(committed.load()));
  int present = 0;
  for (int i = 0; i < kSessions; ++i) {
    for (int j = 0; j < kBranches; ++j) {
      if (read("k" + std::to_string(i) + "_" + std::to_string(j)) == "1") ++present;
    }
  }
  EXPECT_EQ(present, committed.load());
  EXPECT_TRUE(engine_->branches().empty());
}

}  // namespace
}  // namespace qvs::test
