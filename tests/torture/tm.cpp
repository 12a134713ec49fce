/*
 * tm.cpp: `torture tm`, the TM with a decision log whose outcomes the harness checks.
 *
 * NOTES
 * Transfers run one after the other. An attempt is two-phase across both servers or
 * one-phase on one; its verdict is what a TM may conclude from the codes it got:
 *   committed  every commit answered XA_OK (a two-phase commit's XAER_NOTA counts: after a
 *              successful prepare it means the branch is already committed);
 *   aborted    a one-phase commit answered a "not committed" code, or the attempt failed
 *              before its decision and every branch it began was rolled back;
 *   unknown    anything else; the branch is left to recovery and the transfer is not retried.
 * An aborted transfer is tried again as a new attempt, so a code that calls applied work
 * undone shows as a transfer applied twice.
 *
 * A fault "kill:<verb>:<n>:<before|during|after>[:<k>]" ends the process with SIGKILL at the
 * n-th call of verb: before it, after its k-th request reached the server (the proxy kills
 * the process before the reply comes back), or once it returned.
 * "lose:<verb>:<n>:<proxy|admin>[:<k>]" has the reply of that call's k-th request (the
 * admin command: its first) lost after the server carried it out.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/torture/args.h"
#include "tests/torture/torture.h"
#include "tests/torture/xa_side.h"

namespace torture {

namespace {

constexpr int kOpenWaitMs = 8000;
constexpr int kMaxAttempts = 3;

struct Fault {
  std::string kind;  // "", "kill" or "lose"
  std::string verb;
  int nth = 0;
  std::string how;  // before|during|after, proxy|admin
  int request = 1;  // for the proxy's faults: which request of the call
};

Fault parse_fault(const std::string &text) {
  Fault f;
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(':', from)) != std::string::npos; from = at + 1) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  if (parts.size() >= 4) f = {parts[0], parts[1], std::atoi(parts[2].c_str()), parts[3], 1};
  if (parts.size() >= 5) f.request = std::atoi(parts[4].c_str());
  return f;
}

enum class Branch { kNone, kActive, kEnded, kPrepared, kDone, kUnsure };

class Tm {
 public:
  Tm(int journal, int decisions, uint64_t seed, const Fault &fault)
      : side_("tm", journal), journal_(journal), decisions_(decisions), rng_(seed), fault_(fault) {}

  bool load(const std::string &lib, const std::string &tm, std::string *error) {
    side_.before = [this](const std::string &verb, int rmid) { on_call(verb, rmid, true); };
    side_.after = [this](const std::string &verb, int rmid) { on_call(verb, rmid, false); };
    return side_.load(lib, tm, error);
  }

  void run(int transfers, int one_phase_percent);

 private:
  void on_call(const std::string &verb, int rmid, bool before);
  // "ok" from the orchestrator once it armed the fault.
  bool arm(int server, const char *what, int request);
  std::string attempt(int transfer, int attempt, bool one_phase, int from_server, int amount);
  std::string abort_all(const std::string &gtrid, std::map<int, Branch> &st);
  int rollback(const std::string &gtrid, int server);

  XaSide side_;
  int journal_, decisions_;
  std::mt19937_64 rng_;
  Fault fault_;
  std::map<std::string, int> calls_;
};

bool Tm::arm(int server, const char *what, int request) {
  const std::string line =
      "arm " + std::to_string(server) + " " + what + " " + std::to_string(request) + "\n";
  if (::write(kControlOut, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  char answer[4] = {};
  return ::read(kControlIn, answer, 3) == 3 && answer[0] == 'o';
}

void Tm::on_call(const std::string &verb, int rmid, bool before) {
  if (fault_.kind.empty() || verb != fault_.verb) return;
  if (before) ++calls_[verb];
  if (calls_[verb] != fault_.nth) return;
  const std::string what = fault_.kind + " " + fault_.how + " " + verb + " " +
                           std::to_string(fault_.nth) + " rmid " + std::to_string(rmid);
  if (fault_.kind == "kill") {
    if ((before && fault_.how == "before") || (!before && fault_.how == "after")) {
      journal_append(journal_, "F " + what);
      ::raise(SIGKILL);
    }
    if (before && fault_.how == "during" && arm(rmid - 1, "kill", fault_.request)) {
      journal_append(journal_, "F " + what);
    }
    return;
  }
  if (before && fault_.kind == "lose" &&
      arm(rmid - 1, fault_.how == "proxy" ? "cut" : "drop", fault_.request)) {
    journal_append(journal_, "F " + what);
  }
}

int Tm::rollback(const std::string &gtrid, int server) {
  const int rmid = kServers[server].rmid;
  const XID xid = make_xid(gtrid, server);
  int rc = XAER_RMFAIL;
  // A connection lost on the way is opened again and the rollback sent again: a real TM
  // keeps trying, and the harness keeps it short.
  for (int i = 0; i < 3 && rc == XAER_RMFAIL; ++i) {
    if (!side_.ensure_open(rmid, kOpenWaitMs)) continue;
    rc = side_.call("rollback", rmid, gtrid, [&] { return side_.xa().rollback(xid, rmid); });
  }
  return rc;
}

std::string Tm::abort_all(const std::string &gtrid, std::map<int, Branch> &st) {
  bool sure = true;
  for (auto &[server, b] : st) {
    const int rmid = kServers[server].rmid;
    const XID xid = make_xid(gtrid, server);
    if (b == Branch::kNone || b == Branch::kDone) continue;
    if (b == Branch::kActive) {
      const int rc =
          side_.call("end", rmid, gtrid, [&] { return side_.xa().end(xid, rmid, TMFAIL); });
      if (rc >= XA_RBBASE && rc <= XA_RBEND) {
        b = Branch::kDone;
        continue;
      }
    }
    const int rc = rollback(gtrid, server);
    if (rc == XA_OK || not_committed_code(rc)) {
      b = Branch::kDone;
    } else {
      sure = false;
    }
  }
  return sure ? "aborted" : "unknown";
}

std::string Tm::attempt(int transfer, int att, bool one_phase, int from, int amount) {
  const std::string gtrid = gtrid_of(transfer, att);
  const std::string key = record_key(transfer, att);
  std::vector<int> servers = one_phase ? std::vector<int>{from} : std::vector<int>{from, 1 - from};
  journal_append(journal_, "A " + std::to_string(transfer) + " " + std::to_string(att) + " " +
                               (one_phase ? "1" : "2") + " " +
                               std::to_string(one_phase ? 1 << from : 3));
  // The deltas on each server: an account loses what another one gains.
  std::uniform_int_distribution<int> acct(0, kAccounts - 1);
  std::map<int, std::vector<std::pair<std::string, int>>> deltas;
  const int a = acct(rng_);
  int b = acct(rng_);
  if (one_phase) {
    if (b == a) b = (a + 1) % kAccounts;
    deltas[from] = {{account_name(from, a), -amount}, {account_name(from, b), amount}};
  } else {
    deltas[from] = {{account_name(from, a), -amount}};
    deltas[1 - from] = {{account_name(1 - from, b), amount}};
  }

  std::map<int, Branch> st;
  for (int s : servers) st[s] = Branch::kNone;
  for (int s : servers) {
    const int rmid = kServers[s].rmid;
    const XID xid = make_xid(gtrid, s);
    if (!side_.ensure_open(rmid, kOpenWaitMs)) return abort_all(gtrid, st);
    const int rc = side_.call("start", rmid, gtrid, [&] { return side_.xa().start(xid, rmid); });
    st[s] = rc == XA_OK ? Branch::kActive : Branch::kUnsure;
    if (rc != XA_OK) return abort_all(gtrid, st);
    std::string record;
    for (const auto &[account, delta] : deltas[s]) {
      if (!side_.work(s, gtrid, "update " + account + " add " + std::to_string(delta))) {
        return abort_all(gtrid, st);
      }
      record += (record.empty() ? "" : ",") + account + ":" + std::to_string(delta);
    }
    if (!side_.work(s, gtrid, "insert " + key + " \"" + record + "\"")) return abort_all(gtrid, st);
    const int erc =
        side_.call("end", rmid, gtrid, [&] { return side_.xa().end(xid, rmid, TMSUCCESS); });
    if (erc != XA_OK) {
      st[s] = erc >= XA_RBBASE && erc <= XA_RBEND ? Branch::kDone : Branch::kUnsure;
      return abort_all(gtrid, st);
    }
    st[s] = Branch::kEnded;
  }

  if (one_phase) {
    const int rmid = kServers[from].rmid;
    const XID xid = make_xid(gtrid, from);
    const int rc =
        side_.call("commit", rmid, gtrid, [&] { return side_.xa().commit(xid, rmid, TMONEPHASE); });
    if (rc == XA_OK) return "committed";
    return not_committed_code(rc) ? "aborted" : "unknown";
  }

  for (int s : servers) {
    const int rmid = kServers[s].rmid;
    const XID xid = make_xid(gtrid, s);
    const int rc =
        side_.call("prepare", rmid, gtrid, [&] { return side_.xa().prepare(xid, rmid); });
    if (rc != XA_OK) {
      st[s] = rc >= XA_RBBASE && rc <= XA_RBEND ? Branch::kDone : Branch::kUnsure;
      return abort_all(gtrid, st);
    }
    st[s] = Branch::kPrepared;
  }
  const std::string line = gtrid + "\n";
  if (::write(decisions_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fsync(decisions_) != 0) {
    return abort_all(gtrid, st);
  }
  journal_append(journal_, "D " + std::to_string(transfer) + " " + std::to_string(att));
  bool all = true;
  for (int s : servers) {
    const int rmid = kServers[s].rmid;
    const XID xid = make_xid(gtrid, s);
    int rc = XAER_RMFAIL;
    for (int i = 0; i < 3 && rc == XAER_RMFAIL; ++i) {
      if (!side_.ensure_open(rmid, kOpenWaitMs)) continue;
      rc = side_.call("commit", rmid, gtrid, [&] { return side_.xa().commit(xid, rmid); });
    }
    // A decided branch is recovery's business whatever the answer; the verdict only says
    // whether the TM was told it is committed.
    if (rc != XA_OK && rc != XAER_NOTA) all = false;
  }
  return all ? "committed" : "unknown";
}

void Tm::run(int transfers, int one_phase_percent) {
  std::uniform_int_distribution<int> percent(0, 99), amount(1, 50), side(0, 1);
  for (int t = 1; t <= transfers; ++t) {
    const bool one_phase = percent(rng_) < one_phase_percent;
    const int from = side(rng_);
    const int amt = amount(rng_);
    for (int att = 1; att <= kMaxAttempts; ++att) {
      const std::string verdict = attempt(t, att, one_phase, from, amt);
      journal_append(journal_,
                     "V " + std::to_string(t) + " " + std::to_string(att) + " " + verdict);
      if (verdict != "aborted") break;
    }
  }
  side_.close_all();
}

}  // namespace

int tm_main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string dir = args.get("dir");
  const int journal =
      ::open((dir + "/" + kJournal).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int decisions =
      ::open((dir + "/" + kDecisions).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0 || decisions < 0) {
    std::fprintf(stderr, "torture tm: cannot open the journal in %s\n", dir.c_str());
    return 2;
  }
  Tm tm(journal, decisions, std::strtoull(args.get("seed").c_str(), nullptr, 10),
        parse_fault(args.get("fault")));
  std::string error;
  if (!tm.load(args.get("lib"), args.get("tm"), &error)) {
    std::fprintf(stderr, "torture tm: %s\n", error.c_str());
    return 2;
  }
  tm.run(std::atoi(args.get("transfers", "20").c_str()),
         std::atoi(args.get("one-phase", "30").c_str()));
  return 0;
}

}  // namespace torture
