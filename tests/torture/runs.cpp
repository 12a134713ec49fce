/*
 * runs.cpp: `torture runs`, the orchestrator: seeded runs, each with its faults, recovery
 * and check, and the tally of all of them.
 *
 *   torture runs --out DIR --lib LIBZORXA [--runs N] [--seed S] [--transfers T]
 *                [--keep 1] [--kinds K1,K2] [--verbs V1,V2] [--threaded 1]
 *
 * --kinds and --verbs narrow the faults chosen to those kinds (tm-kill-at, lost-reply-proxy,
 * ...) and the TM's faults to those verbs, to dwell on one case. --threaded 1 runs threaded
 * TMs instead (run.h).
 *
 * Run i has the seed S+i; `--seed X --runs 1` repeats run X exactly as far as the faults
 * go (timing is the machine's). A failed run prints its seed, faults, problems and last XA
 * calls and keeps its folder; `--keep 1` keeps every folder.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "system/qvsd/qvsd_process.h"
#include "tests/torture/args.h"
#include "tests/torture/run.h"
#include "tests/torture/torture.h"

namespace torture {

namespace {

struct Tally {
  long runs = 0, failed = 0;
  std::map<std::string, long> planned, fired;
  Outcome sum;
};

// Whether this qvsd takes a branch time-out: it refuses an option it does not know.
bool has_branch_timeout(const std::string &out) {
  const std::string dir = out + "/probe-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  QvsdProcess q;
  std::string error;
  // qvsd names the option it refuses on its standard error; that is no news here.
  const int saved = dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  const bool ok = q.start(
      {"--db", dir + "/probe.db", "--log", dir + "/probe.log", "--branch-timeout-ms", "1000"},
      &error);
  dup2(saved, 2);
  ::close(saved);
  ::close(null);
  if (ok) q.signal(SIGTERM);
  q.wait_exit(5000);
  std::filesystem::remove_all(dir);
  return ok;
}

void report_failure(const Run &r, uint64_t seed) {
  std::printf("FAILED run seed %llu (tm %s), folder %s\n", static_cast<unsigned long long>(seed),
              r.tm().c_str(), r.dir().c_str());
  for (const Fault &f : r.faults()) {
    std::printf("  fault: %s%s\n", f.text().c_str(), f.fired ? "" : " (did not fire)");
  }
  for (const std::string &f : r.outcome().fired) std::printf("  fired: %s\n", f.c_str());
  for (const std::string &p : r.outcome().problems) std::printf("  problem: %s\n", p.c_str());
  std::printf("  last XA calls:\n");
  for (const std::string &l : r.outcome().last_calls) std::printf("    %s\n", l.c_str());
  std::fflush(stdout);
}

void print_tally(const Tally &t, std::FILE *out) {
  const Outcome &o = t.sum;
  std::fprintf(out,
               "runs %ld\nfailed %ld\nlost %ld\ndoubled %ld\nin_doubt %ld\nwrong_codes %ld\n"
               "orphans %ld\nwaited_for_branch_timeout %ld\n",
               t.runs, t.failed, o.lost, o.doubled, o.in_doubt, o.wrong_codes, o.orphans,
               o.timed_out);
  std::fprintf(out, "tm_ms %ld\n", o.tm_ms);
  std::fprintf(out, "attempts %ld\none_phase %ld\ncommitted %ld\naborted %ld\nunknown %ld\n",
               o.attempts, o.one_phase, o.committed, o.aborted, o.unknown);
  for (const auto &[k, n] : t.planned) std::fprintf(out, "planned %s %ld\n", k.c_str(), n);
  for (const auto &[k, n] : t.fired) std::fprintf(out, "fired %s %ld\n", k.c_str(), n);
  for (const auto &[k, n] : o.codes) std::fprintf(out, "code %s %ld\n", k.c_str(), n);
}

}  // namespace

int runs_main(int argc, char **argv) {
  Args args(argc, argv);
  Config c;
  c.self = std::filesystem::canonical("/proc/self/exe").string();
  c.lib = args.get("lib");
  c.out = std::filesystem::absolute(args.get("out", "torture-runs")).string();
  c.transfers = std::atoi(args.get("transfers", "20").c_str());
  c.keep = args.get("keep") == "1";
  c.kinds = args.get("kinds");
  c.verbs = args.get("verbs");
  c.threaded = args.get("threaded") == "1";
  const long runs = std::atol(args.get("runs", "20").c_str());
  const uint64_t seed0 = std::strtoull(args.get("seed", "1").c_str(), nullptr, 10);
  if (c.lib.empty()) {
    std::fprintf(stderr, "torture runs: --lib is required\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  c.branch_timeout_ms = has_branch_timeout(c.out) ? 1000 : 0;
  // Kept loaded: a pure function of the library's, which nothing here opens.
  void *lib = dlopen(c.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib != nullptr) {
    c.encode_xid = reinterpret_cast<char *(*)(const XID *, const char *, char *)>(
        dlsym(lib, "xa__dtm_encode_xid"));
  }
  std::printf("branch time-out: %s\n", c.branch_timeout_ms > 0 ? "1000 ms" : "none in this qvsd");
  Tally tally;
  for (long i = 0; i < runs; ++i) {
    const uint64_t seed = seed0 + static_cast<uint64_t>(i);
    Run run(c, seed);
    const bool ok = run.go();
    ++tally.runs;
    for (const Fault &f : run.faults()) {
      ++tally.planned[kKindNames[static_cast<int>(f.kind)]];
      if (f.fired) ++tally.fired[kKindNames[static_cast<int>(f.kind)]];
    }
    const Outcome &o = run.outcome();
    tally.sum += o;
    std::string line = "run " + std::to_string(seed) + " " + run.tm() + (ok ? " ok" : " FAILED");
    for (const Fault &f : run.faults()) line += " | " + f.text() + (f.fired ? "" : " (not fired)");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!ok) {
      ++tally.failed;
      report_failure(run, seed);
    } else if (!c.keep) {
      std::filesystem::remove_all(run.dir());
    }
  }
  print_tally(tally, stdout);
  std::FILE *f = std::fopen((c.out + "/tally." + std::to_string(seed0)).c_str(), "w");
  if (f != nullptr) {
    print_tally(tally, f);
    std::fclose(f);
  }
  return tally.failed == 0 ? 0 : 1;
}

}  // namespace torture
