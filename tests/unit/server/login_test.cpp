// Failed logins and the back-off they earn, and old password hashes stored again with the
// rounds of now.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fixture.h"
#include "login_backoff.h"
#include "store.h"

namespace qvs::test {
namespace {

using std::chrono::milliseconds;
using Clock = LoginBackoff::Clock;

LoginBackoff backoff() {
  LoginBackoff b;
  b.configure({milliseconds(100), milliseconds(1000), std::chrono::minutes(15)});
  return b;
}

TEST(LoginBackoffTest, DelaysGrowPerUserAndPeerUpToTheirBound) {
  LoginBackoff b = backoff();
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(b.delay("tm", "10.0.0.1", t0), Clock::duration{});
  // Failures of tm from one host: 100, 200, 400, 800, then never more than 1000 ms.
  const int want[] = {100, 200, 400, 800, 1000, 1000};
  for (int w : want) {
    b.failed("tm", "10.0.0.1", t0);
    EXPECT_EQ(b.delay("tm", "10.0.0.1", t0), milliseconds(w));
    // Another user from that host and tm from elsewhere wait as long.
    EXPECT_EQ(b.delay("app", "10.0.0.1", t0), milliseconds(w));
    EXPECT_EQ(b.delay("tm", "10.0.0.2", t0), milliseconds(w));
    EXPECT_EQ(b.delay("app", "10.0.0.2", t0), Clock::duration{});
  }
  // Counted from the last failure.
  EXPECT_EQ(b.delay("tm", "", t0 + milliseconds(300)), milliseconds(700));
  EXPECT_EQ(b.delay("tm", "", t0 + milliseconds(1300)), Clock::duration{});
  // A login of tm that succeeds forgets tm's failures, not its host's.
  b.succeeded("tm");
  EXPECT_EQ(b.delay("tm", "10.0.0.2", t0), Clock::duration{});
  EXPECT_EQ(b.delay("tm", "10.0.0.1", t0), milliseconds(1000));
  // After a quiet quarter of an hour the host starts again from one failure.
  b.failed("x", "10.0.0.1", t0 + std::chrono::minutes(16));
  EXPECT_EQ(b.delay("y", "10.0.0.1", t0 + std::chrono::minutes(16)), milliseconds(100));
  const std::vector<LoginBackoff::Entry> l = b.list(t0 + std::chrono::minutes(16));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(std::string(l[0].kind) + " " + l[0].name + " " + std::to_string(l[0].failures),
            "peer 10.0.0.1 1");
  EXPECT_EQ(std::string(l[1].kind) + " " + l[1].name + " " + std::to_string(l[1].failures),
            "user x 1");
}

TEST(LoginBackoffTest, AFloodOfNamesKeepsTheTableBounded) {
  LoginBackoff b = backoff();
  Clock::time_point t = Clock::now();
  b.failed("target", "", t);
  for (size_t i = 0; i < 2 * LoginBackoff::kMaxEntries; ++i) {
    t += milliseconds(1);
    b.failed("invented" + std::to_string(i), "", t);
  }
  EXPECT_EQ(b.list(t).size(), LoginBackoff::kMaxEntries);
  // The stalest went first.
  EXPECT_EQ(b.delay("target", "", t), Clock::duration{});
  EXPECT_GT(b.delay("invented" + std::to_string(2 * LoginBackoff::kMaxEntries - 1), "", t),
            Clock::duration{});
}

class LoginTest : public EngineTest {
 protected:
  EngineOptions options() override {
    EngineOptions o = test_options(unique_server());
    o.login_backoff = milliseconds(50);
    o.login_backoff_max = milliseconds(200);
    o.password_iterations = iterations_;
    return o;
  }
  // Logs in from a peer; the back-off's waits are recorded, and answered with `go`.
  LoginResult from(const std::string &peer, const std::string &user, const std::string &password,
                   bool go = true) {
    LoginFrom f;
    f.peer = peer;
    f.wait = [this, go](milliseconds ms) {
      std::lock_guard<std::mutex> g(mu_);
      waits_.push_back(ms.count());
      return go;
    };
    return engine_->login(user, password, "test", f);
  }
  std::vector<long> waits() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(waits_, {});
  }
  std::vector<StoredUser> stored() {
    engine_->close();
    StoredState state;
    Store store;
    std::string error;
    EXPECT_TRUE(store.open(db_, &error)) << error;
    EXPECT_TRUE(store.load(&state, &error)) << error;
    store.close();
    return state.users;
  }

  uint32_t iterations_ = 2;
  std::mutex mu_;
  std::vector<long> waits_;
};

TEST_F(LoginTest, FailedLoginsMakeTheNextOfTheirUserAndPeerWait) {
  EXPECT_EQ(from("10.0.0.1", "tm", "wrong").refusal.number, num(Msg::kLoginFailed));
  EXPECT_EQ(from("10.0.0.1", "ghost", "x").refusal.number, num(Msg::kLoginFailed));
  EXPECT_TRUE(waits().size() == 1u);  // ghost waited for the host's first failure
  // The right password waits as long as a wrong one would, then gets in.
  LoginResult ok = from("10.0.0.1", "tm", "tm-secret");
  ASSERT_NE(ok.session, nullptr);
  const std::vector<long> w = waits();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_GT(w[0], 50);  // two failures of the host: 100 ms counted from the last
  EXPECT_LE(w[0], 100);
  // A client that goes away while it waits is refused unchecked and counted for nothing.
  EXPECT_EQ(from("10.0.0.1", "tm", "tm-secret", false).refusal.number, num(Msg::kLoginFailed));
  ASSERT_EQ(waits().size(), 1u);
  // What the administrator sees: the host's two failures, ghost's one; tm's are forgotten.
  auto sa = login("sa");
  ASSERT_NE(sa, nullptr);
  const Reply list = sa->language("admin list logins");
  const Item *rows = list.first(ItemKind::kRowResult);
  ASSERT_NE(rows, nullptr);
  std::string seen;
  for (const auto &r : rows->rows) {
    seen += r[0].text + " " + r[1].text + " " + std::to_string(r[2].i) + ";";
    EXPECT_GE(r[3].i, 0);
    EXPECT_LE(r[3].i, 200);
  }
  EXPECT_EQ(seen, "peer 10.0.0.1 2;user ghost 1;");
  // Another host's client of another user does not wait.
  ASSERT_NE(from("10.0.0.2", "app", "app-secret").session, nullptr);
  EXPECT_TRUE(waits().empty());
}

TEST_F(LoginTest, WithoutAWaiterTheEngineSleepsTheBackOffItself) {
  EXPECT_EQ(engine_->login("tm", "wrong", "x").session, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(engine_->login("tm", "tm-secret", "x").session, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(50));
}

TEST_F(LoginTest, AnOldHashIsStoredAgainWithTheRoundsOfNowOnceALoginProvesIt) {
  iterations_ = 7;
  engine_->close();
  reopen();  // the users of the file keep their 2 rounds
  EXPECT_EQ(engine_->login("app", "wrong", "x").session, nullptr);
  // Two logins of tm at once: both get in, and one new hash is stored.
  std::thread other([&] { EXPECT_NE(engine_->login("tm", "tm-secret", "x").session, nullptr); });
  EXPECT_NE(engine_->login("tm", "tm-secret", "x").session, nullptr);
  other.join();
  for (const StoredUser &u : stored()) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(u.iterations, u.name == "tm" ? 7u : 2u);
  }
  reopen();
  EXPECT_NE(engine_->login("tm", "tm-secret", "x").session, nullptr);
  EXPECT_EQ(engine_->login("tm", "tm-secrets", "x").session, nullptr);
}

}  // namespace
}  // namespace qvs::test
