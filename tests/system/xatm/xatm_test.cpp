// xatm run as an operator runs it: the demo, a crash after prepare resolved by a new process,
// checks of good and bad open strings, the benchmark mode, and the refusal of bad arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "qvs/engine.h"
#include "tests/system/qvsd/qvsd_process.h"
#include "tests/system/xatm/xatm_process.h"
#include "tools/xatm/app.h"
#include "tools/xatm/driver.h"
#include "tools/xatm/road.h"

namespace zortest {
namespace {

constexpr int kFailed = 1, kUsage = 2, kNoLibrary = 3, kSetup = 4, kAfterPrepare = 5;

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string first_line(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

// The work directory of a demo, with the open strings and the configuration a later process
// needs.
struct DemoWorkDir {
  TempDir tmp;
  std::string dir = tmp.file("work");
  std::map<std::string, std::string> env{{"XACONFIGFILE", dir + "/xa_config"}};
  std::string open1() const { return first_line(read_file(dir + "/rm1.open")); }
  std::string password() const {
    const std::string o = open1();
    const size_t at = o.find("-P");
    return o.substr(at + 2, o.find(' ', at) - at - 2);
  }
  std::optional<std::string> value(const std::string &server, const std::string &key) const {
    return server_value(dir + "/interfaces", server, "xatm", password(), key);
  }
};

class XatmDemoTest : public ::testing::TestWithParam<const char *> {};

TEST_P(XatmDemoTest, CommitsRollsBackAndLeavesNothingBehind) {
  TempDir tmp;
  const XatmRun r = run_xatm({"demo", "--tm", GetParam()}, {{"TMPDIR", tmp.path()}}, tmp);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // 100 - 30 + 5 on the first server, 100 + 30 on the second: the rolled-back 50 is gone.
  const size_t final_data = r.out.find("final data:");
  ASSERT_NE(final_data, std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out.substr(final_data), "QVSA: alice = 75\n  QVSB: bob = 130\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "xa_prepare(rmid 2, ")) << r.out;
  EXPECT_TRUE(contains(r.out, ", TMONEPHASE) -> XA_OK (0)")) << r.out;
  EXPECT_TRUE(contains(r.out, "-> XA_RDONLY (3)")) << r.out;
  EXPECT_TRUE(contains(r.out, "-P********")) << r.out;
  // The work directory went away with the servers in it, and the output says where it was.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("work directory " + tmp.path() +
                                                  "/xatm-demo[^ ]* removed \\(--keep keeps it")))
      << r.out;
  for (const auto &e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(contains(e.path().filename().string(), "xatm-demo")) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Tms, XatmDemoTest, ::testing::Values("TUX", "TXS", "TXS2", "MTS"));

TEST(XatmDemoDir, KeepsThePasswordOutOfEverythingShown) {
  TempDir tmp;
  const std::string dir = tmp.file("work");
  const XatmRun r = run_xatm({"demo", "--dir", dir}, {}, tmp);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string open = first_line(read_file(dir + "/rm1.open"));
  const size_t at = open.find("-P");
  ASSERT_NE(at, std::string::npos) << open;
  const std::string password = open.substr(at + 2, open.find(' ', at) - at - 2);
  ASSERT_GE(password.size(), 16u);
  EXPECT_FALSE(contains(r.out + r.err, password));
  const std::string log = read_file(dir + "/xa.log");
  EXPECT_FALSE(log.empty());
  EXPECT_FALSE(contains(log, password));
  EXPECT_EQ(std::filesystem::status(dir + "/rm1.open").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second demo in the same directory would meet the first one's servers and users.
  const XatmRun again = run_xatm({"demo", "--dir", dir}, {}, tmp);
  EXPECT_EQ(again.exit_code, kSetup);
  EXPECT_TRUE(contains(again.err, "is not empty")) << again.err;
}

TEST(XatmRecovery, PreparedBranchesAreListedAndResolvedByANewProcess) {
  DemoWorkDir d;
  const XatmRun crash = run_xatm({"demo", "--dir", d.dir, "--crash-after-prepare"}, {}, d.tmp);
  ASSERT_EQ(crash.exit_code, kAfterPrepare) << crash.out << crash.err;

  const XatmRun list = run_xatm({"recover", "--open-file", d.dir + "/rm1.open"}, d.env, d.tmp);
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_TRUE(contains(list.out, "in doubt on rmid 1: 1 branch\n")) << list.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list.out, m,
                                std::regex("\n  (58544d:[0-9a-f]+:726d31)  gtrid "
                                           "\"xatm-demo-[0-9]+-1\", bqual \"rm1\"")))
      << list.out;
  const std::string xid1 = m[1];

  const XatmRun check = run_xatm({"check", "--open", d.open1()}, d.env, d.tmp);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_TRUE(contains(check.out, "1 branch in doubt")) << check.out;

  // An XID that is not in doubt is refused, and nothing is resolved.
  const std::string other = xid1.substr(0, xid1.size() - 2) + "39";
  const XatmRun wrong = run_xatm({"recover", "--open", d.open1(), "--commit", other}, d.env, d.tmp);
  EXPECT_EQ(wrong.exit_code, kFailed);
  EXPECT_TRUE(contains(wrong.err, other + " is not in doubt on rmid 1")) << wrong.err;
  EXPECT_FALSE(contains(wrong.out, "xa_commit(")) << wrong.out;

  const XatmRun commit =
      run_xatm({"recover", "--open", d.open1(), "--commit", "all"}, d.env, d.tmp);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  EXPECT_TRUE(contains(commit.out, "xa_commit(rmid 1, " + xid1 + ", TMNOFLAGS) -> XA_OK (0)"))
      << commit.out;
  EXPECT_TRUE(contains(commit.out, "committed: 1 of 1 branch\n")) << commit.out;
  EXPECT_EQ(d.value("QVSA", "alice"), "70");

  // The second branch by its XID, rolled back: the operator's decision stands on its server.
  const XatmRun list2 =
      run_xatm({"recover", "--open-file", d.dir + "/rm2.open", "--rmid", "2"}, d.env, d.tmp);
  ASSERT_TRUE(std::regex_search(list2.out, m, std::regex("\n  (58544d:[0-9a-f]+:726d32)  ")))
      << list2.out;
  const std::string xid2 = m[1];
  const XatmRun rollback =
      run_xatm({"recover", "--open-file", d.dir + "/rm2.open", "--rmid", "2", "--rollback", xid2},
               d.env, d.tmp);
  ASSERT_EQ(rollback.exit_code, 0) << rollback.out << rollback.err;
  EXPECT_TRUE(contains(rollback.out, "rolled back: 1 of 1 branch\n")) << rollback.out;
  EXPECT_EQ(d.value("QVSB", "bob"), "100");

  for (const char *rm : {"rm1.open", "rm2.open"}) {
    const XatmRun after = run_xatm({"recover", "--open-file", d.dir + "/" + rm}, d.env, d.tmp);
    EXPECT_TRUE(contains(after.out, ": 0 branches\n")) << after.out;
  }
}

// Completes the one prepared branch of a server's file heuristically, as an administrator
// would while the TM is away; false when there is not exactly one.
bool complete_heuristically(const std::string &db, const std::string &server, qvs::Heuristic how) {
  qvs::EngineOptions o;
  o.server_name = server;
  std::shared_ptr<qvs::Engine> e = qvs::Engine::open(db, o);
  if (!e) return false;
  const std::vector<qvs::BranchInfo> b = e->branches();
  const bool done = b.size() == 1 && e->heuristic_complete(b[0].name, how) == 0;
  e->close();
  return done;
}

TEST(XatmRecovery, HeuristicOutcomesAreForgottenAndReportedWhenAgainstTheDecision) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir, "--crash-after-prepare"}, {}, d.tmp).exit_code,
            kAfterPrepare);
  ASSERT_TRUE(complete_heuristically(d.dir + "/qvsa.db", "QVSA", qvs::Heuristic::kRollback));
  ASSERT_TRUE(complete_heuristically(d.dir + "/qvsb.db", "QVSB", qvs::Heuristic::kCommit));

  const XatmRun against =
      run_xatm({"recover", "--open-file", d.dir + "/rm1.open", "--commit", "all"}, d.env, d.tmp);
  EXPECT_EQ(against.exit_code, kFailed) << against.out << against.err;
  EXPECT_TRUE(contains(against.out, "in doubt on rmid 1: 1 branch\n")) << against.out;
  EXPECT_TRUE(contains(against.out, "-> XA_HEURRB (6)")) << against.out;
  EXPECT_TRUE(contains(against.out, "xa_forget(rmid 1, ")) << against.out;
  EXPECT_TRUE(contains(against.err, "completed heuristically against the decision: XA_HEURRB"))
      << against.err;

  const XatmRun agreed =
      run_xatm({"recover", "--open-file", d.dir + "/rm2.open", "--rmid", "2", "--commit", "all"},
               d.env, d.tmp);
  EXPECT_EQ(agreed.exit_code, 0) << agreed.out << agreed.err;
  EXPECT_TRUE(contains(agreed.out, "-> XA_HEURCOM (7)")) << agreed.out;
  EXPECT_TRUE(contains(agreed.out, "committed: 1 of 1 branch\n")) << agreed.out;

  // Forgotten: nothing is left in doubt, and each server kept its own outcome.
  for (const char *rm : {"rm1.open", "rm2.open"}) {
    const XatmRun after = run_xatm({"recover", "--open-file", d.dir + "/" + rm}, d.env, d.tmp);
    EXPECT_TRUE(contains(after.out, ": 0 branches\n")) << after.out;
  }
  EXPECT_EQ(d.value("QVSA", "alice"), "100");
  EXPECT_EQ(d.value("QVSB", "bob"), "130");
}

// Leaves n branches of rmid 1 prepared, in a child process that exits without resolving
// them, as a TM that died would. True when all n were prepared.
bool leave_prepared(const DemoWorkDir &d, int n) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XACONFIGFILE", (d.dir + "/xa_config").c_str(), 1);
    xatm::Library lib;
    std::string error;
    CS_CONTEXT *ctx = nullptr;
    if (!xatm::load_library(ZORXA_LIB_PATH, xatm::TmKind::kTux, &lib, &error)) _exit(2);
    xatm::Driver xa(lib, nullptr);
    if (xa.open(1, d.open1()) != XA_OK || lib.ctxinit(d.open1().c_str(), &ctx) != CS_SUCCEED) {
      _exit(3);
    }
    for (int i = 0; i < n; ++i) {
      const XID x = xatm::xatm_xid("held-" + std::to_string(i), "b");
      if (xa.start(x, 1) != XA_OK) _exit(4);
      CS_CONNECTION *c = xatm::published_connection(ctx, "bank_a", "");
      if (c == nullptr || !xatm::run_command(c, "insert held" + std::to_string(i) + " 1").ok ||
          xa.end(x, 1) != XA_OK || xa.prepare(x, 1) != XA_OK) {
        _exit(5);
      }
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// In a child process (the TM type is chosen for good by its first open): `threads` threads
// each open rmid 1 through tm, start a branch of their own and, once every branch is started,
// look up the published connection as xatm's application does. Exit status 0 when every
// thread found a connection, and they were all different (distinct) or all the same one.
int lookups_in_threads(const DemoWorkDir &d, xatm::TmKind tm, int threads, bool distinct) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XACONFIGFILE", (d.dir + "/xa_config").c_str(), 1);
    xatm::Library lib;
    std::string error;
    if (!xatm::load_library(ZORXA_LIB_PATH, tm, &lib, &error)) _exit(2);
    xatm::Driver xa(lib, nullptr);
    const std::string info = d.open1();
    CS_CONTEXT *ctx = nullptr;
    std::mutex m;
    std::condition_variable cv;
    int started = 0, looked = 0;
    std::vector<CS_CONNECTION *> found(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        const XID x = xatm::xatm_xid("own-" + std::to_string(i), "b");
        // Under TUX the process is one thread of control: only the first thread has a branch.
        const bool branch = distinct || i == 0;
        {
          std::unique_lock<std::mutex> l(m);
          if (branch && (xa.open(1, info) != XA_OK || xa.start(x, 1) != XA_OK)) _exit(3);
          if (ctx == nullptr && lib.ctxinit(info.c_str(), &ctx) != CS_SUCCEED) _exit(4);
          ++started;
          cv.notify_all();
          cv.wait(l, [&] { return started == threads; });
        }
        found[static_cast<size_t>(i)] = xatm::published_connection(ctx, "bank_a", "");
        // Every branch stays associated until every thread has looked.
        std::unique_lock<std::mutex> l(m);
        ++looked;
        cv.notify_all();
        cv.wait(l, [&] { return looked == threads; });
        if (branch && (xa.end(x, 1) != XA_OK || xa.rollback(x, 1) != XA_OK)) _exit(5);
      });
    }
    for (std::thread &t : pool) t.join();
    const std::set<CS_CONNECTION *> different(found.begin(), found.end());
    if (different.count(nullptr) != 0) _exit(6);
    _exit(different.size() == (distinct ? found.size() : 1) ? 0 : 7);
  }
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(XatmApplication, FindsItsOwnThreadsConnectionUnderTxsAndTheProcessesUnderTux) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
  // TXS: four threads, four branches at once, each finds its own connection.
  EXPECT_EQ(lookups_in_threads(d, xatm::TmKind::kTxs, 4, true), 0);
  EXPECT_EQ(lookups_in_threads(d, xatm::TmKind::kTxs2, 4, true), 0);
  // TUX: one branch, and every thread of the process finds its connection.
  EXPECT_EQ(lookups_in_threads(d, xatm::TmKind::kTux, 3, false), 0);
}

TEST(XatmRecovery, ListsAndResolvesMoreBranchesThanOneScanBatch) {
  // The scan reads 16 at a time: a full batch, and one more than that.
  for (const int n : {16, 17}) {
    SCOPED_TRACE(n);
    DemoWorkDir d;
    ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
    ASSERT_TRUE(leave_prepared(d, n));
    const XatmRun r =
        run_xatm({"recover", "--open-file", d.dir + "/rm1.open", "--commit", "all"}, d.env, d.tmp);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "in doubt on rmid 1: " + std::to_string(n) + " branches\n"))
        << r.out;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(contains(r.out, "gtrid \"held-" + std::to_string(i) + "\", bqual \"b\"")) << i;
    }
    EXPECT_TRUE(contains(r.out, "committed: " + std::to_string(n) + " of " + std::to_string(n)))
        << r.out;
    const XatmRun after = run_xatm({"recover", "--open-file", d.dir + "/rm1.open"}, d.env, d.tmp);
    EXPECT_TRUE(contains(after.out, ": 0 branches\n")) << after.out;
    EXPECT_EQ(d.value("QVSA", "held" + std::to_string(n - 1)), "1");
  }
}

TEST(XatmCheck, BadOpenStringsFailWithTheReason) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
  const std::string pw = d.password();
  struct Case {
    std::string open;
    const char *code;
    const char *reason;
  };
  const Case cases[] = {
      {"-Nnosuch -Uxatm -P" + pw, "XAER_RMERR (-3)", "unknown LRM"},
      {"-Nbank_a -Uxatm -Pwrong" + pw, "XAER_RMERR (-3)", "login refused"},
      {"-Uxatm -P" + pw, "XAER_RMERR (-3)", "could not be opened"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.open);
    const XatmRun r = run_xatm({"check", "--open", c.open}, d.env, d.tmp);
    EXPECT_EQ(r.exit_code, kFailed) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, std::string("xa_open of rmid 1 with ")));
    EXPECT_TRUE(contains(r.err, std::string("failed with ") + c.code)) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_TRUE(contains(r.err, d.dir + "/xa.log")) << "the place of the library's log";
    EXPECT_FALSE(contains(r.out + r.err, pw));
  }
  // Without any configuration the library itself says what is missing.
  const XatmRun none = run_xatm({"check", "--open", d.open1()}, {}, d.tmp);
  EXPECT_EQ(none.exit_code, kFailed);
  EXPECT_TRUE(contains(none.err, "No $XACONFIGFILE or $ZORLEX found")) << none.err;
  EXPECT_TRUE(contains(none.err, "XAER_INVAL (-5)")) << none.err;

  const XatmRun good = run_xatm({"check", "--open", d.open1()}, d.env, d.tmp);
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_TRUE(contains(good.out, "check: rmid 1 answers; 0 branches in doubt")) << good.out;
}

TEST(XatmBench, RunsWholeBranchesAndCountsThem) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
  for (int round = 1; round <= 2; ++round) {
    const XatmRun r = run_xatm({"bench", "--open", d.open1(), "--n", "40"}, d.env, d.tmp);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("bench: 40 branches .* branches/s"))) << r.out;
    // Every branch added one, committed; the counter survives from round to round.
    EXPECT_EQ(d.value("QVSA", "xatm_bench"), std::to_string(40 * round));
  }
}

// The calls of a bench report: name and count of each line of the table.
std::map<std::string, std::string> bench_calls(const std::string &out) {
  std::map<std::string, std::string> calls;
  const std::regex line("bench: (xa_[a-z]+(?: 1pc)?|update|select) +([0-9]+) +[0-9.]+ +[0-9.]+");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    calls[(*it)[1]] = (*it)[2];
  }
  return calls;
}

TEST(XatmBench, ModesAndTwoResourceManagersDoWhatTheySay) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
  const std::string open2 = first_line(read_file(d.dir + "/rm2.open"));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> calls;
    const char *a, *b;  // the counters after the run
  };
  const Case cases[] = {
      {{"--rms", "2", "--open", open2, "--n", "3", "--trace", "xa"},
       {{"xa_start", "6"},
        {"update", "6"},
        {"xa_end", "6"},
        {"xa_prepare", "6"},
        {"xa_commit", "6"}},
       "3",
       "3"},
      {{"--mode", "1pc", "--n", "4"},
       {{"xa_start", "4"}, {"update", "4"}, {"xa_end", "4"}, {"xa_commit 1pc", "4"}},
       "7",
       "3"},
      {{"--mode", "ro", "--rms", "2", "--open", open2, "--n", "2"},
       {{"xa_start", "4"}, {"select", "4"}, {"xa_end", "4"}, {"xa_prepare", "4"}},
       "7",
       "3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"bench", "--open", d.open1(), "--db-dir", d.dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const XatmRun r = run_xatm(args, d.env, d.tmp);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(bench_calls(r.out), c.calls) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("bench: bound: .* a branch = [0-9.]+ us")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("ratio: [0-9]+ branches/s a process is")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "bench: bound: does not apply: rmid 1's server QVSA is embedded"))
        << r.out;
    EXPECT_EQ(d.value("QVSA", "xatm_bench"), c.a);
    EXPECT_EQ(d.value("QVSB", "xatm_bench"), c.b);
  }
}

// Processes, or TXS threads of control of one process, each on connections of its own and
// counting on its own key: a thread that found another's published connection would count on
// the wrong key, or fail its update inside another thread's branch.
TEST(XatmBench, SeveralProcessesOrThreadsEachCountOnTheirOwnKey) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
  // QVSA becomes a qvsd that every TM process reaches over TCP.
  QvsdProcess qvsd;
  std::string error;
  ASSERT_TRUE(
      qvsd.start({"--db", d.tmp.file("qvsa.db"), "--name", "QVSA", "--listen", "127.0.0.1:0",
                  "--log", d.tmp.file("qvsd.log"), "--user", "xatm:" + d.password()},
                 &error))
      << error;
  std::ofstream(d.dir + "/interfaces", std::ios::trunc)
      << "QVSA tcp 127.0.0.1 " << qvsd.port() << "\n";
  struct Case {
    std::vector<std::string> args;
    const char *from, *each;
    int tms;  // threads of control
  };
  const Case cases[] = {
      {{"--procs", "3"}, "from 3 processes through", "a process", 3},
      {{"--tm", "TXS", "--threads", "3"}, "from 1 process of 3 threads each", "a thread", 3},
      {{"--tm", "TXS2", "--procs", "2", "--threads", "2"},
       "from 2 processes of 2 threads each",
       "a thread",
       4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"bench", "--open",   d.open1(),   "--n",
                                     "5",     "--db-dir", d.tmp.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const XatmRun r = run_xatm(args, d.env, d.tmp);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.from)) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("branches/s ") + c.each + " is")) << r.out;
    EXPECT_TRUE(contains(r.out, "bench: " + std::to_string(c.tms * 5) + " branches")) << r.out;
  }
  // Every run counted 5 on each of its keys: the first three keys ran in every case, the
  // fourth only in the last.
  EXPECT_EQ(d.value("QVSA", "xatm_bench"), "15");
  EXPECT_EQ(d.value("QVSA", "xatm_bench_1"), "15");
  EXPECT_EQ(d.value("QVSA", "xatm_bench_2"), "15");
  EXPECT_EQ(d.value("QVSA", "xatm_bench_3"), "5");
}

TEST(XatmBench, SeveralProcessesOnAnEmbeddedServerAreRefusedWithTheReason) {
  DemoWorkDir d;
  ASSERT_EQ(run_xatm({"demo", "--dir", d.dir}, {}, d.tmp).exit_code, 0);
  // The second resource manager's server is the embedded one: every open string is looked at.
  std::ofstream(d.dir + "/interfaces", std::ios::trunc)
      << "QVSA tcp 127.0.0.1 1\nQVSB embedded qvsb.db\n";
  const std::string open2 = first_line(read_file(d.dir + "/rm2.open"));
  const XatmRun r = run_xatm(
      {"bench", "--open", d.open1(), "--open", open2, "--rms", "2", "--procs", "2"}, d.env, d.tmp);
  EXPECT_EQ(r.exit_code, kUsage) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "bench --procs 2: rmid 2's server QVSB is embedded")) << r.err;
  EXPECT_TRUE(contains(r.err, "qvsd (docs/qvsd.md)")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(XatmArguments, AreRefusedWithAReason) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frob"}, "unknown command 'frob'"},
      {{"check"}, "'check' needs --open STRING or --open-file PATH"},
      {{"check", "--open", "   "}, "the open string is empty"},
      {{"check", "--open", "-Nx", "--open-file", "f"}, "give one open string"},
      {{"check", "--open-file", "/nonexistent/open"}, "cannot read the open-string file"},
      {{"check", "--open", "-Nx", "--rmid", "-1"}, "--rmid wants a number"},
      {{"check", "--open", "-Nx", "--rmid", "1x"}, "--rmid wants a number"},
      {{"check", "--open", "-Nx", "--commit", "all"}, "option --commit does not apply to 'check'"},
      {{"bench", "--open", "-Nx", "--n", "0"}, "--n wants a number from 1"},
      {{"bench", "--open", "-Nx", "--n"}, "option --n needs a value"},
      {{"bench", "--open", "-Nx", "--mode", "3pc"}, "--mode wants 2pc, 1pc or ro"},
      {{"bench", "--open", "-Nx", "--rms", "3"}, "--rms wants a number from 1 to 2"},
      {{"bench", "--open", "-Nx", "--procs", "0"}, "--procs wants a number from 1 to 64"},
      {{"bench", "--open", "-Nx", "--rms", "2"}, "--rms 2 needs two open strings"},
      {{"bench", "--open", "-Nx", "--open", "-Ny"}, "--rms 1 needs one open string"},
      {{"bench", "--open", "-Nx", "--open", "-Ny", "--open", "-Nz"}, "at most two open strings"},
      {{"bench", "--open", "-Nx", "--open", "-Ny", "--rms", "2", "--mode", "1pc"},
       "--mode 1pc is for one resource manager"},
      {{"bench", "--open", "-Nx", "--trace", "xa,,xc"}, "--trace wants trace flags"},
      {{"check", "--open", "-Nx", "--procs", "2"}, "option --procs does not apply to 'check'"},
      {{"bench", "--open", "-Nx", "--threads", "65"}, "--threads wants a number from 1 to 64"},
      {{"bench", "--open", "-Nx", "--threads", "2"}, "--threads needs --tm TXS or TXS2"},
      {{"bench", "--open", "-Nx", "--threads", "2", "--tm", "MTS"},
       "--threads needs --tm TXS or TXS2"},
      {{"demo", "--open", "-Nx"}, "option --open does not apply to 'demo'"},
      {{"demo", "--tm", "CICS"}, "unknown TM type 'CICS'"},
      {{"demo", "--frob"}, "unknown option '--frob'"},
      {{"recover", "--open", "-Nx", "--commit", "all", "--rollback", "all"}, "give one of"},
      {{"recover", "--open", "-Nx", "--commit", "58544d:6:"}, "is not an XID"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const XatmRun r = run_xatm(c.args, {}, tmp);
    EXPECT_EQ(r.exit_code, kUsage);
    EXPECT_EQ(r.err.rfind("xatm: ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(first_line(r.err), c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "usage:")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const XatmRun lib = run_xatm({"check", "--open", "-Nx", "--lib", tmp.file("none.so")}, {}, tmp);
  EXPECT_EQ(lib.exit_code, kNoLibrary);
  EXPECT_TRUE(contains(lib.err, "cannot load " + tmp.file("none.so"))) << lib.err;
}

}  // namespace
}  // namespace zortest
