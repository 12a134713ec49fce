// What survives the engine: a close, a crash, a process killed in the middle of a commit or
// right after replies of concurrent writers; and that concurrent writers share their sync.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "fixture.h"
#include "store.h"

namespace qvs::test {
namespace {

using DurabilityTest = EngineTest;

// Opens read-only, so a missing file is an error and is not created. A sound file gives "ok" as
// the first row of the check. A failed open, prepare or step leaves "open failed" in place, so
// comparing the result with "ok" catches those cases too.
std::string integrity(const std::string &path) {
  sqlite3 *db = nullptr;
  std::string out = "open failed";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // Runs after a failed open as well, because SQLite usually hands back a handle even then and it
  // has to be released.
  sqlite3_close(db);
  return out;
}

// The committed rows, read from the file itself (no server may have it open).
std::map<std::string, std::string> file_rows(const std::string &path) {
  // A file that can't be opened or queried gives an empty map, the same as an empty table. A test
  // that expects no rows therefore checks integrity() first.
  std::map<std::string, std::string> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT CAST(key AS TEXT), CAST(value AS TEXT) FROM kv", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Lists the names in the first column of the xa_recover rows, in the order the server sends them.
// A reply with no row result gives an empty list, just like a result with no rows.
std::vector<std::string> recover(Session &s) {
  Reply r = s.rpc("sp_transactions", {Param{"@query_type", Value::Char("xa_recover"), 255}});
  std::vector<std::string> names;
  if (const Item *rows = r.first(ItemKind::kRowResult)) {
    for (const auto &row : rows->rows) names.push_back(row[0].text);
  }
  return names;
}

// Branch P is prepared, U is only detached. After either kind of shutdown P must come back with
// status 7 and its locks, while U is unknown (-2) and its insert is gone. Committing P then takes
// base from 1 to 2 and makes p visible.
TEST_F(DurabilityTest, PreparedBranchSurvivesReopenWithItsLocksUnpreparedWorkDoesNot) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "close");
    // Each pass needs its own file: the rows base and p committed by the first pass would
    // otherwise still be there for the inserts of the second.
    fresh();
    ASSERT_EQ(done_count(a_->language("insert base 1")), 1);
    ASSERT_EQ(S(dtm(*a_, kBegin, "P", 1, 0x10)), 0);
    ASSERT_EQ(done_count(a_->language("update base add 1")), 1);
    ASSERT_EQ(done_count(a_->language("insert p 1")), 1);
    ASSERT_EQ(S(dtm(*a_, kDetach, "P", 2, 0)), 1);
    ASSERT_EQ(S(dtm(*a_, kPrepare, "P", 7, 0)), 7);
    ASSERT_EQ(S(dtm(*b_, kBegin, "U", 1, 0x10)), 0);
    ASSERT_EQ(done_count(b_->language("insert u 1")), 1);
    ASSERT_EQ(S(dtm(*b_, kDetach, "U", 2, 0)), 1);

    reopen(crash);
    EXPECT_EQ(recover(*a_), std::vector<std::string>{"P"});
    EXPECT_EQ(S(dtm(*a_, kStatus, "P", 0, 0)), 7);
    EXPECT_EQ(S(dtm(*a_, kStatus, "U", 0, 0)), -2);
    EXPECT_EQ(read("u"), std::nullopt);
    // its locks came back: neither the old nor the new key can be touched
    EXPECT_TRUE(failed(b_->language("update base set 9")));
    EXPECT_TRUE(failed(b_->language("select p")));
    EXPECT_EQ(branch("P")->locked_keys, (std::vector<std::string>{"base", "p"}));
    EXPECT_EQ(S(dtm(*a_, kCommit, "P", 100, 0)), 100);
    EXPECT_EQ(read("base"), "2");
    EXPECT_EQ(read("p"), "1");
    // A second restart shows that the commit also removed the branch for good: it must not turn up
    // in recovery again, and its values must stay.
    reopen();
    EXPECT_TRUE(recover(*a_).empty());
    EXPECT_EQ(read("base"), "2");
    // The file is closed before SQLite reads it directly. engine_ stays set, so the next fresh()
    // or TearDown() calls close() on the same engine a second time.
    engine_->close();
    EXPECT_EQ(integrity(db_), "ok");
  }
}

// The branch is completed by heuristic commit, not by its transaction manager. After a crash its
// status must still be -258 and its insert must be visible.
TEST_F(DurabilityTest, HeuristicBranchAndSettingsSurviveReopen) {
  ASSERT_EQ(S(dtm(*a_, kBegin, "H", 1, 0x10)), 0);
  ASSERT_EQ(done_count(a_->language("insert h 1")), 1);
  ASSERT_EQ(S(dtm(*a_, kDetach, "H", 2, 0)), 1);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "H", 7, 0)), 7);
  ASSERT_EQ(engine_->heuristic_complete("H", Heuristic::kCommit), 0);
  // test_options() passes neither of these two settings, so what the reopened engine shows must
  // come from what the earlier one kept.
  engine_->set_recovery_status(3);
  engine_->set_systransactions(false);
  reopen(true);
  EXPECT_EQ(S(dtm(*a_, kStatus, "H", 0, 0)), -258);
  EXPECT_EQ(read("h"), "1");
  Reply r = a_->rpc("sp_transactions", {Param{"@query_type", Value::Char("xa_recover"), 255}});
  EXPECT_EQ(r.status(), 3);
  EXPECT_TRUE(
      failed(a_->language("select state from master..systransactions where xactname = 'H'")));
}

// Runs fn in a child process that ends itself (_exit) at the commit's write number
// kill_at; returns when the child is gone.
template <class Fn>
void in_killed_child(const std::string &db, const std::string &server, int kill_at, Fn fn) {
  // The caller must have closed its own engine first, since the child opens the same file. A
  // failed ASSERT here only returns from this helper; the calling test runs on.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::shared_ptr<Engine> e = Engine::open(db, test_options(server));
    if (!e) _exit(3);
    // The hook runs inside the commit, and _exit skips destructors and exit handlers, so the
    // child's engine gets no orderly close. Exit code 9 marks the kill point, 3 a failed open, and
    // 0 that fn returned without reaching it.
    e->set_commit_write_hook([kill_at](std::string_view, int index) {
      if (index == kill_at) _exit(9);
    });
    fn(*e);
    _exit(0);  // the kill point was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9) << "the child did not reach its kill point";
}

// P carries four writes, numbered from 0, so kill points 1 and 3 fall after the first write has
// begun and at the last one. In both cases the file must still hold only k0 with its old value.
TEST_F(DurabilityTest, CommitKilledBetweenWritesAppliesNothing) {
  ASSERT_EQ(done_count(a_->language("insert k0 old")), 1);
  ASSERT_EQ(S(dtm(*a_, kBegin, "P", 1, 0x10)), 0);
  for (const char *c : {"update k0 set new", "insert k1 v", "insert k2 v", "insert k3 v"}) {
    ASSERT_EQ(done_count(a_->language(c)), 1);
  }
  ASSERT_EQ(S(dtm(*a_, kDetach, "P", 2, 0)), 1);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "P", 7, 0)), 7);
  // Sessions and engine go before the fork, because the file can be held by one engine at a time
  // and the child needs it.
  a_.reset();
  b_.reset();
  engine_->close();

  // Both children work on the same file. The second can reach write 3 only if P is still prepared
  // with its writes after the first was killed.
  for (int kill_at : {1, 3}) {
    SCOPED_TRACE(kill_at);
    in_killed_child(db_, unique_server(), kill_at, [](Engine &e) {
      auto s = e.login("tm", "tm-secret", "child");
      if (s.session) dtm(*s.session, kCommit, "P", 100, 0);
    });
    EXPECT_EQ(integrity(db_), "ok");
  }
  // nothing of the commit reached the file; another instance finds the branch in doubt
  EXPECT_EQ(file_rows(db_), (std::map<std::string, std::string>{{"k0", "old"}}));
  reopen();
  EXPECT_EQ(S(dtm(*a_, kStatus, "P", 0, 0)), 7);
  EXPECT_EQ(branch("P")->writes, 4);
  // The interrupted commits must not have used up the branch: the same request now succeeds and
  // applies the first and the last of the four writes.
  EXPECT_EQ(S(dtm(*a_, kCommit, "P", 100, 0)), 100);
  EXPECT_EQ(read("k0"), "new");
  EXPECT_EQ(read("k3"), "v");
}

TEST_F(DurabilityTest, OneCommandKilledBeforeItsWriteLeavesNothing) {
  a_.reset();
  b_.reset();
  engine_->close();
  // Kill point 0 is the first write of the single insert, which runs outside any branch.
  in_killed_child(db_, unique_server(), 0, [](Engine &e) {
    auto s = e.login("tm", "tm-secret", "child");
    if (s.session) s.session->language("insert k v");
  });
  // Checked before the rows, because file_rows() would also be empty for a file it could not read.
  EXPECT_EQ(integrity(db_), "ok");
  EXPECT_TRUE(file_rows(db_).empty());
  reopen();
  EXPECT_EQ(read("k"), std::nullopt);
}

TEST_F(DurabilityTest, ConcurrentWritersShareOneSyncAndEachWaitsForIt) {
  constexpr int kWriters = 6;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kWriters; ++i) {
    sessions.push_back(engine_->login("tm", "tm-secret", "writer").session);
    ASSERT_NE(sessions.back(), nullptr);
  }
  // The first write holds the file until every other writer has queued behind it.
  std::atomic<bool> held{false};
  std::atomic<bool> all_queued{false};
  Engine &e = *engine_;
  // The hook refers to locals of this test, so it has to be removed before they go out of scope;
  // that happens once the threads are joined.
  engine_->set_commit_write_hook([&](std::string_view, int) {
    // exchange() returns false to the first caller only, so one write does the waiting and later
    // calls pass straight through.
    if (held.exchange(true)) return;
    // The deadline turns a writer that never queues into a failed test instead of an endless wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto queued = [&] {
      const DurableStats now = e.durable_stats();
      return now.waiting + now.writing == kWriters;
    };
    while (!queued() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop may have ended by the deadline, so the condition is tested once more to tell the
    // two exits apart.
    all_queued = queued();
  });
  const DurableStats before = engine_->durable_stats();
  // Starts at -1 so that a writer that never stored a result stands out; done_count() itself gives
  // -2 for a reply with no done item. Each thread writes only its own slot, so no lock is needed.
  std::vector<int32_t> counts(kWriters, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      counts[size_t(i)] =
          done_count(sessions[size_t(i)]->language("insert k" + std::to_string(i) + " v"));
    });
  }
  for (std::thread &t : threads) t.join();
  engine_->set_commit_write_hook(nullptr);
  ASSERT_TRUE(all_queued) << "the writers never queued up behind the first";
  const DurableStats after = engine_->durable_stats();
  // Six writes may raise the group count by two at most: one group for the held write, one for the
  // five that queued behind it. A sync per writer would raise it by six.
  EXPECT_EQ(after.writes - before.writes, uint64_t(kWriters));
  EXPECT_LE(after.groups - before.groups, 2u) << "the first group, then all the others at once";
  EXPECT_EQ(counts, std::vector<int32_t>(kWriters, 1));
  // reopen() drops only a_ and b_, so these sessions must be released here before their engine
  // goes. The crash that follows shows that the answered writes didn't depend on an orderly close.
  sessions.clear();
  reopen(true);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(read("k" + std::to_string(i)), "v") << i;
}

// Many writers in turn lead and ride along: each is answered once,
// for its own write, and all of them are in the file.
TEST_F(DurabilityTest, ManyConcurrentWritersAreEachAnsweredAndAllSurvive) {
  // 8 writers with 150 inserts each make 1200 writes. Keys such as k3_17 carry the writer and the
  // round, so no two writers touch the same key.
  constexpr int kWriters = 8, kWrites = 150;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kWriters; ++i) {
    sessions.push_back(engine_->login("tm", "tm-secret", "writer").session);
    ASSERT_NE(sessions.back(), nullptr);
  }
  const DurableStats before = engine_->durable_stats();
  std::vector<int> answered(kWriters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kWrites; ++n) {
        const std::string key = "k" + std::to_string(i) + "_" + std::to_string(n);
        // A failed insert is not retried, so even one leaves that writer's count below 150 and the
        // comparison after the join fails.
        if (done_count(sessions[size_t(i)]->language("insert " + key + " v")) == 1) {
          ++answered[size_t(i)];
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(answered, std::vector<int>(kWriters, kWrites));
  const DurableStats after = engine_->durable_stats();
  EXPECT_EQ(after.writes - before.writes, uint64_t(kWriters * kWrites));
  // With all threads joined, nothing may be left queued or in progress.
  EXPECT_EQ(after.waiting + after.writing, 0u);
  // Everything that holds the file is released before SQLite reads it directly. TearDown() copes
  // with the null engine_.
  sessions.clear();
  a_.reset();
  b_.reset();
  engine_->close();
  engine_.reset();
  const std::map<std::string, std::string> rows = file_rows(db_);
  for (int i = 0; i < kWriters; ++i) {
    for (int n = 0; n < kWrites; ++n) {
      EXPECT_EQ(rows.count("k" + std::to_string(i) + "_" + std::to_string(n)), 1u) << i << " " << n;
    }
  }
}

// Writers in a child process report each key once its reply is in; the child is killed in
// the middle. Every reported key must be in the file: no reply leaves before its sync.
TEST_F(DurabilityTest, EveryAnsweredWriteOfConcurrentWritersSurvivesAKill) {
  a_.reset();
  b_.reset();
  engine_->close();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string server = unique_server();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each process closes the pipe end it does not use. If the parent kept its write end open, its
    // reads would never see end of file after the child's death.
    close(fds[0]);
    std::shared_ptr<Engine> e = Engine::open(db_, test_options(server));
    if (!e) _exit(3);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&e, w, fd = fds[1]] {
        auto s = e->login("tm", "tm-secret", "writer");
        // The loop has no end of its own: the writers run until the parent kills the process or a
        // step fails. A writer without a session returns, and if all four do, the child exits with
        // 6.
        for (int n = 0; s.session; ++n) {
          // Half of the writers commit prepared branches, half write outside one.
          const std::string key = "w" + std::to_string(w) + "_" + std::to_string(n);
          bool ok = false;
          if (w % 2 == 0) {
            ok = done_count(s.session->language("insert " + key + " v")) == 1;
          } else {
            // The key doubles as the branch name, so every round uses a new branch. The chain
            // stops at the first step with an unexpected status, and the key counts as answered
            // only after the commit's own reply.
            ok = S(dtm(*s.session, kBegin, key, 1, 0x10)) == 0 &&
                 done_count(s.session->language("insert " + key + " v")) == 1 &&
                 S(dtm(*s.session, kDetach, key, 2, 0)) == 1 &&
                 S(dtm(*s.session, kPrepare, key, 7, 0)) == 7 &&
                 S(dtm(*s.session, kCommit, key, 100, 0)) == 100;
          }
          if (!ok) _exit(4);
          const std::string line = key + "\n";
          // The line goes out in one write of a few bytes. POSIX keeps pipe writes this short
          // whole, so lines from the four threads can't mix.
          if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(5);
        }
      });
    }
    for (std::thread &t : writers) t.join();
    _exit(6);
  }
  close(fds[1]);
  // The stream takes over the descriptor, so fclose() later closes the pipe's read end.
  std::FILE *in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  std::vector<std::string> answered;
  char buf[64];
  while (answered.size() < 200 && std::fgets(buf, sizeof buf, in) != nullptr) {
    // Drops the newline that fgets keeps, so "w1_20\n" becomes the key w1_20.
    answered.emplace_back(buf, std::strlen(buf) - 1);
  }
  // SIGKILL can't be caught, so the engine in the child has no chance to flush or close anything.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Any _exit in the child, codes 3 to 6, shows up here as a normal exit, which means it stopped
  // before the kill.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writers stopped on their own: " << status;
  // What the child reported before it died was answered before it died.
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    // Bytes already in the pipe outlive the child. A last piece without a newline is left out,
    // since it can't be taken as a full key.
    if (std::strchr(buf, '\n') != nullptr) answered.emplace_back(buf, std::strlen(buf) - 1);
  }
  std::fclose(in);
  ASSERT_GE(answered.size(), 200u);
  EXPECT_EQ(integrity(db_), "ok");
  const std::map<std::string, std::string> rows = file_rows(db_);
  // Checked in one direction only: the file may also hold keys whose commit finished but whose
  // report was never sent.
  for (const std::string &key : answered) EXPECT_EQ(rows.count(key), 1u) << key;
}

TEST_F(DurabilityTest, FileIsHeldByOneServerAtATime) {
  // The fixture's engine still has db_ open. A different server name makes sure that the refusal
  // comes from the file; the second attempt turns this round, with another file and the same name.
  EngineOptions o = test_options(unique_server() + "_2");
  std::string error;
  EXPECT_EQ(Engine::open(db_, o, &error), nullptr);
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_EQ(Engine::open(db_ + "2", test_options(unique_server()), &error), nullptr)
      << "two engines under one server name";
}

TEST_F(DurabilityTest, PasswordsAreStoredOnlyAsSaltedHashes) {
  // "other" gets the same password as "tm" on purpose, for the comparison of hashes below. Adding
  // the name a second time must be refused.
  ASSERT_TRUE(engine_->add_user(User{"other", "tm-secret", true, false}));
  EXPECT_FALSE(engine_->add_user(User{"other", "x", true, false}));
  reopen();
  engine_->close();
  std::ifstream f(db_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Recent changes can still sit in SQLite's write-ahead log, so its bytes are searched too. If
  // there is no such file, the stream is empty and adds nothing.
  std::ifstream wal(db_ + "-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("tm-secret"), std::string::npos);
  // the same password under two names: two salts, two hashes
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(DISTINCT hash), count(DISTINCT salt) FROM users "
                               "WHERE CAST(name AS TEXT) IN ('tm', 'other')",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  EXPECT_EQ(sqlite3_column_int(st, 1), 2);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Runs SQL on a file no server has open; false when any of it fails.
bool run_sql(const std::string &path, const char *sql) {
  // Unlike the read-only helpers, this creates the file if it is missing. sqlite3_exec runs the
  // statements in order and stops at the first error, so those before it may already have taken
  // effect.
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

long count_rows(const std::string &path, const char *table) {
  sqlite3 *db = nullptr;
  // Stays -1 when the file or table can't be read, so a missing table is not mistaken for an empty
  // one.
  long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    // The table name is joined into the text because SQL parameters can stand for values only, not
    // for names.
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A file written while a prepared branch kept its after-images and locks in tables of their
// own, before they moved into the branch's row: the branch comes back with them, and its
// commit applies them and takes those rows away too.
TEST_F(DurabilityTest, AFileOfTheOlderFormKeepsItsPreparedBranchesWhole) {
  engine_->close();
  const std::string old = dir_.file("older.db");
  // The script builds a file with one prepared branch, OLD, in state 7. Its writes set base from 1
  // to 2 and, with a NULL value, delete gone; both keys are locked exclusively.
  ASSERT_TRUE(
      run_sql(old,
              "PRAGMA journal_mode=WAL;"
              "CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
              "CREATE TABLE branches(name BLOB PRIMARY KEY, state INTEGER NOT NULL,"
              " heuristic INTEGER NOT NULL, mode INTEGER NOT NULL, opt1 INTEGER NOT NULL)"
              " WITHOUT ROWID;"
              "CREATE TABLE branch_writes(name BLOB NOT NULL, key BLOB NOT NULL,"
              " value BLOB, PRIMARY KEY(name, key)) WITHOUT ROWID;"
              "CREATE TABLE branch_locks(name BLOB NOT NULL, key BLOB NOT NULL,"
              " exclusive INTEGER NOT NULL, PRIMARY KEY(name, key)) WITHOUT ROWID;"
              "INSERT INTO kv VALUES(CAST('base' AS BLOB), CAST('1' AS BLOB)),"
              " (CAST('gone' AS BLOB), CAST('x' AS BLOB));"
              "INSERT INTO branches VALUES(CAST('OLD' AS BLOB), 7, 0, 0, 0);"
              "INSERT INTO branch_writes VALUES(CAST('OLD' AS BLOB), CAST('base' AS BLOB),"
              " CAST('2' AS BLOB)), (CAST('OLD' AS BLOB), CAST('gone' AS BLOB), NULL);"
              "INSERT INTO branch_locks VALUES(CAST('OLD' AS BLOB), CAST('base' AS BLOB), 1),"
              " (CAST('OLD' AS BLOB), CAST('gone' AS BLOB), 1);"));
  // reopen() opens whatever db_ names, so this switches the fixture to the handmade file.
  db_ = old;
  reopen();
  EXPECT_EQ(recover(*a_), std::vector<std::string>{"OLD"});
  EXPECT_EQ(branch("OLD")->locked_keys, (std::vector<std::string>{"base", "gone"}));
  EXPECT_TRUE(failed(b_->language("update base set 9")));
  // A branch prepared now, beside it, is one row.
  ASSERT_EQ(S(dtm(*a_, kBegin, "NEW", 1, 0x10)), 0);
  ASSERT_EQ(done_count(a_->language("insert new 1")), 1);
  ASSERT_EQ(S(dtm(*a_, kDetach, "NEW", 2, 0)), 1);
  ASSERT_EQ(S(dtm(*a_, kPrepare, "NEW", 7, 0)), 7);
  // The crash comes while both branches are prepared, so each must be recovered from the file,
  // whichever form it was first stored in.
  reopen(true);
  EXPECT_EQ(recover(*a_), (std::vector<std::string>{"NEW", "OLD"}));
  EXPECT_EQ(branch("NEW")->locked_keys, std::vector<std::string>{"new"});
  EXPECT_EQ(S(dtm(*a_, kCommit, "OLD", 100, 0)), 100);
  EXPECT_EQ(S(dtm(*a_, kCommit, "NEW", 100, 0)), 100);
  EXPECT_EQ(read("base"), "2");
  EXPECT_EQ(read("gone"), std::nullopt);
  EXPECT_EQ(read("new"), "1");
  reopen();
  EXPECT_TRUE(recover(*a_).empty());
  engine_->close();
  // Zero is expected exactly: count_rows() gives -1 for a missing table, so all three tables must
  // still exist and be empty.
  for (const char *table : {"branches", "branch_writes", "branch_locks"}) {
    EXPECT_EQ(count_rows(old, table), 0) << table;
  }
  EXPECT_EQ(integrity(old), "ok");
}

TEST(BranchRecord, RoundTripsAndRefusesWhatIsNotOne) {
  // The odd entries matter: a key with a zero byte inside, which needs its length of 3 given, an
  // empty value, and no value at all. The last two must stay distinct, since one stores an empty
  // string and the other is a delete.
  const WriteSet writes = {
      {"a", "1"}, {std::string("k\0y", 3), std::string()}, {"gone", std::nullopt}};
  const LockSet locks = {{"a", true}, {"r", false}};
  const std::string record = encode_branch_record(writes, locks);
  WriteSet w;
  LockSet l;
  ASSERT_TRUE(decode_branch_record(record, &w, &l));
  EXPECT_EQ(w, writes);
  EXPECT_EQ(l, locks);
  w.clear();
  l.clear();
  // Two empty sets still make a valid record, whereas the empty string among the cases below is
  // refused.
  EXPECT_TRUE(decode_branch_record(encode_branch_record({}, {}), &w, &l));
  EXPECT_TRUE(w.empty() && l.empty());
  std::string bad_flag = record;
  // The index is 9: two four-byte fields, then the single byte of the key "a". It shifts if the
  // first key in the set changes length.
  bad_flag[4 + 4 + 1] = 2;  // the first after-image's "has a value" byte
  // In turn: nothing at all, one byte short, one byte too many, a flag other than 0 or 1, and four
  // 0xff bytes with nothing behind them.
  const std::string cases[] = {"", record.substr(0, record.size() - 1), record + "x", bad_flag,
                               std::string("\xff\xff\xff\xff", 4)};
  for (const std::string &c : cases) {
    SCOPED_TRACE(c.size());
    EXPECT_FALSE(decode_branch_record(c, &w, &l));
  }
}

}  // namespace
}  // namespace qvs::test
