/*
 * conform.cpp: `xatm conform`, the walker of the X/Open XA state tables.
 *
 * NOTES
 * Every row runs in new TM processes (conform_row.cpp), so that each call meets a library
 * that knows only the row's own history, a crash or a hang is one row's fault, and a state
 * that a dead TM leaves behind (prepared, heuristic) is called on by a process that starts
 * afresh and recovers. Rows are independent of each other (their XIDs and keys are their
 * own), so `--jobs` of them run at once.
 *
 * Against this library the walker starts a qvsd of its own in a private work directory, with
 * an administrator's login for the checks and the heuristic completions; against another
 * resource manager's switch the work directory holds only the open string.
 */
#include "tools/xatm/conform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "tools/xatm/app.h"
#include "tools/xatm/commands.h"
#include "tools/xatm/conform_table.h"
#include "tools/xatm/names.h"
#include "tools/xatm/workdir.h"

extern char **environ;

namespace xatm {

namespace {

using namespace conform;
using Clock = std::chrono::steady_clock;

// A row's process that has not reported by then hangs: the longest wait a row meets is the
// server's attach wait (0.2 s) and lock wait (0.1 s) a few times over.
constexpr auto kRowDeadline = std::chrono::seconds(60);
constexpr auto kQvsdDeadline = std::chrono::seconds(20);

std::string self_path() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "xatm" : p.string();
}

// Starts argv with its standard output and error into a new pipe; the read end in *fd.
pid_t spawn(const std::vector<std::string> &args, int *fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = args[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return -1;
  }
  *fd = p[0];
  return pid;
}

std::string codes_text(const Codes &c) {
  std::string out;
  for (int code : c.c) {
    if (code == kUnset) break;
    if (!out.empty()) out += '|';
    out += code == kCount ? "count" : code == kRbAny ? "XA_RB*" : xa_code_name(code);
  }
  return out;
}

std::string got_text(int got, Verb verb) {
  if (verb == Verb::kRecover && got >= 0)
    return std::to_string(got) + (got == 1 ? " XID" : " XIDs");
  return xa_code_name(got);
}

// "3,7-9" as a set of row numbers.
std::set<int> row_set(const std::string &text) {
  std::set<int> out;
  size_t at = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
    const size_t dash = item.find('-');
    const int a = std::atoi(item.c_str());
    const int b = dash == std::string::npos ? a : std::atoi(item.c_str() + dash + 1);
    for (int i = a; i <= b; ++i) out.insert(i);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

unsigned tm_bit(TmKind tm) {
  switch (tm) {
    case TmKind::kTux:
      return kTux;
    case TmKind::kTxs:
      return kTxs;
    case TmKind::kTxs2:
      return kTxs2;
    case TmKind::kMts:
      return kMts;
  }
  return kTux;
}

// What a row's processes reported.
struct Outcome {
  bool has_got = false;
  int got = 0;
  std::vector<std::string> faults, skips, calls;
  std::string died;  // crashed, hung or failed to start
};

// One row on its way: its processes run one after the other.
struct Job {
  int number = 0;  // 1-based
  std::deque<Part> parts;
  pid_t pid = -1;
  int fd = -1;
  std::string pending_text;
  Clock::time_point deadline;
  Outcome out;
};

class Walker {
 public:
  explicit Walker(const Options &o) : o_(o), ours_(o.conform.switch_name.empty()) {}

  ~Walker() {
    stop_qvsd();
    if (!dir_.empty() && !keep_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  int run() {
    lib_ = o_.lib.empty() ? default_library_path() : o_.lib;
    std::string error;
    if (!make_dir(&error) || (ours_ ? !start_server(&error) : !write_open(&error))) {
      std::fprintf(stderr, "xatm: conform: %s\n", error.c_str());
      keep_ = o_.keep;
      return kExitSetup;
    }
    char run[32];
    std::snprintf(run, sizeof run, "%lx%x", static_cast<unsigned long>(time(nullptr)),
                  static_cast<unsigned>(getpid()));
    run_ = run;
    walk();
    const int faults = report() + leftovers();
    keep_ = o_.keep || faults > 0;
    if (keep_) std::printf("conform: the work directory (logs) is kept: %s\n", dir_.c_str());
    return faults > 0 ? kExitFailed : kExitOk;
  }

 private:
  bool make_dir(std::string *error) {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    std::string tmpl = tmp + "/xatm-conform-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      *error = "cannot make a work directory under " + tmp + ": " + std::strerror(errno);
      return false;
    }
    dir_ = tmpl;
    return true;
  }

  std::string file(const char *name) const { return dir_ + "/" + name; }

  bool write_open(std::string *error) {
    return write_new_file(file(kOpenFile), o_.open + "\n", 0600, error);
  }

  std::string qvsd_path() const {
    if (!o_.conform.qvsd.empty()) return o_.conform.qvsd;
    // Installed, qvsd is beside xatm.
    const std::filesystem::path beside = std::filesystem::path(self_path()).parent_path() / "qvsd";
    std::error_code ec;
    return std::filesystem::exists(beside, ec) ? beside.string() : "qvsd";
  }

  bool start_server(std::string *error) {
    const std::string tm_password = fresh_password(), op_password = fresh_password();
    if (tm_password.empty() || op_password.empty()) {
      *error = "cannot read the system's random source for a password";
      return false;
    }
    // Short waits: a lock or attach wait is a row's answer, not a hang. Branches go only when
    // a row says so (`admin abort`).
    const std::string conf = "name = " + std::string(kServer) + "\ndb = " + file("qvsc.db") +
                             "\nlisten = 127.0.0.1:0\nlog = " + file("qvsd.log") +
                             "\nlock_wait_ms = 100\nattach_wait_ms = 200\nbranch_timeout_ms = 0\n"
                             "user = xatm " +
                             tm_password + "\nuser = op " + op_password + " admin\n";
    if (!write_new_file(file("qvsd.conf"), conf, 0600, error)) return false;
    const std::string qvsd = qvsd_path();
    int fd = -1;
    // Some rows complete a branch heuristically (`admin heuristic`), a fault injection.
    qvsd_ = spawn({qvsd, "--config", file("qvsd.conf"), "--allow-fault-injection"}, &fd);
    if (qvsd_ < 0) {
      *error = "cannot start " + qvsd + " (--qvsd PATH names it)";
      return false;
    }
    std::string out;
    const auto deadline = Clock::now() + kQvsdDeadline;
    while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t at = out.find("listening on ");
    const size_t colon = out.rfind(':', out.find('\n'));
    if (at == std::string::npos || colon == std::string::npos) {
      *error = qvsd + " did not start: " + out.substr(0, out.find('\n'));
      return false;
    }
    const std::string port = out.substr(colon + 1, out.find('\n') - colon - 1);
    const std::string key = o_.tm == TmKind::kMts ? " -Kconform" : "";
    const std::string config = "[all]\nlogfile = \"" + file("xa.log") +
                               "\"\nproperties = \"CS_IFILE=" + file(kInterfaces) +
                               "\"\n\n[xa]\nlrm = conform\nserver = " + kServer + "\n";
    if (!write_new_file(file(kInterfaces), std::string(kServer) + " tcp 127.0.0.1 " + port + "\n",
                        0644, error) ||
        !write_new_file(file("xa_config"), config, 0644, error) ||
        !write_new_file(file(kOpenFile), "-Nconform -Uxatm -P" + tm_password + key + "\n", 0600,
                        error) ||
        !write_new_file(file(kAdminFile), "op " + op_password + "\n", 0600, error)) {
      return false;
    }
    setenv("XACONFIGFILE", file("xa_config").c_str(), 1);
    return true;
  }

  void stop_qvsd() {
    if (qvsd_ <= 0) return;
    kill(qvsd_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(qvsd_, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(qvsd_, &status, WNOHANG) == 0) {
      kill(qvsd_, SIGKILL);
      waitpid(qvsd_, &status, 0);
    }
    qvsd_ = -1;
  }

  std::vector<std::string> row_args(const Job &j, Part part) const {
    std::vector<std::string> a = {
        self_path(),   "conform",
        "--row",       std::to_string(j.number),
        "--part",      part == Part::kSetup ? "setup" : part == Part::kCall ? "call" : "all",
        "--work",      dir_,
        "--run",       run_,
        "--open-file", file(kOpenFile),
        "--lib",       lib_};
    if (ours_) {
      a.insert(a.end(), {"--tm", tm_name(o_.tm)});
    } else {
      a.insert(a.end(), {"--switch", o_.conform.switch_name});
    }
    return a;
  }

  bool launch(Job *j) {
    const Part part = j->parts.front();
    j->parts.pop_front();
    j->pid = spawn(row_args(*j, part), &j->fd);
    j->deadline = Clock::now() + kRowDeadline;
    if (j->pid < 0) j->out.died = "its TM process could not be started";
    return j->pid >= 0;
  }

  void take_line(Job *j, const std::string &line) {
    if (line.rfind("got ", 0) == 0) {
      j->out.has_got = true;
      j->out.got = std::atoi(line.c_str() + 4);
    } else if (line.rfind("fault ", 0) == 0) {
      j->out.faults.push_back(line.substr(6));
    } else if (line.rfind("skip ", 0) == 0) {
      j->out.skips.push_back(line.substr(5));
    } else if (!line.empty()) {
      j->out.calls.push_back(line);
    }
  }

  // Reads what is there; true when the process has ended (its pipe closed).
  bool drain(Job *j) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(j->fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) return true;
      j->pending_text.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = j->pending_text.find('\n')) != std::string::npos;) {
        take_line(j, j->pending_text.substr(0, nl));
        j->pending_text.erase(0, nl + 1);
      }
      return false;
    }
  }

  // The process ended or ran out of time; true when the row goes on with its next process.
  bool finish_process(Job *j, bool timed_out) {
    if (timed_out) kill(j->pid, SIGKILL);
    close(j->fd);
    j->fd = -1;
    int status = 0;
    waitpid(j->pid, &status, 0);
    j->pid = -1;
    if (!j->pending_text.empty()) take_line(j, j->pending_text);
    j->pending_text.clear();
    if (timed_out) {
      j->out.died = "no answer within " + std::to_string(kRowDeadline.count()) + " s (a hang)";
    } else if (WIFSIGNALED(status)) {
      j->out.died = "its TM process crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
    } else if (WEXITSTATUS(status) != kExitOk) {
      j->out.died = "its TM process exited with " + std::to_string(WEXITSTATUS(status));
    }
    const bool setup_failed = !j->out.faults.empty() || !j->out.skips.empty();
    return j->out.died.empty() && !setup_failed && !j->parts.empty() && launch(j);
  }

  void walk() {
    size_t n = 0;
    const Row *all = rows(&n);
    const std::set<int> only = row_set(o_.conform.rows);
    const unsigned bit = ours_ ? tm_bit(o_.tm) : kOther;
    for (size_t i = 0; i < n; ++i) {
      const int number = static_cast<int>(i) + 1;
      if ((all[i].tms & bit) == 0 || (!only.empty() && only.count(number) == 0)) continue;
      Job j;
      j.number = number;
      if (state_def(all[i].state).fresh) {
        j.parts = {Part::kSetup, Part::kCall};
      } else {
        j.parts = {Part::kAll};
      }
      jobs_.push_back(std::move(j));
    }
    size_t next = 0;
    std::vector<Job *> running;
    while (next < jobs_.size() || !running.empty()) {
      while (running.size() < static_cast<size_t>(o_.conform.jobs) && next < jobs_.size()) {
        Job *j = &jobs_[next++];
        if (launch(j)) {
          fcntl(j->fd, F_SETFL, O_NONBLOCK);
          running.push_back(j);
        }
      }
      std::vector<pollfd> fds;
      for (Job *j : running) fds.push_back({j->fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (size_t k = 0; k < running.size();) {
        Job *j = running[k];
        const bool timed_out = Clock::now() > j->deadline;
        if ((drain(j) || timed_out) && !finish_process(j, timed_out)) {
          running.erase(running.begin() + static_cast<long>(k));
          continue;
        }
        if (j->fd >= 0) fcntl(j->fd, F_SETFL, O_NONBLOCK);
        ++k;
      }
    }
  }

  // Every row cleans up after itself, so a branch the server still holds after the walk is
  // one the library could not roll back or forget: its locks would stay for good. The number
  // of such branches, each printed.
  int leftovers() {
    if (!ours_) return 0;
    std::ifstream in(file(kAdminFile));
    std::string user, password, error;
    in >> user >> password;
    AdminContext admin;
    CS_CONNECTION *op = nullptr;
    if (!admin.init(file(kInterfaces), &error) ||
        (op = admin.connect(kServer, user, password, &error)) == nullptr) {
      std::printf("conform: FAULT: no administrator's connection for the final check: %s\n",
                  error.c_str());
      return 1;
    }
    const CommandResult list = run_command(op, "admin list branches");
    for (const auto &[name, state] : list.rows) {
      std::printf("conform: FAULT: the server still holds %s, %s, after the walk\n", name.c_str(),
                  state.c_str());
    }
    return list.ok ? static_cast<int>(list.rows.size()) : 1;
  }

  // Prints the table; returns the number of fault rows.
  int report() {
    size_t n = 0;
    const Row *all = rows(&n);
    std::printf("conform: %s of %s%s\n",
                ours_ ? switch_symbol(o_.tm) : o_.conform.switch_name.c_str(), lib_.c_str(),
                ours_ ? ", against a qvsd of its own" : ": codes and recovery lists only");
    std::printf("%4s  %-13s %-28s %-24s %-22s %-12s %-13s %s\n", "row", "state", "verb", "flags",
                "X/Open", "ours", "got", "verdict");
    int ok = 0, intended = 0, pending = 0, na = 0, faults = 0;
    std::set<Reason> reasons;
    std::vector<int> stale;
    for (const Job &j : jobs_) {
      const Row &r = all[j.number - 1];
      const Outcome &out = j.out;
      const bool use_ours = ours_ && r.ours.set();
      const Codes &want = use_ours ? r.ours : r.xopen;
      std::string verdict;
      bool bad = false;
      if (!out.died.empty()) {
        bad = true;
      } else if (!out.skips.empty()) {
        verdict = "n/a";
        ++na;
      } else {
        const bool matches = out.has_got && want.holds(out.got) && out.faults.empty();
        if (matches && (!ours_ || r.why == Reason::kNone)) {
          verdict = "ok";
          ++ok;
        } else if (matches) {
          verdict = std::string("intended (") + reason_key(r.why) + ")";
          reasons.insert(r.why);
          ++intended;
        } else if (ours_ && r.pending != 0) {
          verdict = "pending (issue " + std::to_string(r.pending) + ")";
          ++pending;
        } else {
          bad = true;
        }
        if (matches && ours_ && r.pending != 0) stale.push_back(j.number);
      }
      if (bad) {
        verdict = ours_ ? "FAULT" : "differs";
        ++faults;
      }
      std::string verb = verb_name(r.verb);
      if (*xid_note(r.xid) != '\0') verb += std::string(" (") + xid_note(r.xid) + ")";
      if (r.verb == Verb::kRecover && r.count != 32) verb += " count " + std::to_string(r.count);
      std::printf("%4d  %-13s %-28s %-24s %-22s %-12s %-13s %s\n", j.number,
                  state_def(r.state).label, verb.c_str(), xa_flags_text(r.flags).c_str(),
                  codes_text(r.xopen).c_str(),
                  ours_ && r.ours.set() ? codes_text(r.ours).c_str() : "=",
                  out.has_got ? got_text(out.got, r.verb).c_str() : "-", verdict.c_str());
      const bool show = bad || verdict.rfind("pending", 0) == 0 || verdict == "n/a";
      if (!show) continue;
      if (!out.died.empty()) std::printf("        %s\n", out.died.c_str());
      for (const std::string &s : out.skips) std::printf("        %s\n", s.c_str());
      for (const std::string &f : out.faults) std::printf("        %s\n", f.c_str());
      if (bad) {
        for (const std::string &c : out.calls) std::printf("      %s\n", c.c_str());
      }
    }
    for (Reason why : reasons) std::printf("  (%c) %s\n", reason_key(why), reason_text(why));
    for (int row : stale) {
      std::printf("conform: row %d answers as intended: its pending mark can go\n", row);
    }
    std::printf("conform: %zu rows: %d ok, %d intended, %d pending, %d n/a, %d fault%s\n",
                jobs_.size(), ok, intended, pending, na, faults, faults == 1 ? "" : "s");
    return faults;
  }

  const Options &o_;
  const bool ours_;
  std::string lib_, dir_, run_;
  bool keep_ = false;
  pid_t qvsd_ = -1;
  std::deque<Job> jobs_;
};

}  // namespace

int run_conform(const Options &o) {
  if (o.conform.row >= 0) return conform::run_row(o);
  // The rows' processes report through pipes; a row that dies must not take the walker along.
  signal(SIGPIPE, SIG_IGN);
  Walker w(o);
  return w.run();
}

}  // namespace xatm
