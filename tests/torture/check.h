/*
 * check.h: what the orchestrator holds a finished run to, read from the journal and from
 * both database files once the servers have stopped.
 */
#ifndef ZORXA_TESTS_TORTURE_CHECK_H
#define ZORXA_TESTS_TORTURE_CHECK_H

#include <map>
#include <string>
#include <vector>

#include "tests/torture/torture.h"
#include "zorxa/xa.h"

namespace torture {

struct Outcome {
  std::vector<std::string> problems;
  long lost = 0;         // decided or told committed, not applied (or on one server only)
  long doubled = 0;      // a transfer applied by more than one attempt
  long wrong_codes = 0;  // a code the servers' data contradicts
  long in_doubt = 0;     // branches still prepared after recovery
  long orphans = 0;      // unprepared branches of a dead TM still on a server
  long timed_out = 0;    // 100 ms waits for the branch time-out to take them away
  long tm_ms = 0;        // how long the TM ran
  long attempts = 0, one_phase = 0, committed = 0, aborted = 0, unknown = 0;
  std::map<std::string, long> codes;  // "<proc> <verb> <rc>" -> count
  std::vector<std::string> fired;     // the F lines of the TM
  std::vector<std::string> last_calls;

  // Adds another run's counts (problems, fired and last calls stay per run).
  Outcome &operator+=(const Outcome &o) {
    for (long Outcome::*f :
         {&Outcome::lost, &Outcome::doubled, &Outcome::wrong_codes, &Outcome::in_doubt,
          &Outcome::orphans, &Outcome::timed_out, &Outcome::tm_ms, &Outcome::attempts,
          &Outcome::one_phase, &Outcome::committed, &Outcome::aborted, &Outcome::unknown})
      this->*f += o.*f;
    for (const auto &[k, n] : o.codes) codes[k] += n;
    return *this;
  }
};

// The branches that the servers' branch time-out took (by server, as their logs name them,
// and when) after a TM that ended by itself: only an attempt it could not settle may have
// left one behind its last call on it.
struct Detached {
  struct Branch {
    std::string name;
    long long ms = 0;  // wall clock, ms since the epoch
  };
  bool tm_ended_itself = false;
  std::vector<Branch> names[2];
  char *(*encode)(const XID *xid, const char *lrm, char *out) = nullptr;  // the library's
};

// Reads the journal and the decision log of dir and the two database files and checks them
// against each other and against what was left detached.
void check_run(const std::string &dir, const std::string dbs[2], const Detached &detached,
               Outcome *out);

}  // namespace torture

#endif
