#include "tests/torture/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "tests/torture/torture.h"

namespace torture {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTmTimeoutMs = 90000;
constexpr int kRecoverTimeoutMs = 60000;
constexpr int kSettleMs = 3000;

}  // namespace

bool Run::allowed(Kind k) const {
  if (c_.kinds.empty()) return true;
  return ("," + c_.kinds + ",").find(std::string(",") + kKindNames[static_cast<int>(k)] + ",") !=
         std::string::npos;
}

// The description of the TM's own fault f (tm.cpp), or "" when the verb drawn is narrowed away.
// twice turns a lost reply into a lost reply followed by a second fault in the same verb.
std::string Run::plan_tm_fault(Fault &f, bool twice) {
  // Commits weigh most (a lost one-phase commit reply is the costliest lie); open and
  // rollback least, as a run makes few of them.
  static constexpr double kVerbWeights[] = {1, 2, 2, 2, 2, 3, 1};
  static_assert(std::size(kVerbWeights) == std::size(kVerbs));
  const std::string verb = kVerbs[std::discrete_distribution<int>(std::begin(kVerbWeights),
                                                                  std::end(kVerbWeights))(rng_)];
  if (!c_.verbs.empty() && ("," + c_.verbs + ",").find("," + verb + ",") == std::string::npos) {
    return "";
  }
  // The application's work and an open send nothing again after a failure: no second fault
  // can come inside them.
  if (twice && (verb == "work" || verb == "open")) {
    if (!allowed(f.kind)) return "";
    twice = false;
  }
  const int nth = verb == "open" ? pick(1, 3) : verb == "work" ? pick(1, 18) : pick(1, 6);
  static constexpr const char *kSteps[] = {"before", "during", "after"};
  // Which request of the call the proxy acts on: a verb may send more than one.
  const int k = pick(1, 3);
  const char *how = f.kind == Kind::kKillAt      ? kSteps[pick(0, 2)]
                    : f.kind == Kind::kLoseProxy ? "proxy"
                                                 : "admin";
  const std::string at = verb + ":" + std::to_string(nth) + ":";
  if (f.kind == Kind::kKillAt) return "kill:" + at + how + ":" + std::to_string(k);
  if (!twice) return "lose:" + at + how + ":" + std::to_string(k);
  // The reply lost (or the request, severed before the server saw it), then within the
  // reopen and the repeated request that follow: a cut, a sever, no server to reach for the
  // rest of the verb, or the TM killed.
  static constexpr const char *kFirst[] = {"cut", "sever"};
  static constexpr const char *kSecond[] = {"cut", "sever", "refuse", "kill"};
  const std::string first = f.kind == Kind::kLoseProxy ? kFirst[side_pick(0, 1)] : "drop";
  const char *second = kSecond[side_pick(0, 3)];
  f.kind = Kind::kDouble;
  return "double:" + at + first + ":" + std::to_string(k) + ":" + second + ":" +
         std::to_string(side_pick(1, 4));
}

Fault Run::timed_fault(Kind k, int span_ms) {
  Fault f{k};
  f.server = pick(0, 1);
  f.at_ms = pick(0, span_ms);
  if (f.kind == Kind::kRestart) f.for_ms = pick(0, 150);
  if (f.kind == Kind::kLoginsOff) f.for_ms = pick(50, 600);
  return f;
}

void Run::plan() {
  if (c_.threaded) {
    plan_threaded();
    return;
  }
  static constexpr const char *kTms[] = {"TXS", "TUX", "TXS2"};
  tm_ = kTms[pick(0, 2)];
  const int n = pick(1, 2);
  bool tm_fault = false;
  // Bounded: narrowed kinds may not fill two faults (the TM takes one).
  for (int tries = 0; static_cast<int>(faults_.size()) < n && tries < 1000; ++tries) {
    const Kind kind = static_cast<Kind>(pick(0, 5));
    const bool lose = kind == Kind::kLoseProxy || kind == Kind::kLoseAdmin;
    const bool twice = lose && allowed(Kind::kDouble) && (!allowed(kind) || side_pick(0, 1) == 1);
    if (!twice && !allowed(kind)) continue;
    const bool tm_side = kind == Kind::kKillAt || lose;
    if (tm_side && tm_fault) continue;
    Fault f{kind};
    if (tm_side) {
      f.tm_spec = plan_tm_fault(f, twice);
      if (f.tm_spec.empty()) continue;
      tm_fault = true;
    } else {
      // A TM of twenty transfers runs for about 200 ms on an idle machine.
      f = timed_fault(kind, 250);
    }
    faults_.push_back(f);
  }
}

void Run::plan_threaded() {
  // TUX is one thread of control a process: its runs have no faults of their own, the
  // second thread is the fault.
  if (side_pick(0, 2) == 0) {
    tm_ = "TUX";
    threads_ = 2;
    return;
  }
  tm_ = "TXS";
  threads_ = 8;
  // Eight TMs of ten transfers run for about 400 ms; a server is killed under them, and
  // perhaps a second timed fault comes.
  constexpr int kSpanMs = 400;
  faults_.push_back(timed_fault(Kind::kRestart, kSpanMs));
  if (pick(0, 1) == 0) return;
  static constexpr Kind kMore[] = {Kind::kRestart, Kind::kLoginsOff, Kind::kRestart,
                                   Kind::kKillDelay};
  const Kind k = kMore[pick(0, 3)];
  if (allowed(k)) faults_.push_back(timed_fault(k, kSpanMs));
}

std::vector<std::string> Run::qvsd_args(int s, int port) const {
  const std::string name = kServers[s].name;
  std::vector<std::string> args = {"--db",
                                   dir_ + "/" + name + ".db",
                                   "--name",
                                   name,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--log",
                                   dir_ + "/" + name + ".log",
                                   "--user",
                                   std::string(kTmUser) + ":" + kTmPassword,
                                   "--user",
                                   std::string(kAdminUser) + ":" + kAdminPassword + ":admin",
                                   "--lock-wait-ms",
                                   "300",
                                   "--attach-wait-ms",
                                   "300",
                                   "--allow-fault-injection"};
  if (c_.branch_timeout_ms > 0) {
    args.insert(args.end(), {"--branch-timeout-ms", std::to_string(c_.branch_timeout_ms)});
  }
  return args;
}

bool Run::start_server(int s, int port) {
  std::string error;
  // A process object per start: it owns the pipe of the listening line.
  qvsd_[s] = std::make_unique<QvsdProcess>();
  if (!qvsd_[s]->start(qvsd_args(s, port), &error)) {
    fail(std::string("qvsd ") + kServers[s].name + ": " + error);
    return false;
  }
  port_[s] = qvsd_[s]->port();
  // Threads of the server start after its listening line: the baseline is the most seen in
  // its first 100 ms, before any client comes.
  baseline_[s] = Usage{};
  for (int i = 0; i < 10; ++i) {
    const Usage u = usage_of(qvsd_[s]->pid());
    baseline_[s].fds = std::max(baseline_[s].fds, u.fds);
    baseline_[s].tasks = std::max(baseline_[s].tasks, u.tasks);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  down_[s] = false;
  logins_off_[s] = false;
  return true;
}

bool Run::admin(int s, const std::string &text, xatm::CommandResult *out) {
  // The proxy's hooks administer from their own threads.
  std::lock_guard<std::recursive_mutex> lock(admin_mu_);
  // One connection per server, kept: an administrator who turned logins off could not log in
  // again to turn them on. A command that fails is tried once more on a new connection, for
  // the connection may have died with a server restart.
  for (int round = 0; round < 2; ++round) {
    AdminLink &a = admin_[s];
    std::string error;
    if (a.conn == nullptr) {
      a.ctx = std::make_unique<xatm::AdminContext>();
      if (!a.ctx->init(dir_ + "/" + kAdminInterfaces, &error) ||
          (a.conn = a.ctx->connect(kServers[s].name, kAdminUser, kAdminPassword, &error)) ==
              nullptr) {
        a = AdminLink{};
        continue;
      }
    }
    xatm::CommandResult r = xatm::run_command(a.conn, text);
    if (out != nullptr) *out = r;
    if (r.ok) return true;
    a = AdminLink{};
  }
  return false;
}

bool Run::setup() {
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  for (int s = 0; s < 2; ++s) {
    if (!start_server(s, 0) || !proxy_[s].start(port_[s])) return false;
  }
  std::string ifile, afile, config;
  config = "[all]\nlogfile = \"" + dir_ + "/xa.log\"\nproperties = \"CS_IFILE=" + dir_ + "/" +
           kInterfaces + "\"\n";
  // Whether xa_end may answer rollback codes after a lost connection: unset, on or off.
  // Chosen after the faults, so that a seed's faults stay what they were.
  static constexpr const char *kXaRb[] = {"", "OK", "NG"};
  xa_rb_ = kXaRb[pick(0, 2)];
  if (!xa_rb_.empty()) config += "XA_RB = " + xa_rb_ + "\n";
  for (int s = 0; s < 2; ++s) {
    ifile +=
        std::string(kServers[s].name) + " tcp 127.0.0.1 " + std::to_string(proxy_[s].port()) + "\n";
    afile += std::string(kServers[s].name) + " tcp 127.0.0.1 " + std::to_string(port_[s]) + "\n";
    config +=
        "\n[xa]\nlrm = " + std::string(kServers[s].lrm) + "\nserver = " + kServers[s].name + "\n";
  }
  write_file(dir_ + "/" + kInterfaces, ifile);
  write_file(dir_ + "/" + kAdminInterfaces, afile);
  write_file(dir_ + "/" + kXaConfig, config);
  for (int s = 0; s < 2; ++s) {
    for (int n = 0; n < kAccounts; ++n) {
      const std::string text =
          "insert " + account_name(s, n) + " " + std::to_string(kInitialBalance);
      if (!admin(s, text)) {
        fail("setup: " + text + " on " + kServers[s].name);
        return false;
      }
    }
  }
  return true;
}

std::string Run::on_control(const std::string &line, pid_t tm) {
  int s = -1, k = 1;
  char verb[8] = {}, what[16] = {};
  if (std::sscanf(line.c_str(), "%7s %d %15s %d", verb, &s, what, &k) < 2 || s < 0 || s > 1) {
    return "no\n";
  }
  const std::string v = verb, w = what;
  if (v == "disarm") {
    proxy_[s].disarm();
    return "ok\n";
  }
  // "arm" replaces what the proxy holds, "then" queues behind it.
  if (v != "arm" && v != "then") return "no\n";
  static constexpr std::pair<const char *, Proxy::Arm> kArms[] = {{"kill", Proxy::Arm::kKill},
                                                                  {"cut", Proxy::Arm::kCut},
                                                                  {"sever", Proxy::Arm::kSever},
                                                                  {"refuse", Proxy::Arm::kRefuse}};
  for (const auto &[name, arm] : kArms) {
    if (w != name) continue;
    const pid_t victim = arm == Proxy::Arm::kKill ? tm : -1;
    if (v == "arm") {
      proxy_[s].arm(arm, victim, k);
    } else {
      proxy_[s].then(arm, victim, k);
    }
    return "ok\n";
  }
  if (v != "arm" || w != "drop" || down_[s]) return "no\n";
  // The server drops the reply of the TM's k-th request from now: the proxy counts the
  // requests and has the administrator aim the drop just before that one passes.
  proxy_[s].arm_hook(
      [this, s] {
        xatm::CommandResult sessions;
        if (!admin(s, "admin list sessions", &sessions)) return;
        for (const auto &[id, user] : sessions.rows) {
          if (user == kTmUser && admin(s, "admin drop " + id + " reply")) ++drops_fired_;
        }
      },
      k);
  return "ok\n";
}

void Run::fire(Fault &f, pid_t tm, bool start) {
  const int s = f.server;
  switch (f.kind) {
    case Kind::kKillDelay:
      f.fired = kill(tm, SIGKILL) == 0;
      return;
    case Kind::kRestart:
      if (start) {
        if (down_[s]) return;
        qvsd_[s]->signal(SIGKILL);
        qvsd_[s]->wait_exit(5000);
        admin_[s] = AdminLink{};
        down_[s] = true;
        f.fired = true;
      } else if (down_[s]) {
        start_server(s, port_[s]);
      }
      return;
    case Kind::kLoginsOff:
      if (down_[s]) return;
      if (start) {
        f.fired = admin(s, "admin logins off");
        logins_off_[s] = f.fired;
      } else if (logins_off_[s]) {
        admin(s, "admin logins on");
        logins_off_[s] = false;
      }
      return;
    case Kind::kKillAt:
    case Kind::kLoseProxy:
    case Kind::kLoseAdmin:
    case Kind::kDouble:
      return;
  }
}

void Run::drive_tm() {
  int to_tm[2], from_tm[2];
  if (pipe2(to_tm, O_CLOEXEC) != 0 || pipe2(from_tm, O_CLOEXEC) != 0) {
    fail("pipe");
    return;
  }
  std::string tm_fault;
  for (const Fault &f : faults_) {
    if (!f.tm_spec.empty()) tm_fault = f.tm_spec;
  }
  const int child_ends[2] = {from_tm[1], to_tm[0]};
  const pid_t tm = spawn(
      {c_.self, "tm", "--dir", dir_, "--lib", c_.lib, "--tm", tm_, "--seed", std::to_string(seed_),
       "--transfers", std::to_string(threads_ > 2 ? std::max(1, c_.transfers / 2) : c_.transfers),
       "--fault", tm_fault, "--threads", std::to_string(threads_)},
      "XACONFIGFILE=" + dir_ + "/" + kXaConfig, dir_ + "/tm.out", child_ends);
  ::close(from_tm[1]);
  ::close(to_tm[0]);
  if (tm < 0) {
    fail("cannot start the TM");
    ::close(from_tm[0]);
    ::close(to_tm[1]);
    return;
  }
  // Timed faults: a start and, for those that last, an end.
  struct Event {
    int at_ms;
    Fault *fault;
    bool start;
  };
  std::vector<Event> events;
  for (Fault &f : faults_) {
    if (!f.tm_spec.empty()) continue;
    events.push_back({f.at_ms, &f, true});
    if (f.kind == Kind::kRestart || f.kind == Kind::kLoginsOff) {
      events.push_back({f.at_ms + f.for_ms, &f, false});
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event &a, const Event &b) { return a.at_ms < b.at_ms; });
  const auto t0 = Clock::now();
  size_t next = 0;
  std::string pending;
  int status = 0;
  bool exited = false;
  for (;;) {
    const int now = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    while (next < events.size() && events[next].at_ms <= now) {
      fire(*events[next].fault, tm, events[next].start);
      ++next;
    }
    if (waitpid(tm, &status, WNOHANG) == tm) {
      exited = true;
      break;
    }
    if (now > kTmTimeoutMs) break;
    pollfd p{from_tm[0], POLLIN, 0};
    if (poll(&p, 1, 10) == 1) {
      char buf[128];
      const ssize_t n = ::read(from_tm[0], buf, sizeof buf);
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string answer = on_control(pending.substr(0, nl), tm);
        pending.erase(0, nl + 1);
        if (::write(to_tm[1], answer.data(), answer.size()) < 0) break;
      }
    }
  }
  outcome_.tm_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  if (!exited) {
    kill(tm, SIGKILL);
    waitpid(tm, &status, 0);
    fail("the TM hung (killed after " + std::to_string(kTmTimeoutMs / 1000) + " s)");
  }
  // The rest of the timed faults end now: servers up, logins on.
  for (; next < events.size(); ++next) {
    if (!events[next].start) fire(*events[next].fault, tm, false);
  }
  ::close(from_tm[0]);
  ::close(to_tm[1]);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  for (Fault &f : faults_) {
    if (!f.tm_spec.empty() && f.kind == Kind::kKillAt) f.fired = killed;
  }
  tm_ended_itself_ = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (exited && !killed && !tm_ended_itself_) {
    fail("the TM ended with status " + std::to_string(status));
  }
}

void Run::after_tm() {
  for (int s = 0; s < 2; ++s) {
    proxy_[s].disarm();
    if (down_[s]) start_server(s, port_[s]);
    if (logins_off_[s]) admin(s, "admin logins on");
    proxy_[s].set_upstream(port_[s]);
  }
  const pid_t rec = spawn({c_.self, "recover", "--dir", dir_, "--lib", c_.lib, "--tm", tm_},
                          "XACONFIGFILE=" + dir_ + "/" + kXaConfig, dir_ + "/recover.out", nullptr);
  const int status = rec < 0 ? -1 : wait_for(rec, kRecoverTimeoutMs);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    fail("recovery ended with status " + std::to_string(status) + " (see recover.out)");
  }
}

void Run::wait_out_orphans(int s) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(c_.branch_timeout_ms + 3000);
  for (;;) {
    xatm::CommandResult branches;
    if (!admin(s, "admin list branches", &branches)) return;
    bool unprepared = false;
    for (const auto &[branch, state] : branches.rows) {
      unprepared |= state == "detached" || state.rfind("suspended", 0) == 0;
    }
    if (!unprepared) break;
    if (Clock::now() >= deadline) return;
    ++outcome_.timed_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // No lock is left either: every account takes a write outside any branch.
  for (int n = 0; n < kAccounts; ++n) {
    if (!admin(s, "update " + account_name(s, n) + " add 0")) {
      fail(account_name(s, n) + " on " + kServers[s].name + " is still locked");
    }
  }
}

Detached Run::detached() const {
  Detached d;
  d.tm_ended_itself = tm_ended_itself_ && c_.branch_timeout_ms > 0;
  d.encode = c_.encode_xid;
  static constexpr std::string_view kBranch = "branch ", kTimedOut = " rolled back: no session";
  for (int s = 0; s < 2; ++s) {
    std::ifstream in(dir_ + "/" + kServers[s].name + ".log");
    for (std::string line; std::getline(in, line);) {
      const size_t end = line.find(kTimedOut), at = line.find(kBranch);
      if (end == std::string::npos || at == std::string::npos || at > end) continue;
      // "2026-12-19 18:49:08.145 qvsd[...]: ..." in local time.
      std::tm tm{};
      int ms = 0;
      const char *rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      if (rest == nullptr || std::sscanf(rest, ".%3d", &ms) != 1) continue;
      tm.tm_isdst = -1;
      d.names[s].push_back({line.substr(at + kBranch.size(), end - at - kBranch.size()),
                            static_cast<long long>(std::mktime(&tm)) * 1000 + ms});
    }
  }
  return d;
}

void Run::check_servers() {
  for (int s = 0; s < 2; ++s) {
    if (c_.branch_timeout_ms > 0) wait_out_orphans(s);
    xatm::CommandResult branches;
    if (!admin(s, "admin list branches", &branches)) {
      fail(std::string("admin list branches on ") + kServers[s].name);
    }
    for (const auto &[branch, state] : branches.rows) {
      if (state == "prepared" || state.rfind("heuristic", 0) == 0) {
        ++outcome_.in_doubt;
        fail(std::string("branch ") + branch + " (" + state + ") left on " + kServers[s].name);
      } else if (state == "detached" || state.rfind("suspended", 0) == 0) {
        // Ended, never prepared, its TM gone: only a branch time-out of the server's can
        // take it away.
        ++outcome_.orphans;
        if (c_.branch_timeout_ms > 0) {
          fail(std::string("branch ") + branch + " (" + state + ") still on " + kServers[s].name +
               " after the branch time-out");
        }
      } else {
        fail(std::string("branch ") + branch + " (" + state + ") left on " + kServers[s].name +
             " with no client");
      }
    }
    admin_[s] = AdminLink{};
  }
  // Every client is gone: each server must be back to what it held when it started. A
  // finished connection's thread is joined within half a second.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
  for (int s = 0; s < 2; ++s) {
    const char *name = kServers[s].name;
    Usage u = usage_of(qvsd_[s]->pid());
    while ((u.fds > baseline_[s].fds || u.tasks > baseline_[s].tasks) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      u = usage_of(qvsd_[s]->pid());
    }
    if (u.fds > baseline_[s].fds || u.tasks > baseline_[s].tasks) {
      fail(std::string(name) + " holds " + std::to_string(u.fds) + " fds and " +
           std::to_string(u.tasks) + " threads, " + std::to_string(baseline_[s].fds) + " and " +
           std::to_string(baseline_[s].tasks) + " after its start");
    }
    qvsd_[s]->signal(SIGTERM);
  }
  for (int s = 0; s < 2; ++s) {
    const int st = qvsd_[s]->wait_exit(10000);
    if (!(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      fail(std::string(kServers[s].name) + " did not stop cleanly: status " + std::to_string(st));
    }
  }
  for (Proxy &p : proxy_) p.stop();
}

bool Run::go() {
  plan();
  auto t = Clock::now();
  auto lap = [&](const char *what) {
    if (std::getenv("TORTURE_TIMING") == nullptr) return;
    const auto now = Clock::now();
    std::fprintf(
        stderr, "%s %ld ms\n", what,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count()));
    t = now;
  };
  if (setup()) {
    lap("setup");
    drive_tm();
    lap("tm");
    after_tm();
    lap("recovery");
    check_servers();
    lap("servers");
    const std::string dbs[2] = {dir_ + "/QVSA.db", dir_ + "/QVSB.db"};
    std::vector<std::string> early = std::move(outcome_.problems);
    check_run(dir_, dbs, detached(), &outcome_);
    outcome_.problems.insert(outcome_.problems.begin(), early.begin(), early.end());
  }
  for (Fault &f : faults_) {
    if (f.kind == Kind::kLoseProxy) f.fired = proxy_[0].fired() + proxy_[1].fired() > 0;
    if (f.kind == Kind::kLoseAdmin) f.fired = drops_fired_ > 0;
    if (f.kind == Kind::kDouble) f.fired = proxy_[0].fired() + proxy_[1].fired() >= 2;
  }
  return outcome_.problems.empty();
}

}  // namespace torture
