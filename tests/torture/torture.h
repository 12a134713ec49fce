/*
 * torture.h: what the processes of the crash-and-fault harness agree on.
 *
 * NOTES
 * One run is a folder, two qvsd servers, a proxy in front of each, and three kinds of process:
 *
 * 1. The orchestrator (`torture runs`) starts the servers, lays out the folder, chooses the
 *    run's faults from its seed, starts the TM and injects the faults that are not the TM's
 *    own (a server killed and restarted, logins refused, a TM killed after a delay, a reply
 *    lost in the proxy or by the server's admin command).
 * 2. The TM (`torture tm`) moves money between accounts of the two servers through the
 *    library's switch table: start, work, end, prepare both, decision written and synced,
 *    commit both; or a one-phase commit on one server. It writes every XA call and every
 *    verdict it reached to the journal with write(2), so a SIGKILL loses none of it.
 * 3. The recovery TM (`torture recover`) opens both rmids, scans xa_recover to the end and
 *    commits what the decision log holds, rolls back the rest (presumed abort).
 *
 * Then the orchestrator reads both databases and holds every verdict against them.
 *
 * Each attempt of a transfer writes a record "t<transfer>.<attempt>" on every server it
 * touches, holding the deltas it applied there; the balances must be the initial ones plus
 * the deltas of the records, a two-phase attempt's record must be on both servers or on
 * neither, and only one attempt of a transfer may be applied.
 */
#ifndef ZORXA_TESTS_TORTURE_TORTURE_H
#define ZORXA_TESTS_TORTURE_TORTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace torture {

struct ServerSpec {
  const char *name;  // the server's name in the interfaces file
  const char *lrm;   // the -N of its open string
  char account;      // its accounts are "<account><n>"
  int rmid;
};

inline constexpr ServerSpec kServers[2] = {{"QVSA", "bank_a", 'a', 1}, {"QVSB", "bank_b", 'b', 2}};
inline constexpr int kAccounts = 4;
inline constexpr long kInitialBalance = 1000;

inline constexpr const char *kTmUser = "tm";
inline constexpr const char *kTmPassword = "tm-torture";
inline constexpr const char *kAdminUser = "op";
inline constexpr const char *kAdminPassword = "op-torture";

// Files of a run folder.
inline constexpr const char *kJournal = "journal";      // every XA call, attempt and verdict
inline constexpr const char *kDecisions = "decisions";  // one gtrid per line, synced
inline constexpr const char *kXaConfig = "xa_config";
inline constexpr const char *kInterfaces = "interfaces";             // through the proxies
inline constexpr const char *kAdminInterfaces = "admin_interfaces";  // straight to qvsd

// The control channel of a TM: it writes "arm <server> <kill|cut|drop>\n" on fd 3 just
// before the call a fault belongs to and waits for "ok\n" or "no\n" on fd 4.
inline constexpr int kControlOut = 3;
inline constexpr int kControlIn = 4;

inline std::string account_name(int server, int n) {
  return std::string(1, kServers[server].account) + std::to_string(n);
}
inline std::string record_key(int transfer, int attempt) {
  return "t" + std::to_string(transfer) + "." + std::to_string(attempt);
}
inline std::string gtrid_of(int transfer, int attempt) {
  return "tt" + std::to_string(transfer) + "." + std::to_string(attempt);
}

// The XA verbs and steps a fault can be attached to.
inline constexpr const char *kVerbs[] = {"open",    "start",  "work",    "end",
                                         "prepare", "commit", "rollback"};

// Journal lines (one per event, space separated):
//   C <proc> <verb> <rmid> <gtrid or -> <rc> <ms> [expected]
//                                                      an XA call, its result and the wall
//                                                      clock (ms since the epoch) when it
//                                                      returned; "expected": a refusal the
//                                                      TM's own threads explain
//   A <transfer> <attempt> <phases 1|2> <servers mask> an attempt begins
//   D <transfer> <attempt>                             its commit decision is synced
//   V <transfer> <attempt> <committed|aborted|unknown> what the TM concluded
//   F <text>                                           a fault the TM fired itself
//   P <text>                                           a fault the TM's threads saw
struct JournalCall {
  std::string proc, verb;
  int rmid = 0;
  std::string gtrid;
  int rc = 0;
  long long ms = 0;
};

// The wall clock in ms since the epoch: what the servers' log lines are stamped with.
long long wall_ms();

// Appends one line with a single write(2).
void journal_append(int fd, const std::string &line);

// The codes a TM reads as "the work of this branch is not committed".
inline bool not_committed_code(int rc) {
  return rc == -4 /* XAER_NOTA */ || rc == -3 /* XAER_RMERR */ || (rc >= 100 && rc <= 107);
}

// Modes of the program.
int tm_main(int argc, char **argv);
int recover_main(int argc, char **argv);
int runs_main(int argc, char **argv);

}  // namespace torture

#endif
