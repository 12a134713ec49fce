/*
 * run.h: one run of the harness: its faults chosen from its seed, two servers and their
 * proxies, the TM driven and its faults fired, recovery, and the check of the servers.
 */
#ifndef ZORXA_TESTS_TORTURE_RUN_H
#define ZORXA_TESTS_TORTURE_RUN_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "system/qvsd/qvsd_process.h"
#include "tests/torture/check.h"
#include "tests/torture/process.h"
#include "tests/torture/proxy.h"
#include "tools/xatm/app.h"

namespace torture {

struct Config {
  std::string self, lib, qvsd, out;
  int transfers = 20;
  bool keep = false;
  std::string kinds;  // a comma list of fault kinds to choose from; empty: all
  std::string verbs;  // the same for the verbs of the TM's faults
  // The servers' branch time-out, 0 when this qvsd has none: unprepared branches a dead TM
  // left must then be gone once it has passed.
  int branch_timeout_ms = 0;
  // Threaded TMs: 8 threads on TXS while the servers are killed under them, or 2 threads on
  // TUX, where a second thread's start is refused.
  bool threaded = false;
  // The library's branch-name encoder, to tell whose branches the time-out took.
  char *(*encode_xid)(const XID *xid, const char *lrm, char *out) = nullptr;
};

// The faults a run may be given; the TM takes one of kKillAt, kLoseProxy, kLoseAdmin and
// kDouble (a lost reply and a second fault inside the same verb).
enum class Kind { kKillAt, kLoseProxy, kLoseAdmin, kKillDelay, kRestart, kLoginsOff, kDouble };
inline constexpr const char *kKindNames[] = {
    "tm-kill-at",   "lost-reply-proxy", "lost-reply-admin", "tm-kill-delay",
    "qvsd-restart", "logins-off",       "double-fault"};

struct Fault {
  Kind kind;
  std::string tm_spec;  // what the TM is given, for the TM's own kinds
  int server = 0;
  int at_ms = 0, for_ms = 0;
  bool fired = false;
  std::string text() const {
    std::string t = kKindNames[static_cast<int>(kind)];
    if (!tm_spec.empty()) return t + " " + tm_spec;
    if (kind != Kind::kKillDelay) t += " server " + std::string(kServers[server].name);
    t += " at " + std::to_string(at_ms) + " ms";
    if (for_ms > 0) t += " for " + std::to_string(for_ms) + " ms";
    return t;
  }
};

class Run {
 public:
  Run(const Config &c, uint64_t seed)
      : c_(c),
        seed_(seed),
        rng_(seed),
        side_rng_(seed ^ 0x9e3779b97f4a7c15u),
        dir_(c.out + "/run-" + std::to_string(seed)) {}
  ~Run() {
    for (Proxy &p : proxy_) p.stop();
  }

  // False when the run failed; what it found is in outcome().
  bool go();
  const Outcome &outcome() const { return outcome_; }
  const std::vector<Fault> &faults() const { return faults_; }
  const std::string &dir() const { return dir_; }
  // The TM kind with its threads, and the XA_RB entry when the run has one.
  std::string tm() const {
    const std::string t = threads_ > 1 ? tm_ + " x" + std::to_string(threads_) : tm_;
    return xa_rb_.empty() ? t : t + " XA_RB=" + xa_rb_;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Draws that came after the kept cases were found: from their own stream, so that the
  // faults of a seed drawn before them stay what they were.
  int side_pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(side_rng_); }
  bool allowed(Kind k) const;
  void plan();
  void plan_threaded();
  std::string plan_tm_fault(Fault &f, bool twice);
  Fault timed_fault(Kind k, int span_ms);
  std::vector<std::string> qvsd_args(int s, int port) const;
  bool start_server(int s, int port);
  bool admin(int s, const std::string &text, xatm::CommandResult *out = nullptr);
  bool setup();
  void drive_tm();
  std::string on_control(const std::string &line, pid_t tm);
  void fire(Fault &f, pid_t tm, bool start);
  void after_tm();
  void check_servers();
  // Waits for the branch time-out to take the unprepared branches of a dead TM away.
  void wait_out_orphans(int s);
  // The branches the branch time-out took, from the servers' logs.
  Detached detached() const;
  void fail(const std::string &why) { outcome_.problems.push_back(why); }

  const Config &c_;
  uint64_t seed_;
  std::mt19937_64 rng_, side_rng_;
  std::string dir_, tm_;
  int threads_ = 1;
  bool tm_ended_itself_ = false;  // not killed, exit status 0
  std::string xa_rb_;  // the XA_RB entry of the run's xa_config, empty when there is none
  std::vector<Fault> faults_;
  std::unique_ptr<QvsdProcess> qvsd_[2];
  int port_[2] = {0, 0};
  Proxy proxy_[2];
  Usage baseline_[2];
  struct AdminLink {
    std::unique_ptr<xatm::AdminContext> ctx;  // frees the connection
    CS_CONNECTION *conn = nullptr;
  };
  AdminLink admin_[2];
  std::recursive_mutex admin_mu_;
  std::atomic<int> drops_fired_{0};
  bool down_[2] = {false, false}, logins_off_[2] = {false, false};
  Outcome outcome_;
};

}  // namespace torture

#endif
