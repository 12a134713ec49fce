#include "tests/torture/check.h"

#include <sqlite3.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

namespace torture {

namespace {

constexpr size_t kLastCalls = 16;

struct Attempt {
  int phases = 2;
  int mask = 0;
  bool decided = false;
  std::string verdict;      // empty when the TM died before it reached one
  std::string last_commit;  // "<rc>" of its last commit call, for the report
};

struct Db {
  bool ok = false;
  std::map<std::string, std::string> kv;
  long branches = 0;
};

Db read_db(const std::string &path, std::vector<std::string> *problems) {
  Db db;
  sqlite3 *h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    problems->push_back("cannot open " + path);
    sqlite3_close(h);
    return db;
  }
  auto each = [&](const char *sql, auto &&row) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) {
      problems->push_back(std::string("cannot run ") + sql + " on " + path);
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt *st, int col) {
    const void *p = sqlite3_column_blob(st, col);
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char *>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(st, col)));
  };
  std::string integrity;
  each("PRAGMA integrity_check", [&](sqlite3_stmt *st) { integrity += text(st, 0); });
  if (integrity != "ok") problems->push_back("integrity_check of " + path + ": " + integrity);
  each("SELECT key, value FROM kv", [&](sqlite3_stmt *st) { db.kv[text(st, 0)] = text(st, 1); });
  each("SELECT count(*) FROM branches",
       [&](sqlite3_stmt *st) { db.branches = sqlite3_column_int64(st, 0); });
  sqlite3_close(h);
  db.ok = true;
  return db;
}

// "a1:-5,a2:5" into its deltas; false when it is not that shape.
bool parse_deltas(const std::string &v, std::vector<std::pair<std::string, long>> *out) {
  std::stringstream in(v);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    char *end = nullptr;
    const long d = std::strtol(item.c_str() + colon + 1, &end, 10);
    if (*end != '\0') return false;
    out->emplace_back(item.substr(0, colon), d);
  }
  return !out->empty();
}

}  // namespace

void check_run(const std::string &dir, const std::string dbs[2], Outcome *out) {
  std::map<std::pair<int, int>, Attempt> attempts;
  std::deque<std::string> last;
  std::ifstream in(dir + "/" + kJournal);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string tag;
    f >> tag;
    if (tag == "C") {
      JournalCall c;
      f >> c.proc >> c.verb >> c.rmid >> c.gtrid >> c.rc;
      ++out->codes[c.proc + " " + c.verb + " " + std::to_string(c.rc)];
      // The TMs call in protocol with valid arguments: these two codes blame them for
      // nothing they did.
      if (c.rc == -5 /* XAER_INVAL */ || c.rc == -6 /* XAER_PROTO */) {
        ++out->wrong_codes;
        out->problems.push_back(c.proc + " " + c.verb + " of " + c.gtrid + " on rmid " +
                                std::to_string(c.rmid) + " answered " + std::to_string(c.rc) +
                                " to a call in protocol");
      }
      last.push_back(line);
      if (last.size() > kLastCalls) last.pop_front();
      int t = 0, a = 0;
      if (c.proc == "tm" && c.verb == "commit" &&
          std::sscanf(c.gtrid.c_str(), "tt%d.%d", &t, &a) == 2) {
        attempts[{t, a}].last_commit = std::to_string(c.rc);
      }
      continue;
    }
    int t = 0, a = 0;
    if (tag == "F") {
      out->fired.push_back(line.substr(2));
      last.push_back(line);
    } else if (tag == "A") {
      f >> t >> a;
      Attempt &at = attempts[{t, a}];
      f >> at.phases >> at.mask;
    } else if (tag == "D") {
      f >> t >> a;
      attempts[{t, a}].decided = true;
    } else if (tag == "V") {
      f >> t >> a;
      f >> attempts[{t, a}].verdict;
    }
  }
  out->last_calls.assign(last.begin(), last.end());

  Db db[2];
  for (int s = 0; s < 2; ++s) {
    db[s] = read_db(dbs[s], &out->problems);
    if (!db[s].ok) return;
    if (db[s].branches != 0) {
      out->in_doubt += db[s].branches;
      out->problems.push_back(std::to_string(db[s].branches) + " branches left in " + dbs[s]);
    }
  }

  // Balances: the initial ones plus the deltas of the records on the same server.
  long total = 0;
  for (int s = 0; s < 2; ++s) {
    std::map<std::string, long> expect;
    for (int n = 0; n < kAccounts; ++n) expect[account_name(s, n)] = kInitialBalance;
    for (const auto &[key, value] : db[s].kv) {
      if (key[0] != 't') continue;
      std::vector<std::pair<std::string, long>> deltas;
      if (!parse_deltas(value, &deltas)) {
        out->problems.push_back("record " + key + " on " + kServers[s].name + ": " + value);
        continue;
      }
      for (const auto &[acct, d] : deltas) expect[acct] += d;
    }
    for (const auto &[acct, want] : expect) {
      auto it = db[s].kv.find(acct);
      const long have = it == db[s].kv.end() ? -1 : std::atol(it->second.c_str());
      total += have;
      if (have != want) {
        out->problems.push_back(std::string(kServers[s].name) + " " + acct + " = " +
                                std::to_string(have) + ", its records make " +
                                std::to_string(want));
      }
    }
  }
  if (total != 2L * kAccounts * kInitialBalance) {
    out->problems.push_back("the balances sum to " + std::to_string(total));
  }

  std::map<int, int> applied_attempts;
  for (const auto &[id, at] : attempts) {
    const auto [t, a] = id;
    const std::string name = record_key(t, a);
    bool on[2];
    int wanted = 0, present = 0;
    for (int s = 0; s < 2; ++s) {
      on[s] = db[s].kv.count(name) != 0;
      if ((at.mask & (1 << s)) == 0) {
        if (on[s]) out->problems.push_back(name + " on " + kServers[s].name + ", not its server");
        continue;
      }
      ++wanted;
      present += on[s] ? 1 : 0;
    }
    ++out->attempts;
    if (at.phases == 1) ++out->one_phase;
    if (at.verdict == "committed") ++out->committed;
    if (at.verdict == "aborted") ++out->aborted;
    if (at.verdict == "unknown") ++out->unknown;
    if (present > 0) ++applied_attempts[t];
    if (present != 0 && present != wanted) {
      ++out->lost;
      out->problems.push_back(name + " applied on one server only");
    } else if (at.decided && present == 0) {
      ++out->lost;
      out->problems.push_back(name + " decided to commit, not applied");
    }
    if (at.verdict == "committed" && present != wanted) {
      ++out->wrong_codes;
      out->problems.push_back(name + ": the TM was told committed (last commit " + at.last_commit +
                              "), not applied");
    }
    if (at.verdict == "aborted" && present != 0) {
      ++out->wrong_codes;
      out->problems.push_back(name + ": the TM was told not committed (last commit " +
                              at.last_commit + "), applied");
    }
  }
  for (const auto &[t, n] : applied_attempts) {
    if (n <= 1) continue;
    ++out->doubled;
    out->problems.push_back("transfer " + std::to_string(t) + " applied " + std::to_string(n) +
                            " times");
  }
  for (int s = 0; s < 2; ++s) {
    for (const auto &[key, value] : db[s].kv) {
      int t = 0, a = 0;
      if (key[0] == 't' &&
          (std::sscanf(key.c_str(), "t%d.%d", &t, &a) != 2 || attempts.count({t, a}) == 0)) {
        out->problems.push_back("record " + key + " of no attempt the TM began");
      }
    }
  }
}

}  // namespace torture
