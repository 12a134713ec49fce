// qvsd under abuse on the loopback: attackers from other loopback addresses (so that the
// server sees other hosts) reconnect pre-login sockets, hold warm sessions that send a cheap
// request every half second, guess passwords and send names made to forge log lines, all in
// bounded loops, while a real client logs in and works and an operator looks in. The bounds
// are generous: what is asserted is that they get in and are served, and that the log holds
// no forged line; nothing is timed.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/qvsd/qvsd_process.h"
#include "system/qvsd/wire_peer.h"
#include "unit/client/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kTmPassword = "tm-pass";
constexpr const char *kAppPassword = "app-pass";
constexpr const char *kAdminPassword = "adm-pass";
// What the forging names try to slip into the log as a line of its own.
constexpr const char *kForged = "login of adm (console) from 127.0.0.1:1: session 1";

class QvsdAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    raise_descriptor_limit();
    // 40 slots, so the attackers below can try to take them all: a quarter of them for
    // connections that have not logged in, 30 sessions a host or a user, 4 for the operator.
    qvsd_ = std::make_unique<QvsdProcess>();
    std::string error;
    ASSERT_TRUE(qvsd_->start(
        {"--db", dir_.file("qvs.db"), "--name", "QVSA", "--log", dir_.file("qvsd.log"),
         "--max-connections", "40", "--login-timeout-ms", "3000", "--user",
         std::string("tm:") + kTmPassword, "--user", std::string("app:") + kAppPassword, "--user",
         std::string("adm:") + kAdminPassword + ":admin"},
        &error))
        << error;
  }
  void TearDown() override {
    stop_.store(true);
    for (std::thread &t : attackers_) t.join();
    if (qvsd_ && qvsd_->running()) {
      qvsd_->signal(SIGTERM);
      EXPECT_NE(qvsd_->wait_exit(30000), -1);
    }
  }

  // Runs fn in a loop on its own thread until the test is over (bounded: at most `rounds`).
  void attack(int rounds, std::function<void(int)> fn) {
    attackers_.emplace_back([this, rounds, fn] {
      for (int i = 0; i < rounds && !stop_.load(); ++i) fn(i);
    });
  }
  void pause(int ms) const {
    for (int i = 0; i < ms / 10 && !stop_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Logs in as `user` from 127.0.0.1, again and again, within the bound; null if never.
  std::unique_ptr<WirePeer> get_in(const std::string &user, const std::string &password,
                                   int *attempts) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      ++*attempts;
      auto p = std::make_unique<WirePeer>(qvsd_->port());
      if (p->connected() && p->login(user, password, "real client") == "ok") return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  TempDir dir_;
  std::unique_ptr<QvsdProcess> qvsd_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> attackers_;
};

TEST_F(QvsdAbuseTest, ARealClientAndAnOperatorGetInAndTheLogHoldsNoForgedLine) {
  // Four hosts reconnecting ten silent sockets each, four times a second.
  for (int h = 0; h < 4; ++h) {
    const std::string host = "127.0.0." + std::to_string(2 + h);
    attack(200, [this, host](int) {
      std::vector<std::unique_ptr<WirePeer>> socks;
      for (int i = 0; i < 10; ++i)
        socks.push_back(std::make_unique<WirePeer>(qvsd_->port(), host.c_str()));
      pause(250);
    });
  }
  // Warm sessions of an account the attacker holds: as many as it is let have, each asking
  // for a key every half second.
  attack(1, [this](int) {
    std::vector<std::unique_ptr<WirePeer>> warm;
    for (int round = 0; round < 200 && !stop_.load(); ++round) {
      if (warm.size() < 40) {
        auto p = std::make_unique<WirePeer>(qvsd_->port(), "127.0.0.6");
        if (p->connected() && p->login("app", kAppPassword, "warm") == "ok")
          warm.push_back(std::move(p));
      }
      for (auto &w : warm) w->language("select w");
      pause(warm.size() < 40 ? 20 : 500);
    }
  });
  // Password guessing against the operator's account, from two connections of one host.
  for (int g = 0; g < 2; ++g) {
    attack(400, [this, g](int i) {
      WirePeer p(qvsd_->port(), "127.0.0.7");
      p.login("adm", "guess-" + std::to_string(g) + "-" + std::to_string(i), "guesser");
    });
  }
  // Names made to end their line and forge another, refused and (as an application name)
  // accepted.
  attack(200, [this](int i) {
    WirePeer p(qvsd_->port(), "127.0.0.8");
    if (i % 2 == 0) {
      p.login(std::string("ghost\n2024-01-01 00:00:00.000 qvsd[1]: ") + kForged, "x", "\r\nx");
    } else {
      p.login("app", kAppPassword, std::string("\n") + kForged);
    }
    pause(50);
  });

  // Let the attackers fill what they can.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int attempts = 0;
  std::unique_ptr<WirePeer> tm = get_in("tm", kTmPassword, &attempts);
  ASSERT_NE(tm, nullptr) << attempts << " attempts\n" << read_text_file(dir_.file("qvsd.log"));
  // It works: data and a branch carried to its commit.
  EXPECT_EQ(tm->language("insert w 0"), "done");
  EXPECT_EQ(tm->dtm("$beginZorDtmXact", "real", 1, 0x10), "status(0) done");
  EXPECT_EQ(tm->language("update w add 1"), "done");
  EXPECT_EQ(tm->dtm("$detachZorDtmXact", "real", 2, 0), "status(1) done");
  EXPECT_EQ(tm->dtm("$prepareZorDtmXact", "real", 7, 0), "status(7) done");
  EXPECT_EQ(tm->dtm("$commitZorDtmXact", "real", 100, 0), "status(100) done");
  EXPECT_EQ(tm->language("select w"), "rows(w,1,;) done");
  // The operator gets in too, and sees the attacker held to its caps.
  int operator_attempts = 0;
  std::unique_ptr<WirePeer> op = get_in("adm", kAdminPassword, &operator_attempts);
  ASSERT_NE(op, nullptr) << operator_attempts << " attempts";
  const std::string sessions = op->language("admin list sessions");
  size_t warm = 0;
  for (size_t at = sessions.find(",app,warm,"); at != std::string::npos;
       at = sessions.find(",app,warm,", at + 1)) {
    ++warm;
  }
  EXPECT_LE(warm, 30u) << sessions;
  RecordProperty("real_client_attempts", attempts);
  RecordProperty("operator_attempts", operator_attempts);
  RecordProperty("warm_sessions", static_cast<int>(warm));
  EXPECT_NE(op->language("admin list logins").find("peer,127.0.0.7,"), std::string::npos);

  stop_.store(true);
  for (std::thread &t : attackers_) t.join();
  attackers_.clear();
  // Every line is qvsd's own; none is one a name carried in.
  const std::string log = read_text_file(dir_.file("qvsd.log"));
  const std::regex own("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} qvsd\\[" +
                       std::to_string(qvsd_->pid()) + "\\]: (.*)$");
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, own)) << line;
    EXPECT_NE(m[1].str().rfind(kForged, 0), 0u) << line;
  }
  EXPECT_GT(n, 0u);
  EXPECT_NE(log.find("\\x0a"), std::string::npos);
  for (const char *secret : {kTmPassword, kAppPassword, kAdminPassword, "guess-"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
