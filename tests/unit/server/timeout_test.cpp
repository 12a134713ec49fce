// The branch time-out and the administrator's abort: an unprepared branch without a session
// is rolled back and its locks freed; prepared, heuristic and attached branches stay. No
// timed assertion: the time-out is off while a test builds its branches, then short, and the
// test polls (bounded) for the outcome.
#include <mutex>
#include <thread>

#include "fixture.h"

namespace qvs::test {
namespace {

class TimeoutTest : public EngineTest {
 protected:
  EngineOptions options() override {
    EngineOptions o = test_options(unique_server());
    o.branch_timeout = std::chrono::milliseconds(0);
    o.log = [this](const std::string &line) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_ += line + "\n";
    };
    return o;
  }

  std::string log() {
    std::lock_guard<std::mutex> g(log_mu_);
    return log_;
  }

  // Waits (at most 10 s) until the branch is gone.
  bool gone(const std::string &name) {
    for (int i = 0; i < 1000; ++i) {
      if (!branch(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void with_write(Session &s, const std::string &name, const std::string &command,
                  int32_t end_status) {
    ASSERT_EQ(S(dtm(s, kBegin, name, 1, 0x10)), 0);
    ASSERT_EQ(done_count(s.language(command)), 1);
    if (end_status != 0) {
      ASSERT_EQ(S(dtm(s, kDetach, name, end_status, 0)), 1);
    }
  }

  static constexpr std::chrono::milliseconds kShort{40};
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(TimeoutTest, AnAbandonedBranchIsRolledBackAndOnlyThatOne) {
  ASSERT_EQ(done_count(a_->language("insert shared 1")), 1);
  with_write(*a_, "prepared", "insert p v", 2);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "prepared", 7, 0)), 7);
  with_write(*a_, "heuristic", "insert h v", 2);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "heuristic", 7, 0)), 7);
  ASSERT_EQ(engine_->heuristic_complete("heuristic", Heuristic::kCommit), 0);
  with_write(*a_, "ended", "update shared add 1", 2);
  // Attached for longer than the time-out (the others' rollback proves it has passed).
  with_write(*b_, "attached", "insert x v", 0);
  engine_->set_branch_timeout(kShort);

  ASSERT_TRUE(gone("ended")) << log();
  EXPECT_EQ(branch("prepared")->state, BranchState::kPrepared);
  EXPECT_EQ(branch("heuristic")->heuristic, Heuristic::kCommit);
  EXPECT_EQ(branch("attached")->attached_session, b_->id());
  // Their work undone, their locks free: another transaction takes the keys at once.
  EXPECT_EQ(read("shared"), "1");
  auto c = login("tm");
  EXPECT_EQ(done_count(c->language("update shared add 5")), 1);
  const std::string text = log();
  EXPECT_NE(text.find("branch ended rolled back: no session attached for "), std::string::npos)
      << text;
  EXPECT_NE(text.find("ms (branch time-out 40 ms), 1 lock released"), std::string::npos) << text;
  EXPECT_EQ(text.find("prepared"), std::string::npos) << text;
  EXPECT_EQ(text.find("attached rolled back"), std::string::npos) << text;
  // The session that owned the ended branch lives on and can start again.
  EXPECT_EQ(S(dtm(*a_, kStatus, "ended", 0, 0)), -2);
  EXPECT_EQ(S(dtm(*a_, kBegin, "ended", 1, 0x10)), 0);
}

// A suspended branch waits for its TM's resume: the branch time-out passes it over, and only
// a suspended-branch time-out of its own (off by default) rolls it back.
TEST_F(TimeoutTest, SuspendedBranchesHaveTheirOwnTimeOut) {
  EXPECT_EQ(engine_->suspended_timeout(), std::chrono::milliseconds(0));
  EXPECT_EQ(EngineOptions{}.suspended_timeout, std::chrono::milliseconds(0));
  with_write(*a_, "suspended", "insert s v", 3);
  with_write(*a_, "migrating", "insert m v", 4);
  engine_->set_branch_timeout(kShort);
  with_write(*a_, "ended", "insert e v", 2);
  ASSERT_TRUE(gone("ended")) << log();
  // Idle far longer than the branch time-out by now, and still there.
  EXPECT_EQ(branch("suspended")->state, BranchState::kSuspended);
  EXPECT_EQ(branch("migrating")->state, BranchState::kSuspendedMigrate);
  EXPECT_GE(branch("suspended")->idle, kShort);

  auto sa = login("sa");
  ASSERT_FALSE(failed(sa->language("admin set suspended_timeout_ms 20")));
  EXPECT_EQ(engine_->suspended_timeout(), std::chrono::milliseconds(20));
  ASSERT_TRUE(gone("suspended")) << log();
  ASSERT_TRUE(gone("migrating")) << log();
  auto c = login("tm");
  EXPECT_EQ(done_count(c->language("insert s again")), 1) << "its lock is free";
  const std::string text = log();
  EXPECT_NE(text.find("branch suspended rolled back: suspended, no session attached for "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ms (suspended-branch time-out 20 ms), 1 lock released"), std::string::npos)
      << text;
  EXPECT_NE(text.find("branch migrating rolled back: suspended, "), std::string::npos) << text;
  EXPECT_TRUE(failed(sa->language("admin set suspended_timeout_ms 86400001")));
}

TEST_F(TimeoutTest, BranchesLetGoByALogoutOrACheckBeforeRollbackAreTimedToo) {
  // Held by the check before rollback, then its session goes: the branch stays, unattached.
  with_write(*a_, "held", "insert k v", 2);
  ASSERT_EQ(S(dtm(*b_, kAttach, "held", 6, 0x2)), 2);
  b_->close();
  EXPECT_EQ(branch("held")->attached_session, 0u);
  engine_->set_branch_timeout(kShort);
  ASSERT_TRUE(gone("held")) << log();
  EXPECT_EQ(read("k"), std::nullopt);
}

TEST_F(TimeoutTest, ATimeOutSetLaterAppliesToTheBranchesAlreadyWaiting) {
  with_write(*a_, "ended", "insert k v", 2);
  EXPECT_GE(branch("ended")->idle.count(), 0);
  auto sa = login("sa");
  const char *bad[] = {"admin set branch_timeout_ms -1", "admin set branch_timeout_ms 86400001",
                       "admin set branch_timeout_ms soon"};
  for (const char *c : bad) {
    SCOPED_TRACE(c);
    EXPECT_EQ(first_message(sa->language(c)), num(Msg::kAdminFailed));
  }
  EXPECT_TRUE(branch("ended"));
  const Reply list = sa->language("admin list branches");
  const Item *rows = list.first(ItemKind::kRowResult);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->columns.size(), 5u);
  EXPECT_EQ(rows->columns[4].name, "idle_ms");
  EXPECT_GE(rows->rows[0][4].i, 0);
  ASSERT_FALSE(failed(sa->language("admin set branch_timeout_ms 20")));
  EXPECT_EQ(engine_->branch_timeout(), std::chrono::milliseconds(20));
  EXPECT_TRUE(gone("ended")) << log();
}

TEST_F(TimeoutTest, TheAdministratorAbortsUnpreparedBranchesOnly) {
  ASSERT_EQ(done_count(a_->language("insert k 1")), 1);
  with_write(*a_, "ended", "update k add 1", 2);
  with_write(*a_, "prepared", "insert p v", 2);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "prepared", 7, 0)), 7);
  with_write(*b_, "attached", "insert x v", 0);
  auto sa = login("sa");
  struct Case {
    const char *command;
    const char *failure;  // nullptr: done
  };
  const Case cases[] = {
      {"admin abort ended", nullptr},
      {"admin abort ended", "no such branch"},
      {"admin abort prepared", "the branch is prepared or heuristically completed"},
      {"admin abort attached", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const Reply r = sa->language(c.command);
    if (c.failure == nullptr) {
      EXPECT_FALSE(failed(r));
    } else {
      ASSERT_TRUE(failed(r));
      EXPECT_NE(r.messages()[0].text.find(c.failure), std::string::npos) << r.messages()[0].text;
    }
  }
  EXPECT_FALSE(branch("ended"));
  EXPECT_EQ(read("k"), "1");
  EXPECT_EQ(branch("prepared")->state, BranchState::kPrepared);
  // Attached: marked; its session's commands fail and its detach ends it.
  EXPECT_EQ(branch("attached")->state, BranchState::kAborting);
  EXPECT_TRUE(failed(b_->language("insert y v")));
  EXPECT_EQ(S(dtm(*b_, kDetach, "attached", 2, 0)), 6);
  EXPECT_FALSE(branch("attached"));
  EXPECT_EQ(engine_->abort_branch("attached"), -2);
  EXPECT_EQ(engine_->abort_branch("prepared"), -128);
  const std::string text = log();
  EXPECT_NE(text.find("branch ended rolled back by the administrator, 1 lock released"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("branch attached marked for rollback by the administrator: session " +
                      std::to_string(b_->id())),
            std::string::npos)
      << text;
}

// A branch name is the client's text and ends with an LRM name from an open string: the line
// shows it masked and escaped, so it can neither leak a password nor forge a line.
TEST_F(TimeoutTest, BranchNamesAreMaskedAndEscapedInTheLog) {
  with_write(*a_, "1_a_b_:L-Psecret\nforged", "insert k v", 2);
  EXPECT_EQ(engine_->abort_branch("1_a_b_:L-Psecret\nforged"), 0);
  const std::string text = log();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("branch 1_a_b_:L-P********\\x0aforged rolled back by the administrator"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qvs::test
