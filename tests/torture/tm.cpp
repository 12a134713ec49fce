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
 * "double:<verb>:<n>:<cut|sever|drop>:<k>:<cut|sever|refuse|kill>:<j>" loses that call's
 * k-th request or its reply (cut and sever in the proxy, drop by the server), then hits the
 * j-th request after it with the second fault: the reopen's or the repeated request's reply
 * lost, the request lost, no server to reach until the call returns, or the TM killed.
 *
 * With --threads N the process runs N such TMs on threads of their own, each with its own
 * transfers and no fault of its own; under TUX they share one thread of control
 * (one_thread.h).
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/torture/args.h"
#include "tests/torture/one_thread.h"
#include "tests/torture/torture.h"
#include "tests/torture/xa_side.h"

namespace torture {

namespace {

constexpr int kOpenWaitMs = 8000;
constexpr int kMaxAttempts = 3;

struct Fault {
  std::string kind;  // "", "kill", "lose" or "double"
  std::string verb;
  int nth = 0;
  std::string how;     // before|during|after, proxy|admin; the first fault of a double
  int request = 1;     // for the proxy's faults: which request of the call
  std::string second;  // a double's second fault
  int request2 = 1;    // the request it hits, counted from the first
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
  if (parts.size() >= 7) {
    f.second = parts[5];
    f.request2 = std::atoi(parts[6].c_str());
  }
  return f;
}

enum class Branch { kNone, kActive, kEnded, kPrepared, kDone, kUnsure };

class Tm {
 public:
  // Thread `thread` of the process runs the transfers thread * kTransfersPerThread + 1, ...;
  // one, when set, is the process's single thread of control that it shares.
  Tm(int journal, int decisions, uint64_t seed, const Fault &fault, int thread = 0,
     OneThreadOfControl *one = nullptr)
      : side_("tm", journal),
        journal_(journal),
        decisions_(decisions),
        rng_(seed),
        fault_(fault),
        thread_(thread),
        one_(one) {}

  bool load(const std::string &lib, const std::string &tm, std::string *error) {
    side_.before = [this](const std::string &verb, int rmid) {
      on_call(verb, rmid, true);
      if (one_ != nullptr) one_->before(thread_, verb, rmid);
    };
    side_.after = [this](const std::string &verb, int rmid) { on_call(verb, rmid, false); };
    if (one_ != nullptr) {
      side_.judge = [this](const std::string &verb, int rmid, const std::string &gtrid, int rc) {
        return one_->after(thread_, verb, rmid, gtrid, rc);
      };
    }
    return side_.load(lib, tm, error);
  }

  void run(int transfers, int one_phase_percent);
  void close_all() { side_.close_all(); }

  static constexpr int kTransfersPerThread = 10000;

 private:
  void on_call(const std::string &verb, int rmid, bool before);
  // "ok" from the orchestrator once it did what the line asks (torture.h).
  bool control(const char *verb, int server, const std::string &what, int request);
  std::string attempt(int transfer, int attempt, bool one_phase, int from_server, int amount);
  std::string abort_all(const std::string &gtrid, std::map<int, Branch> &st);
  int rollback(const std::string &gtrid, int server);

  XaSide side_;
  int journal_, decisions_;
  std::mt19937_64 rng_;
  Fault fault_;
  int thread_;
  OneThreadOfControl *one_;
  std::map<std::string, int> calls_;
};

bool Tm::control(const char *verb, int server, const std::string &what, int request) {
  const std::string line = std::string(verb) + " " + std::to_string(server) + " " + what + " " +
                           std::to_string(request) + "\n";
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
    if (before && fault_.how == "during" && control("arm", rmid - 1, "kill", fault_.request)) {
      journal_append(journal_, "F " + what);
    }
    return;
  }
  if (fault_.kind == "double") {
    // The second fault waits behind the first; whatever of them did not fire goes once the
    // call returned, so that it hits nothing but this call.
    if (!before) {
      control("disarm", rmid - 1, "-", 0);
    } else if (control("arm", rmid - 1, fault_.how, fault_.request) &&
               control("then", rmid - 1, fault_.second, fault_.request2)) {
      journal_append(journal_, "F " + what + " " + std::to_string(fault_.request) + " then " +
                                   fault_.second + " " + std::to_string(fault_.request2));
    }
    return;
  }
  if (before && fault_.kind == "lose" &&
      control("arm", rmid - 1, fault_.how == "proxy" ? "cut" : "drop", fault_.request)) {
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
    // A rollback code from the end leaves the branch rollback-only: the rollback still
    // completes it.
    if (b == Branch::kActive) {
      side_.call("end", rmid, gtrid, [&] { return side_.xa().end(xid, rmid, TMFAIL); });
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
      st[s] = Branch::kUnsure;
      return abort_all(gtrid, st);
    }
    st[s] = Branch::kEnded;
  }

  if (one_phase) {
    const int rmid = kServers[from].rmid;
    const XID xid = make_xid(gtrid, from);
    // XAER_RMFAIL says the request never reached the server (else the answer is
    // XA_HEURHAZ), so the commit may be sent again once the rmid is open again.
    int rc = XAER_RMFAIL;
    for (int i = 0; i < 3 && rc == XAER_RMFAIL; ++i) {
      if (!side_.ensure_open(rmid, kOpenWaitMs)) continue;
      rc = side_.call("commit", rmid, gtrid,
                      [&] { return side_.xa().commit(xid, rmid, TMONEPHASE); });
    }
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
  for (int n = 1; n <= transfers; ++n) {
    const int t = thread_ * kTransfersPerThread + n;
    const bool one_phase = percent(rng_) < one_phase_percent;
    const int from = side(rng_);
    const int amt = amount(rng_);
    for (int att = 1; att <= kMaxAttempts; ++att) {
      const std::string verdict = attempt(t, att, one_phase, from, amt);
      journal_append(journal_,
                     "V " + std::to_string(t) + " " + std::to_string(att) + " " + verdict);
      if (one_ != nullptr) one_->attempt_done(thread_);
      if (verdict != "aborted") break;
    }
  }
  // The rmids of one thread of control are the process's: they are closed once its last
  // thread is done.
  if (one_ != nullptr) {
    one_->done(thread_);
    return;
  }
  side_.close_all();
}

// What the TMs of one process share.
struct Process {
  int journal = -1, decisions = -1;
  uint64_t seed = 0;
  std::string lib, kind;
  int transfers = 20, one_phase_percent = 30;
};

// n TMs, each on a thread of its own with its own transfers (a single one on this thread,
// with the run's fault); false when one could not load the library.
bool run_tms(const Process &p, int n, const Fault &fault) {
  // Under TUX the process is one thread of control, which its threads share.
  std::unique_ptr<OneThreadOfControl> one;
  if (n > 1 && p.kind == "TUX") one = std::make_unique<OneThreadOfControl>(p.journal);
  std::vector<std::unique_ptr<Tm>> tms;
  for (int i = 0; i < n; ++i) {
    tms.push_back(std::make_unique<Tm>(
        p.journal, p.decisions, p.seed + 7919u * static_cast<unsigned>(i), fault, i, one.get()));
    std::string error;
    if (!tms.back()->load(p.lib, p.kind, &error)) {
      std::fprintf(stderr, "torture tm: %s\n", error.c_str());
      return false;
    }
  }
  if (n == 1) {
    tms[0]->run(p.transfers, p.one_phase_percent);
    return true;
  }
  std::vector<std::thread> threads;
  for (auto &tm : tms) {
    threads.emplace_back([&tm, &p] { tm->run(p.transfers, p.one_phase_percent); });
  }
  for (std::thread &t : threads) t.join();
  if (one != nullptr) tms[0]->close_all();
  return true;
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
  Process p;
  p.journal = journal;
  p.decisions = decisions;
  p.seed = std::strtoull(args.get("seed").c_str(), nullptr, 10);
  p.lib = args.get("lib");
  p.kind = args.get("tm");
  p.transfers = std::atoi(args.get("transfers", "20").c_str());
  p.one_phase_percent = std::atoi(args.get("one-phase", "30").c_str());
  const int threads = std::max(1, std::atoi(args.get("threads", "1").c_str()));
  return run_tms(p, threads, threads == 1 ? parse_fault(args.get("fault")) : Fault{}) ? 0 : 2;
}

}  // namespace torture
