#include "tests/torture/check.h"

#include <sqlite3.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/torture/xa_side.h"
#include "zorxa/xa.h"

namespace torture {

namespace {

constexpr size_t kLastCalls = 16;

// What a code that a call answered says of its branch's work on the call's server once
// every call of the run is over.
enum class Says { kApplied, kNotApplied, kNever };

struct CodeRule {
  const char *proc;  // "tm", "rec"; nullptr: either
  const char *verb;
  int phases;  // the attempt's: 1, 2; 0: either
  int lo, hi;  // the codes
  Says says;
  bool first;  // only for the TM's first call of this verb on the branch
  const char *why;
};

// The TMs call in protocol and every branch writes before its end, so a code outside these
// rules says nothing the data could contradict (XAER_RMFAIL, a hazard, ...).
constexpr CodeRule kCodeRules[] = {
    // The harness's TM never makes a publication fail: XAER_RMERR from these can only be a
    // connection failure, which is XAER_RMFAIL.
    {nullptr, "start", 0, XAER_RMERR, XAER_RMERR, Says::kNever, false,
     "a connection failure is XAER_RMFAIL"},
    {nullptr, "end", 0, XAER_RMERR, XAER_RMERR, Says::kNever, false,
     "a connection failure is XAER_RMFAIL"},
    {nullptr, "end", 0, XA_RBBASE, XA_RBEND, Says::kNotApplied, false, "rolled back"},
    {nullptr, "end", 0, XAER_NOTA, XAER_NOTA, Says::kNotApplied, false, "no such branch"},
    {nullptr, "prepare", 0, XA_RDONLY, XA_RDONLY, Says::kNever, false,
     "read-only, for a branch that wrote"},
    {nullptr, "commit", 2, XA_OK, XA_OK, Says::kApplied, false, "committed"},
    // After a successful prepare only a commit removes a branch.
    {nullptr, "commit", 2, XAER_NOTA, XAER_NOTA, Says::kApplied, false, "committed already"},
    // Unless an earlier commit of the TM's was not answered: that one may have committed it.
    {"tm", "commit", 2, XAER_NOTA, XAER_NOTA, Says::kNever, true,
     "most TMs read it as a failure: committed work is XA_OK"},
    {nullptr, "commit", 0, XA_HEURCOM, XA_HEURCOM, Says::kApplied, false,
     "heuristically committed"},
    {nullptr, "commit", 0, XA_HEURRB, XA_HEURRB, Says::kNotApplied, false,
     "heuristically rolled back"},
    {nullptr, "commit", 0, XA_RBBASE, XA_RBEND, Says::kNotApplied, false, "rolled back"},
    {nullptr, "commit", 1, XA_OK, XA_OK, Says::kApplied, false, "committed"},
    {nullptr, "commit", 1, XAER_NOTA, XAER_NOTA, Says::kNotApplied, false, "no such branch"},
    {nullptr, "commit", 1, XAER_RMERR, XAER_RMERR, Says::kNotApplied, false, "not committed"},
    {nullptr, "rollback", 0, XA_OK, XA_OK, Says::kNotApplied, false, "rolled back"},
    {nullptr, "rollback", 0, XAER_NOTA, XAER_NOTA, Says::kNotApplied, false, "no such branch"},
    {nullptr, "rollback", 0, XA_RBBASE, XA_RBEND, Says::kNotApplied, false, "rolled back"},
    {nullptr, "rollback", 0, XA_HEURRB, XA_HEURRB, Says::kNotApplied, false,
     "heuristically rolled back"},
    {nullptr, "rollback", 0, XA_HEURCOM, XA_HEURCOM, Says::kApplied, false,
     "heuristically committed"},
};

struct Call {
  JournalCall c;
  int transfer = 0, attempt = 0;
  bool expected = false;  // a refusal the TM's own threads explain
  bool again = false;     // the TM made this call on this branch before
};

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

// The calls' codes against the data: each rule that matches a call's verb and code must
// hold for the record of its attempt on the call's server.
void check_codes(const std::vector<Call> &calls,
                 const std::map<std::pair<int, int>, Attempt> &attempts, const Db db[2],
                 Outcome *out) {
  for (const Call &call : calls) {
    const JournalCall &c = call.c;
    auto at = attempts.find({call.transfer, call.attempt});
    if (c.rmid < 1 || c.rmid > 2 || at == attempts.end()) continue;
    const int s = c.rmid - 1;
    const bool on = db[s].kv.count(record_key(call.transfer, call.attempt)) != 0;
    for (const CodeRule &r : kCodeRules) {
      if ((r.proc != nullptr && c.proc != r.proc) || c.verb != r.verb || c.rc < r.lo ||
          c.rc > r.hi || (r.phases != 0 && r.phases != at->second.phases) ||
          (r.first && call.again)) {
        continue;
      }
      const bool holds = r.says == Says::kApplied ? on : r.says == Says::kNotApplied && !on;
      if (holds) continue;
      ++out->wrong_codes;
      out->problems.push_back(c.proc + " " + c.verb + " of " + c.gtrid + " on rmid " +
                              std::to_string(c.rmid) + " answered " + std::to_string(c.rc) + " (" +
                              r.why + ")" +
                              (r.says == Says::kNever ? ""
                               : on                   ? ", but its work is on "
                                                      : ", but its work is not on ") +
                              (r.says == Says::kNever ? "" : kServers[s].name));
    }
  }
}

}  // namespace

// Each branch the time-out took must belong to an attempt whose TM was left unsure of it,
// or have gone before the TM's last call on it (a TM slow to prepare, whose prepare then
// heard that the branch is gone).
void check_detached(const Detached &d, const std::map<std::pair<int, int>, Attempt> &attempts,
                    const std::vector<Call> &calls, Outcome *out) {
  if (!d.tm_ended_itself || d.encode == nullptr) return;
  std::map<std::pair<std::string, int>, long long> last;  // (gtrid, rmid) -> ms
  for (const Call &c : calls) {
    if (c.c.proc == "tm") last[{c.c.gtrid, c.c.rmid}] = c.c.ms;
  }
  for (int s = 0; s < 2; ++s) {
    for (const Detached::Branch &branch : d.names[s]) {
      std::string whose = "no attempt's";
      for (const auto &[id, at] : attempts) {
        char name[256];
        const std::string gtrid = gtrid_of(id.first, id.second);
        const XID xid = make_xid(gtrid, s);
        if (branch.name != d.encode(&xid, kServers[s].lrm, name)) continue;
        whose = gtrid + (at.verdict.empty() ? "" : ", " + at.verdict);
        auto l = last.find({gtrid, kServers[s].rmid});
        if (at.verdict == "unknown" || (l != last.end() && branch.ms <= l->second)) whose.clear();
        break;
      }
      if (whose.empty()) continue;
      ++out->orphans;
      out->problems.push_back("branch " + branch.name + " (" + whose + ") left detached on " +
                              kServers[s].name + " by a TM that ended by itself");
    }
  }
}

void check_run(const std::string &dir, const std::string dbs[2], const Detached &detached,
               Outcome *out) {
  std::map<std::pair<int, int>, Attempt> attempts;
  std::vector<Call> calls;
  std::set<std::string> made;  // "<verb> <rmid> <gtrid>" of the TM's calls
  std::deque<std::string> last;
  std::ifstream in(dir + "/" + kJournal);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string tag;
    f >> tag;
    if (tag == "C") {
      Call call;
      JournalCall &c = call.c;
      std::string word;
      f >> c.proc >> c.verb >> c.rmid >> c.gtrid >> c.rc >> c.ms >> word;
      call.expected = word == "expected";
      ++out->codes[c.proc + " " + c.verb + " " + std::to_string(c.rc)];
      // The TMs call in protocol with valid arguments: these two codes blame them for
      // nothing they did, unless the TM's own threads explain a refusal.
      if ((c.rc == XAER_INVAL || c.rc == XAER_PROTO) && !call.expected) {
        ++out->wrong_codes;
        out->problems.push_back(c.proc + " " + c.verb + " of " + c.gtrid + " on rmid " +
                                std::to_string(c.rmid) + " answered " + std::to_string(c.rc) +
                                " to a call in protocol");
      }
      last.push_back(line);
      if (last.size() > kLastCalls) last.pop_front();
      if (c.proc == "tm") {
        call.again = !made.insert(c.verb + " " + std::to_string(c.rmid) + " " + c.gtrid).second;
      }
      if (std::sscanf(c.gtrid.c_str(), "tt%d.%d", &call.transfer, &call.attempt) == 2) {
        if (c.proc == "tm" && c.verb == "commit") {
          attempts[{call.transfer, call.attempt}].last_commit = std::to_string(c.rc);
        }
        calls.push_back(call);
      }
      continue;
    }
    int t = 0, a = 0;
    if (tag == "P") {
      ++out->wrong_codes;
      out->problems.push_back(line.substr(2));
    } else if (tag == "F") {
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
  // The decision log is synced before its journal line is written: a TM killed in between
  // decided all the same, and recovery commits what the log holds.
  std::ifstream decisions(dir + "/" + kDecisions);
  for (std::string line; std::getline(decisions, line);) {
    int t = 0, a = 0;
    if (std::sscanf(line.c_str(), "tt%d.%d", &t, &a) == 2) attempts[{t, a}].decided = true;
  }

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
    } else if (at.phases == 2 && !at.decided && present != 0) {
      // Presumed abort: a branch whose commit no one decided is rolled back.
      ++out->wrong_codes;
      out->problems.push_back(name + " applied, but its commit was never decided");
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
  check_codes(calls, attempts, db, out);
  check_detached(detached, attempts, calls, out);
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
