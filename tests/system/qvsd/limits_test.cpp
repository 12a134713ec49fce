// qvsd under many, idle and slow clients, its branch time-out and what its log shows of user
// names, through raw sockets that speak the protocol (or nothing at all). Loopback only,
// ports chosen by qvsd; no timed assertion: outcomes are polled for, within bounds.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvs/wire.h"
#include "system/qvsd/qvsd_process.h"
#include "system/qvsd/wire_peer.h"
#include "unit/client/temp_dir.h"

namespace {

namespace wire = qvs::wire;

constexpr const char *kTmPassword = "tm-pass";
constexpr const char *kAdminPassword = "adm-pass";

// Waits (at most 10 s) until pred() holds.
bool eventually(const std::function<bool()> &pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class QvsdLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    raise_descriptor_limit();
  }
  void TearDown() override {
    if (qvsd_ && qvsd_->running()) {
      qvsd_->signal(SIGTERM);
      EXPECT_NE(qvsd_->wait_exit(20000), -1);
    }
  }

  void start(const std::vector<std::string> &more) {
    std::vector<std::string> args = {"--db",   dir_.file("qvs.db"),
                                     "--name", "QVSL",
                                     "--log",  dir_.file("qvsd.log"),
                                     "--user", std::string("tm:") + kTmPassword,
                                     "--user", std::string("adm:") + kAdminPassword + ":admin"};
    args.insert(args.end(), more.begin(), more.end());
    qvsd_ = std::make_unique<QvsdProcess>();
    std::string error;
    ASSERT_TRUE(qvsd_->start(args, &error)) << error;
  }

  std::unique_ptr<WirePeer> logged_in(const std::string &user, const std::string &password) {
    auto p = std::make_unique<WirePeer>(qvsd_->port());
    EXPECT_TRUE(p->connected());
    EXPECT_EQ(p->login(user, password), "ok");
    return p;
  }

  std::string log() const { return read_text_file(dir_.file("qvsd.log")); }
  bool log_has(const std::string &text) const {
    return file_comes_to_hold(dir_.file("qvsd.log"), text);
  }

  // A line of /proc/PID/status ("Threads", "VmRSS"), as a number.
  long proc_status(const char *field) const {
    std::ifstream in("/proc/" + std::to_string(qvsd_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(std::string(field) + ":", 0) == 0)
        return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
  }
  long open_fds() const {
    DIR *d = opendir(("/proc/" + std::to_string(qvsd_->pid()) + "/fd").c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 2;
  }

  TempDir dir_;
  std::unique_ptr<QvsdProcess> qvsd_;
};

TEST_F(QvsdLimitsTest, UserAndApplicationNamesAreMaskedThenEscapedInTheLog) {
  start({"--user", "op-Pxyz9:op-pass", "--user", "tm-Psecret1:pw1", "--user", "tm-psecret2:pw2"});
  // Names that try to end their line and write one of their own, refused and accepted. The
  // refusal is the first of its kind: its line is written at once.
  const std::string forged = "login of op (admin-console) from 127.0.0.1:1: session 1";
  {
    WirePeer p(qvsd_->port());
    EXPECT_EQ(p.login("ghost\n2024-01-01 00:00:00.000 qvsd[1]: " + forged, "x"),
              "refused(30001: Login failed.)");
  }
  auto op = logged_in("op-Pxyz9", "op-pass");
  auto tm1 = logged_in("tm-Psecret1", "pw1");
  auto tm2 = logged_in("tm-psecret2", "pw2");
  {
    WirePeer p(qvsd_->port());
    EXPECT_EQ(p.login("tm", kTmPassword, std::string("app\r\n", 5) + forged + "\\-Pjunk"), "ok");
  }
  ASSERT_TRUE(log_has("login of op-P******** (limits) from 127.0.0.1:")) << log();
  ASSERT_TRUE(
      log_has("login of tm (app\\x0d\\x0alogin of op (admin-console) from "
              "127.0.0.1:1: session 1\\x5c-P********) from 127.0.0.1:"))
      << log();
  const std::string text = log();
  EXPECT_NE(text.find("login of tm-P******** (limits) from "), std::string::npos) << text;
  EXPECT_NE(text.find("login of tm-p******** (limits) from "), std::string::npos) << text;
  EXPECT_NE(text.find("login of ghost\\x0a2024-01-01 00:00:00.000 qvsd[1]: " + forged +
                      " (limits) from 127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refused: Login failed. (1 refused since the last such line)"),
            std::string::npos)
      << text;
  for (const char *secret : {"secret1", "secret2", "xyz9", "junk"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Every line is one of qvsd's own, and none is the forged one.
  const std::regex own("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} qvsd\\[" +
                       std::to_string(qvsd_->pid()) + "\\]: (.*)$");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, own)) << line;
    EXPECT_NE(m[1].str().rfind("login of op (", 0), 0u) << line;
  }
}

TEST_F(QvsdLimitsTest, FaultsAreInjectedOnlyWhenAllowedAndEveryAdminCommandIsLogged) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    if (allowed) {
      qvsd_->signal(SIGTERM);
      ASSERT_NE(qvsd_->wait_exit(20000), -1);
      start({"--allow-fault-injection"});
    } else {
      start({});
    }
    auto tm = logged_in("tm", kTmPassword);
    auto adm = logged_in("adm", kAdminPassword);
    const std::string id = std::to_string(tm->session());
    const std::string refused = "msg(30027) fail";
    EXPECT_EQ(adm->language("admin drop " + id), allowed ? "done" : refused);
    EXPECT_EQ(adm->language("admin logins off"), allowed ? "done" : refused);
    EXPECT_EQ(adm->language("admin list sessions").substr(0, 5), "rows(");
    // An administrator gets in with logins off, and turns them on again.
    auto adm2 = logged_in("adm", kAdminPassword);
    EXPECT_EQ(adm2->language("admin logins on"), "done");
    EXPECT_EQ(tm->language("select k"), allowed ? "dropped" : "rows() done");
    const std::string by =
        "admin command of session " + std::to_string(adm->session()) + " (adm): ";
    EXPECT_TRUE(log_has(by + "drop " + id + (allowed ? ": done" : ": refused: "))) << log();
    EXPECT_TRUE(log_has(by + "list sessions: done")) << log();
    EXPECT_TRUE(log_has("admin command of session " + std::to_string(adm2->session()) +
                        " (adm): logins on: done"))
        << log();
  }
}

TEST_F(QvsdLimitsTest, FailedLoginsBackOffPerPeerAndUserAndTheirLinesAreCounted) {
  start({"--login-backoff-ms", "20", "--login-backoff-max-ms", "100"});
  const int guesses = 12;
  for (int i = 0; i < guesses; ++i) {
    WirePeer p(qvsd_->port(), "127.0.0.2");
    ASSERT_TRUE(p.connected());
    EXPECT_EQ(p.login("tm", "guess" + std::to_string(i)), "refused(30001: Login failed.)");
  }
  auto adm = logged_in("adm", kAdminPassword);
  const std::string list = adm->language("admin list logins");
  EXPECT_NE(list.find("peer,127.0.0.2," + std::to_string(guesses) + ","), std::string::npos)
      << list;
  EXPECT_NE(list.find("user,tm," + std::to_string(guesses) + ","), std::string::npos) << list;
  EXPECT_EQ(list.find("127.0.0.1"), std::string::npos) << list;
  // The right password still gets in, after the back-off; then tm's count is gone.
  EXPECT_NE(logged_in("tm", kTmPassword), nullptr);
  EXPECT_EQ(adm->language("admin list logins").find("user,tm,"), std::string::npos);
  // A dozen refusals at once, from another host: fewer lines than refusals, each counting
  // the refusals since the one before.
  std::vector<std::thread> at_once;
  for (int i = 0; i < guesses; ++i) {
    at_once.emplace_back([&, i] {
      WirePeer p(qvsd_->port(), "127.0.0.3");
      EXPECT_EQ(p.login("app", "guess" + std::to_string(i)), "refused(30001: Login failed.)");
    });
  }
  for (std::thread &t : at_once) t.join();
  const std::string text = log();
  size_t lines = 0;
  for (size_t at = text.find("refused: Login failed. ("); at != std::string::npos;
       at = text.find("refused: Login failed. (", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 2u * guesses) << text;
  EXPECT_NE(text.find("refused: Login failed. (1 refused since the last such line)"),
            std::string::npos)
      << text;
}

TEST_F(QvsdLimitsTest, AnAbandonedBranchIsRolledBackAfterTheBranchTimeOut) {
  start({"--branch-timeout-ms", "0"});
  {
    // A TM process that ends two branches, prepares one, and dies.
    auto tm = logged_in("tm", kTmPassword);
    ASSERT_EQ(tm->language("insert k v0"), "done");
    ASSERT_EQ(tm->dtm("$beginZorDtmXact", "ended", 1, 0x10), "status(0) done");
    ASSERT_EQ(tm->language("update k set v1"), "done");
    ASSERT_EQ(tm->dtm("$detachZorDtmXact", "ended", 2, 0), "status(1) done");
    ASSERT_EQ(tm->dtm("$beginZorDtmXact", "prepared", 1, 0x10), "status(0) done");
    ASSERT_EQ(tm->language("insert p v"), "done");
    ASSERT_EQ(tm->dtm("$detachZorDtmXact", "prepared", 2, 0), "status(1) done");
    ASSERT_EQ(tm->dtm("$prepareZorDtmXact", "prepared", 7, 0), "status(7) done");
  }
  auto adm = logged_in("adm", kAdminPassword);
  ASSERT_EQ(adm->language("admin list branches").substr(0, 5), "rows(");
  EXPECT_NE(adm->language("admin list branches").find("ended,detached,0,1,"), std::string::npos);
  ASSERT_EQ(adm->language("admin set branch_timeout_ms 50"), "done");
  ASSERT_TRUE(eventually([&] {
    return adm->language("admin list branches").find("ended,") == std::string::npos;
  })) << log();
  EXPECT_NE(adm->language("admin list branches").find("prepared,prepared,0,1,-1,"),
            std::string::npos);
  // The old value is back and the key is free at once.
  EXPECT_EQ(adm->language("update k set v2"), "done");
  EXPECT_EQ(adm->language("select k"), "rows(k,v2,;) done");
  EXPECT_TRUE(log_has("branch ended rolled back: no session attached for ")) << log();
}

TEST_F(QvsdLimitsTest, ManyIdleAndSlowClientsDoNotLockOthersOut) {
  // The usual limit of 512 connections; a login time-out that does not end during the test.
  start({"--login-timeout-ms", "600000"});
  auto worker = logged_in("tm", kTmPassword);
  ASSERT_EQ(worker->language("insert w 0"), "done");
  const long threads_before = proc_status("Threads");
  const long fds_before = open_fds();
  const auto settled = [&] {
    return eventually(
        [&] { return proc_status("Threads") == threads_before && open_fds() == fds_before; });
  };

  // Peers that announce a login of 1 MiB and send no more get no room for it.
  for (int i = 0; i < 8; ++i) {
    WirePeer p(qvsd_->port());
    ASSERT_TRUE(p.send(std::string("\x00\x10\x00\x00\x01", 5)));
    EXPECT_EQ(p.next(10000), "error(frame too long)");
  }
  ASSERT_TRUE(settled());

  // Twice: more peers than slots, none of which ever sends a byte.
  long peak_rss[2] = {0, 0};
  int updates = 0;
  for (long &peak : peak_rss) {
    std::vector<std::unique_ptr<WirePeer>> idle;
    for (int i = 0; i < 600; ++i) {
      idle.push_back(std::make_unique<WirePeer>(qvsd_->port()));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // They are accepted in the order they connected, and at most a quarter of the limit of
    // them may wait for a login: each later one takes the slot of the oldest. The newest 128
    // are left waiting; every older one was closed.
    const size_t kept = 128;
    for (size_t i = 0; i + kept < idle.size(); ++i) {
      ASSERT_EQ(idle[i]->next(20000), "closed") << i;
    }
    for (size_t i = idle.size() - kept; i < idle.size(); ++i) {
      ASSERT_EQ(idle[i]->next(0), "!timeout") << i;
    }
    // The session that got in before goes on being served, and a newcomer gets in.
    for (int i = 0; i < 10; ++i, ++updates) ASSERT_EQ(worker->language("update w add 1"), "done");
    EXPECT_NE(logged_in("tm", kTmPassword), nullptr);
    // A thread and a descriptor per slot, no more (and a few of connections closing now).
    EXPECT_LE(proc_status("Threads"), threads_before + static_cast<long>(kept) + 16);
    EXPECT_LE(open_fds(), fds_before + static_cast<long>(kept) + 16);
    peak = proc_status("VmRSS");
    idle.clear();
    ASSERT_TRUE(settled()) << proc_status("Threads") << " threads, " << open_fds() << " fds";
  }
  // Memory does not grow from one flood to the next.
  EXPECT_LE(peak_rss[1], peak_rss[0] + peak_rss[0] / 4 + 32768) << "KiB";
  EXPECT_TRUE(log_has(": closed to make room for a new client (")) << log();
  auto after = logged_in("tm", kTmPassword);
  EXPECT_EQ(after->language("select w"), "rows(w," + std::to_string(updates) + ",;) done");
}

TEST_F(QvsdLimitsTest, AConnectionThatDoesNotLogInInTimeGivesUpItsSlot) {
  start({"--max-connections", "2", "--login-timeout-ms", "300"});
  WirePeer silent1(qvsd_->port());
  WirePeer silent2(qvsd_->port());
  // Refused while the two may still log in; let in once their time is over.
  ASSERT_TRUE(eventually([&] {
    WirePeer p(qvsd_->port());
    return p.login("tm", kTmPassword) == "ok";
  })) << log();
  for (WirePeer *p : {&silent1, &silent2}) {
    const std::string end = p->next(10000);
    EXPECT_TRUE(end == "error(no login in time)" || end == "closed") << end;
  }
}

TEST_F(QvsdLimitsTest, AnIdleSessionGivesUpItsSlotButNotOneWithABranchOrARequest) {
  start({"--max-connections", "4", "--idle-timeout-ms", "200", "--lock-wait-ms", "30000",
         "--max-sessions-per-peer", "4", "--max-sessions-per-user", "4"});
  std::vector<std::unique_ptr<WirePeer>> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(logged_in("tm", kTmPassword));
    ASSERT_EQ(s[i]->dtm("$beginZorDtmXact", "b" + std::to_string(i), 1, 0x10), "status(0) done");
  }
  ASSERT_EQ(s[0]->language("insert k v"), "done");
  // Every session has its branch attached: a new client is refused, and told why.
  {
    WirePeer c(qvsd_->port());
    EXPECT_EQ(c.login("tm", kTmPassword),
              "refused(30029: The server has no free connection: all 4 are in use and none is "
              "idle. Try again later.)");
  }
  // Session 2 lets go of its branch but has a request waiting for a lock; session 3 lets go
  // of its branch and sits idle. Only session 3 may give up its slot.
  ASSERT_EQ(s[2]->dtm("$detachZorDtmXact", "b2", 2, 0), "status(1) done");
  ASSERT_TRUE(s[2]->send_language("update k set other"));
  ASSERT_EQ(s[3]->dtm("$detachZorDtmXact", "b3", 2, 0), "status(1) done");
  std::unique_ptr<WirePeer> newcomer;
  ASSERT_TRUE(eventually([&] {
    newcomer = std::make_unique<WirePeer>(qvsd_->port());
    return newcomer->login("tm", kTmPassword) == "ok";
  })) << log();
  EXPECT_EQ(s[3]->next(10000), "closed");
  EXPECT_TRUE(log_has("session " + std::to_string(s[3]->session()) + " from 127.0.0.1:")) << log();
  EXPECT_EQ(log().find("session " + std::to_string(s[2]->session()) + " from"), std::string::npos);
  // Its ended branch is not its session's: it stays.
  EXPECT_EQ(newcomer->dtm("$statusZorDtmXact", "b3", 0, 0), "status(2) done");
  // The waiting request was left alone: it completes once the lock is free.
  EXPECT_EQ(s[0]->dtm("$detachZorDtmXact", "b0", 2, 0), "status(1) done");
  EXPECT_EQ(s[0]->dtm("$rollbackZorDtmXact", "b0", 101, 0), "status(101) done");
  EXPECT_EQ(s[2]->next(10000), "done");
}

TEST_F(QvsdLimitsTest, SessionsAreCappedPerPeerAndUserAndAFewSlotsKeptForAdministrators) {
  start({"--max-connections", "16", "--admin-slots", "2", "--max-sessions-per-peer", "8",
         "--max-sessions-per-user", "6", "--idle-timeout-ms", "0", "--user", "app:app-pass",
         "--user", "bat:bat-pass"});
  std::vector<std::unique_ptr<WirePeer>> held;
  const auto from = [&](const char *host, const std::string &user, const std::string &password) {
    held.push_back(std::make_unique<WirePeer>(qvsd_->port(), host));
    return held.back()->login(user, password);
  };
  const std::string again = " Try again later.)";
  for (int i = 0; i < 6; ++i) ASSERT_EQ(from("127.0.0.2", "tm", kTmPassword), "ok") << i;
  EXPECT_EQ(from("127.0.0.2", "tm", kTmPassword),
            "refused(30031: The server takes at most 6 sessions of one user." + again);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(from("127.0.0.2", "app", "app-pass"), "ok") << i;
  EXPECT_EQ(from("127.0.0.2", "app", "app-pass"),
            "refused(30030: The server takes at most 8 sessions from one address." + again);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(from("127.0.0.3", "bat", "bat-pass"), "ok") << i;
  // 14 sessions: the other two slots are an administrator's alone.
  EXPECT_EQ(from("127.0.0.4", "app", "app-pass"),
            "refused(30029: The server has no free connection: all 14 are in use and none is "
            "idle." +
                again);
  // From the address at its cap too, and as the user at its cap would be.
  EXPECT_EQ(from("127.0.0.2", "adm", kAdminPassword), "ok");
  EXPECT_EQ(from("127.0.0.2", "adm", kAdminPassword), "ok");
  EXPECT_NE(held.back()->language("admin list sessions").find("adm"), std::string::npos);
  // Every slot is taken now.
  EXPECT_EQ(from("127.0.0.2", "adm", kAdminPassword),
            "refused(30029: The server has no free connection: all 16 are in use and none is "
            "idle." +
                again);
  // A session that goes makes room again.
  held[0].reset();
  EXPECT_TRUE(eventually([&] { return from("127.0.0.4", "app", "app-pass") == "ok"; })) << log();
}

TEST_F(QvsdLimitsTest, CancelAndLogoutReachEveryBlockedRequestOfAConnection) {
  start({"--lock-wait-ms", "30000"});
  auto holder = logged_in("tm", kTmPassword);
  auto waiter = logged_in("tm", kTmPassword);
  ASSERT_EQ(holder->language("insert k v"), "done");
  ASSERT_EQ(holder->dtm("$beginZorDtmXact", "b", 1, 0x10), "status(0) done");
  ASSERT_EQ(holder->language("update k set mine"), "done");
  // A cancel sent right behind its request, blocked or not yet: it ends the wait, again and
  // again on the same connection, with requests that do not block in between.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waiter->send_language("update k set yours"));
    ASSERT_TRUE(waiter->send(wire::encode_cancel(waiter->last_seq())));
    EXPECT_EQ(waiter->next(10000), "cancelled: msg(30016) fail");
    EXPECT_EQ(waiter->language("insert other" + std::to_string(i) + " v"), "done");
  }
  // A cancel of another request number is ignored: the request waits on and completes once
  // the lock is free.
  ASSERT_TRUE(waiter->send_language("update k set yours"));
  ASSERT_TRUE(waiter->send(wire::encode_cancel(waiter->last_seq() + 7)));
  ASSERT_EQ(holder->dtm("$detachZorDtmXact", "b", 2, 0), "status(1) done");
  ASSERT_EQ(holder->dtm("$rollbackZorDtmXact", "b", 101, 0), "status(101) done");
  EXPECT_EQ(waiter->next(10000), "done");
  // A logout while a request waits ends the request and the session.
  ASSERT_EQ(holder->dtm("$beginZorDtmXact", "b2", 1, 0x10), "status(0) done");
  ASSERT_EQ(holder->language("update k set again"), "done");
  ASSERT_TRUE(waiter->send_language("select k"));
  ASSERT_TRUE(waiter->send(wire::encode_logout()));
  EXPECT_EQ(waiter->next(10000), "dropped");
  EXPECT_EQ(waiter->next(10000), "logout done");
  EXPECT_EQ(waiter->next(10000), "closed");
  EXPECT_TRUE(log_has("logout of session " + std::to_string(waiter->session()))) << log();
}

}  // namespace
