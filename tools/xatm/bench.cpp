/*
 * bench.cpp: `xatm bench`, the rate of whole branches against one or two resource managers,
 * from one or several TM processes, set against the bound the machine allows, measured in
 * the same run (docs/xatm.md says how to read it).
 *
 * NOTES
 * Every TM process is a child with its own library; with --threads each of its threads is a
 * thread of control of its own (TXS and TXS2 key the library's registrations by thread), and
 * every thread of control has its own XIDs, connections and counter key. The parent only
 * starts them together, shows their progress and adds up what they report through one
 * shared, anonymous mapping, a slot a thread of control. Nothing a child reports needs a
 * pointer or an allocation there.
 */
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/xatm/app.h"
#include "tools/xatm/bound.h"
#include "tools/xatm/commands.h"
#include "tools/xatm/latency.h"
#include "tools/xatm/names.h"
#include "tools/xatm/road.h"
#include "tools/xatm/transport.h"
#include "zorcli/zorcli.h"

namespace xatm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kBenchKey = "xatm_bench";
constexpr int kProbeRoundTrips = 2000;
constexpr int kProbeSyncs = 100;
constexpr auto kDuringExchange = std::chrono::milliseconds(2);
constexpr size_t kMinDuring = 50;        // round trips, for the bound to be read from them alone
constexpr size_t kWalFrame = 24 + 4096;  // a page of the server's log and its header

enum Verb { kStart, kWork, kEnd, kPrepare, kCommit, kVerbs };

// What one branch costs on the wire and on the disk, by mode: the library's requests (start
// 1, the work 1, end 1, prepare 3, commit 1, one-phase commit 3) and the server's synced
// writes, in pages of its log (a prepare writes the branch, its after-images and its locks;
// a commit the data and the removal of the three; a one-phase commit only the data).
struct ModeRow {
  BenchMode mode;
  const char *name;
  const char *road;
  int round_trips;
  int syncs;
  int pages[2];  // the log pages of each sync
};

constexpr ModeRow kModeRows[] = {
    {BenchMode::kTwoPhase, "2pc", "start, update, end, prepare, commit", 7, 2, {3, 4}},
    {BenchMode::kOnePhase, "1pc", "start, update, end, one-phase commit", 6, 1, {1, 0}},
    {BenchMode::kReadOnly, "ro", "start, select, end, read-only prepare", 6, 0, {0, 0}},
};

const ModeRow &row_of(BenchMode m) {
  for (const ModeRow &r : kModeRows)
    if (r.mode == m) return r;
  return kModeRows[0];
}

enum SlotState : int { kSettingUp, kReady, kFinished, kFailed };

// One thread of control's report.
struct Slot {
  std::atomic<long> done{0};  // transactions finished
  std::atomic<int> state{kSettingUp};
  long rss_start_kb = -1, rss_end_kb = -1;
  Latency verbs[kVerbs];
  char error[512] = {};
};

// The mapping all processes share: the start signal, then a slot a thread of control.
struct Shared {
  std::atomic<bool> go{false};
  Slot *slots = nullptr;  // the same address in every process: mapped before the forks
};

long rss_kb() {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  long pages = -1, resident = -1;
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void report(Slot &me, const std::string &why) {
  std::snprintf(me.error, sizeof me.error, "%s", why.c_str());
  me.state = kFailed;
}

struct Rm {
  RoadTarget t;
  std::string open;
};

// Makes sure the counter the branches work on exists, in a branch of its own (one for each
// thread of control `index`).
bool ensure_counter(Driver &xa, const RoadTarget &t, const std::string &key, int index,
                    std::string *error) {
  const XID x = road_xid("xatm-bench-setup", index);
  if (xa.start(x, t.rmid) != XA_OK) {
    *error = "xa_start of the set-up branch failed";
    return false;
  }
  CS_CONNECTION *conn = published_connection(t.ctx, t.lrm, t.key, t.thread);
  CommandResult r;
  if (conn != nullptr) r = run_command(conn, "select " + key);
  const bool missing = r.ok && r.rows.empty();
  if (missing) r = run_command(conn, "insert " + key + " 0");
  const int e = xa.end(x, t.rmid, r.ok ? TMSUCCESS : TMFAIL);
  if (!r.ok || e != XA_OK) {
    xa.rollback(x, t.rmid);
    *error = conn == nullptr
                 ? "no connection is published for LRM " + t.lrm
                 : "the counter " + key + " cannot be made on rmid " + std::to_string(t.rmid) +
                       ": " + (r.ok ? xa_code_text(e) : r.error);
    return false;
  }
  const int c = missing ? xa.commit(x, t.rmid, TMONEPHASE) : xa.prepare(x, t.rmid);
  if (c != (missing ? XA_OK : XA_RDONLY)) {
    *error = "the set-up branch ended with " + xa_code_text(c);
    return false;
  }
  return true;
}

// One global transaction: a branch on every rm, through the mode's road, each call timed.
class Runner {
 public:
  Runner(Driver &xa, const Options &o, std::vector<Rm> &rms, const std::string &work, Slot &me)
      : xa_(xa), mode_(o.mode), rms_(rms), work_(work), me_(me) {}

  bool transaction(const XID &x, std::string *error) {
    for (Rm &rm : rms_) {
      if (!call(
              kStart, "xa_start", XA_OK, [&] { return xa_.start(x, rm.t.rmid); }, error)) {
        return undo(x);
      }
      started_.push_back(&rm);
    }
    for (Rm &rm : rms_) {
      const Clock::time_point t = Clock::now();
      CS_CONNECTION *conn = published_connection(rm.t.ctx, rm.t.lrm, rm.t.key, rm.t.thread);
      const CommandResult r = conn != nullptr ? run_command(conn, work_) : CommandResult{};
      me_.verbs[kWork].add(ns_since(t));
      if (!r.ok) {
        *error = conn == nullptr ? "no connection is published for LRM " + rm.t.lrm
                                 : "the application's \"" + work_ + "\" failed: " + r.error;
        return undo(x);
      }
    }
    for (Rm &rm : rms_) {
      if (!call(
              kEnd, "xa_end", XA_OK, [&] { return xa_.end(x, rm.t.rmid); }, error)) {
        return undo(x);
      }
    }
    started_.clear();  // from here on a failure is the server's to resolve, or recovery's
    if (mode_ == BenchMode::kOnePhase) {
      return call(
          kCommit, "xa_commit", XA_OK, [&] { return xa_.commit(x, rms_[0].t.rmid, TMONEPHASE); },
          error);
    }
    const int prepared = mode_ == BenchMode::kReadOnly ? XA_RDONLY : XA_OK;
    for (Rm &rm : rms_) {
      if (!call(
              kPrepare, "xa_prepare", prepared, [&] { return xa_.prepare(x, rm.t.rmid); }, error)) {
        return false;
      }
    }
    if (mode_ == BenchMode::kReadOnly) return true;
    for (Rm &rm : rms_) {
      if (!call(
              kCommit, "xa_commit", XA_OK, [&] { return xa_.commit(x, rm.t.rmid); }, error)) {
        return false;
      }
    }
    return true;
  }

 private:
  static uint64_t ns_since(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
  }
  template <class Fn>
  bool call(Verb v, const char *name, int wanted, Fn fn, std::string *error) {
    const Clock::time_point t = Clock::now();
    const int rc = fn();
    me_.verbs[v].add(ns_since(t));
    if (rc == wanted) return true;
    *error = std::string(name) + " returned " + xa_code_text(rc) + ", not " + xa_code_name(wanted);
    return false;
  }
  // The branches must not stay open on their servers.
  bool undo(const XID &x) {
    for (Rm *rm : started_) {
      xa_.end(x, rm->t.rmid, TMFAIL);
      xa_.rollback(x, rm->t.rmid);
    }
    started_.clear();
    return false;
  }

  Driver &xa_;
  BenchMode mode_;
  std::vector<Rm> &rms_;
  const std::string &work_;
  Slot &me_;
  std::vector<Rm *> started_;
};

// The XID of transaction n of the thread of control `index`, made in place.
void fill_xid(XID *x, long format, int index, long n) {
  std::memset(x, 0, sizeof *x);
  x->formatID = format;
  const int g = std::snprintf(x->data, MAXGTRIDSIZE, "xatm-bench-%ld-%d-%ld",
                              static_cast<long>(getpid()), index, n);
  x->gtrid_length = g;
  x->data[g] = 'b';
  x->bqual_length = 1;
}

// The life of one thread of control; its exit code.
int tm_thread(const Options &o, const Library &lib, int index, Shared *shared) {
  Slot &me = shared->slots[index];
  std::string error;
  // The first one shows its opens and closes; the others stay quiet.
  Driver loud(lib, index == 0 ? stdout : nullptr);
  Driver quiet(lib, nullptr);
  std::vector<Rm> rms(static_cast<size_t>(o.rms));
  const std::string key = index == 0 ? kBenchKey : kBenchKey + ("_" + std::to_string(index));
  for (int r = 0; r < o.rms; ++r) {
    Rm &rm = rms[static_cast<size_t>(r)];
    rm.open = r == 0 ? o.open : o.open2;
    rm.t.rmid = o.rmid + r;
    rm.t.lrm = open_flag_value(rm.open, 'N');
    rm.t.key = lookup_key_of(o, rm.open);
    if (const int rc = loud.open(rm.t.rmid, rm.open); rc != XA_OK) {
      for (int c = 0; c < r; ++c) loud.close(rms[static_cast<size_t>(c)].t.rmid);
      // Threads of control of one process share one client context and its connection
      // limit (docs/xa.md, "Threads of control").
      const std::string limit =
          o.threads == 1 ? ""
                         : " (" + std::to_string(o.threads * o.rms) +
                               " connections of one client context: is CS_MAX_CONNECT that high?)";
      report(me, "xa_open of rmid " + std::to_string(rm.t.rmid) + " failed with " +
                     xa_code_text(rc) + "; the library's log (" + library_log_place(rm.open) +
                     ") says why" + limit);
      return kExitFailed;
    }
  }
  CS_CONTEXT *ctx = nullptr;
  if (lib.ctxinit(o.open.c_str(), &ctx) != CS_SUCCEED) error = "the library gave no client context";
  // TXS and TXS2 publish a branch's connection under the thread that started it: each thread
  // finds its own.
  const bool by_thread = o.tm == TmKind::kTxs || o.tm == TmKind::kTxs2;
  const std::string thread = by_thread && ctx != nullptr ? calling_thread_key(ctx) : "";
  if (by_thread && error.empty() && thread.empty()) error = "the client context gave no thread key";
  for (Rm &rm : rms) {
    rm.t.ctx = ctx;
    rm.t.thread = thread;
    if (error.empty()) ensure_counter(quiet, rm.t, key, index, &error);
  }
  const std::string work =
      o.mode == BenchMode::kReadOnly ? "select " + key : "update " + key + " add 1";
  Runner runner(quiet, o, rms, work, me);
  if (error.empty()) {
    me.rss_start_kb = rss_kb();
    me.state = kReady;
    while (!shared->go) std::this_thread::sleep_for(std::chrono::microseconds(200));
    XID x;
    const long format = xatm_xid("", "").formatID;
    for (long n = 0; n < o.n && error.empty(); ++n) {
      fill_xid(&x, format, index, n);
      if (runner.transaction(x, &error)) me.done.fetch_add(1, std::memory_order_relaxed);
    }
    me.rss_end_kb = rss_kb();
    if (!error.empty()) error = "transaction " + std::to_string(me.done + 1) + ": " + error;
  }
  for (const Rm &rm : rms) loud.close(rm.t.rmid);
  if (!error.empty()) {
    report(me, error);
    return kExitFailed;
  }
  me.state = kFinished;
  return kExitOk;
}

// Sets CS_REPLY_POLL on the client library's global contexts, every version's, before the
// library's first open: the connections it opens then start with it. The library and this
// program share the one client library of the process.
bool set_reply_poll(int us, std::string *error) {
  constexpr CS_INT kVersions[] = {CS_VERSION_110, CS_VERSION_110_NO_LRGID,
                                  CS_VERSION_125, CS_VERSION_125_NO_LRGID,
                                  CS_VERSION_150, CS_VERSION_150_NO_LRGID};
  for (CS_INT v : kVersions) {
    CS_CONTEXT *ctx = nullptr;
    CS_INT value = us;
    if (cs_ctx_global(v, &ctx) != CS_SUCCEED ||
        ct_config(ctx, CS_SET, CS_REPLY_POLL, &value, CS_UNUSED, nullptr) != CS_SUCCEED) {
      *error = "the client library refused CS_REPLY_POLL " + std::to_string(us);
      return false;
    }
  }
  return true;
}

// The life of one TM process, whose threads of control are the slots from `first` on; its
// exit code.
int tm_process(const Options &o, int first, Shared *shared) {
  Library lib;
  std::string error;
  if (o.reply_poll > 0 && !set_reply_poll(o.reply_poll, &error)) {
    for (int t = 0; t < o.threads; ++t) report(shared->slots[first + t], error);
    return kExitFailed;
  }
  if (!load_library(o.lib.empty() ? default_library_path() : o.lib, o.tm, &lib, &error)) {
    for (int t = 0; t < o.threads; ++t) report(shared->slots[first + t], error);
    return kExitNoLibrary;
  }
  if (o.threads == 1) return tm_thread(o, lib, first, shared);
  std::vector<int> codes(static_cast<size_t>(o.threads), kExitOk);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back(
        [&, t] { codes[static_cast<size_t>(t)] = tm_thread(o, lib, first + t, shared); });
  }
  int code = kExitOk;
  for (int t = 0; t < o.threads; ++t) {
    threads[static_cast<size_t>(t)].join();
    if (codes[static_cast<size_t>(t)] != kExitOk) code = codes[static_cast<size_t>(t)];
  }
  return code;
}

// Shows how far the processes are, on one line that rewrites itself.
void progress(const Shared *shared, int procs, long total, double seconds) {
  long done = 0;
  for (int i = 0; i < procs; ++i) done += shared->slots[i].done.load(std::memory_order_relaxed);
  std::fprintf(stdout, "\rbench: %ld of %ld transactions, %.0f/s   ", done, total,
               seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  std::fflush(stdout);
}

// The probes of the bound: many taken before and after the run, so that a machine that
// changed under the run shows, and a few spread over the run itself, on a thread of the
// parent, so that the bound meets the machine the branches met. The bound is the median of
// those taken during the run when there are enough of them (a run long enough to read), of
// all of them otherwise.
enum When { kBefore, kDuring, kAfter, kWhens };

struct Bound {
  size_t request = 0, reply = 0;
  std::vector<double> rtt[kWhens];
  std::vector<double> sync[2][kWhens];  // by sync of the branch
  std::string error;

  static double of(const std::vector<double> (&v)[kWhens]) {
    if (v[kDuring].size() >= kMinDuring) return median(v[kDuring]);
    std::vector<double> all;
    for (const std::vector<double> &w : v) all.insert(all.end(), w.begin(), w.end());
    return median(std::move(all));
  }
  double branch_us(const ModeRow &m) const {
    double us = m.round_trips * of(rtt);
    for (int i = 0; i < m.syncs; ++i) us += of(sync[i]);
    return us;
  }
};

bool measure_bound(const std::string &dir, const ModeRow &m, When when, Bound *b) {
  if (!loopback_round_trips(b->request, b->reply, kProbeRoundTrips, &b->rtt[when], &b->error)) {
    return false;
  }
  for (int i = 0; i < m.syncs; ++i) {
    if (!fdatasyncs(dir, static_cast<size_t>(m.pages[i]) * kWalFrame, kProbeSyncs,
                    &b->sync[i][when], &b->error)) {
      return false;
    }
  }
  return true;
}

// Takes round trips during the run until *stop, one every kDuringExchange: sparse, so that
// they leave the run its machine. (Syncs are not probed during the run: the disk would serve
// them beside the server's own, and each would wait for the other.) False with the reason in
// b->error when an exchange failed.
bool probe_during(const std::atomic<bool> &stop, Bound *b) {
  LoopbackProbe rtt;
  if (!rtt.open(b->request, b->reply, &b->error)) return false;
  while (!stop.load()) {
    std::this_thread::sleep_for(kDuringExchange);
    if (!stop.load() && !rtt.exchange(&b->rtt[kDuring], &b->error)) return false;
  }
  return true;
}

// `tms` threads of control made `rate` branches/s; `each` names one of them.
void print_bound(const Bound &b, const ModeRow &m, const std::string &dir, int tms,
                 const char *each, double rate) {
  std::printf(
      "bench: bound: round trip %.1f us (before %.1f, during %.1f, after %.1f; %zu-byte "
      "request, %zu-byte reply)\n",
      Bound::of(b.rtt), median(b.rtt[kBefore]), median(b.rtt[kDuring]), median(b.rtt[kAfter]),
      b.request, b.reply);
  for (int i = 0; i < m.syncs; ++i) {
    std::printf("bench: bound: fdatasync of %zu bytes in %s %.1f us (before %.1f, after %.1f)\n",
                static_cast<size_t>(m.pages[i]) * kWalFrame, dir.c_str(), Bound::of(b.sync[i]),
                median(b.sync[i][kBefore]), median(b.sync[i][kAfter]));
  }
  const double us = b.branch_us(m);
  const double per_tm = rate / static_cast<double>(tms);
  std::printf(
      "bench: bound: %d round trips + %d fdatasync%s a branch = %.1f us: %.0f "
      "branches/s %s\n",
      m.round_trips, m.syncs, m.syncs == 1 ? "" : "s", us, 1e6 / us, each);
  std::printf("bench: ratio: %.0f branches/s %s is %.2f of the bound\n", per_tm, each,
              per_tm * us / 1e6);
}

// The length of the library's branch names for the bench's XIDs: the format ID in hex, the
// gtrid and bqual in a 4/3 encoding, separators and the LRM's name.
size_t branch_name_length(const std::string &lrm) {
  char gtrid[64];
  const int g = std::snprintf(gtrid, sizeof gtrid, "xatm-bench-%ld-%d-%d",
                              static_cast<long>(getpid()), 0, 1000);
  return 6 + 1 + static_cast<size_t>(g * 4 + 2) / 3 + 1 + 2 + 2 + lrm.size();
}

// The first resource manager whose server is embedded, as "rmid N's server S", or empty.
std::string embedded_rm(const Options &o) {
  for (int r = 0; r < o.rms; ++r) {
    const ServerRoute route = server_route(r == 0 ? o.open : o.open2);
    if (route.transport == "embedded") {
      return "rmid " + std::to_string(o.rmid + r) + "'s server " + route.server;
    }
  }
  return "";
}

}  // namespace

int run_bench(const Options &o) {
  const ModeRow &m = row_of(o.mode);
  // An embedded server lives in the process that opened its file, and is reached over no
  // socket: several processes cannot share it, and the loopback bound does not apply.
  const std::string embedded = embedded_rm(o);
  if (!embedded.empty() && o.procs > 1) {
    std::fprintf(stderr,
                 "xatm: bench --procs %d: %s is embedded, and an embedded server's database "
                 "serves one process; several TM processes need a server they share: qvsd "
                 "(docs/qvsd.md)\n",
                 o.procs, embedded.c_str());
    return kExitUsage;
  }
  const std::string lib = o.lib.empty() ? default_library_path() : o.lib;
  const int tms = o.procs * o.threads;  // threads of control, a slot each
  const std::string threads =
      o.threads == 1 ? "" : " of " + std::to_string(o.threads) + " threads each";
  const std::string poll =
      o.reply_poll == 0 ? "" : ", replies polled for up to " + std::to_string(o.reply_poll) + " us";
  std::printf(
      "bench: %s, %ld transaction%s of %d branch%s on rmid %d%s from %d process%s%s "
      "through %s of %s%s%s%s\n",
      m.name, o.n, o.n == 1 ? "" : "s", o.rms, o.rms == 1 ? "" : "es", o.rmid,
      o.rms == 2 ? (" and " + std::to_string(o.rmid + 1)).c_str() : "", o.procs,
      o.procs == 1 ? "" : "es", threads.c_str(), switch_symbol(o.tm), lib.c_str(),
      o.trace.empty() ? "" : ", traces ", o.trace.c_str(), poll.c_str());
  std::fflush(stdout);

  const size_t bytes = sizeof(Shared) + static_cast<size_t>(tms) * sizeof(Slot);
  void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "xatm: no shared memory for the processes' reports\n");
    return kExitFailed;
  }
  auto *shared = new (map) Shared;
  shared->slots = new (static_cast<char *>(map) + sizeof(Shared)) Slot[tms];

  const std::string dir = o.db_dir.empty() ? "." : o.db_dir;
  Bound bound;
  bound.request = dtm_request_bytes(branch_name_length(open_flag_value(o.open, 'N')));
  bound.reply = dtm_reply_bytes();
  bool measured = measure_bound(dir, m, kBefore, &bound);

  std::vector<pid_t> children;
  for (int i = 0; i < o.procs; ++i) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid == 0) {
      const int code = tm_process(o, i * o.threads, shared);
      std::fflush(nullptr);
      _exit(code);
    }
    if (pid < 0) {
      for (int j = i * o.threads; j < tms; ++j) report(shared->slots[j], "fork failed");
      break;
    }
    children.push_back(pid);
  }
  // A process that died without a word counts as failed; its exit status is kept.
  std::vector<int> statuses(children.size(), -1);
  auto reap = [&] {
    for (size_t i = 0; i < children.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (waitpid(children[i], &status, WNOHANG) != children[i]) continue;
      statuses[i] = status;
      for (int t = 0; t < o.threads; ++t) {
        Slot &s = shared->slots[static_cast<int>(i) * o.threads + t];
        if (s.state != kFinished && s.state != kFailed) report(s, "it ended before it reported");
      }
    }
  };
  auto all = [&](auto pred) {
    reap();
    for (int i = 0; i < tms; ++i)
      if (!pred(shared->slots[i].state.load())) return false;
    return true;
  };
  const bool tty = isatty(STDOUT_FILENO) == 1;
  while (!all([](int s) { return s != kSettingUp; })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Clock::time_point begin = Clock::now();
  shared->go = true;
  std::atomic<bool> stop_probes{false};
  bool during_ok = true;
  std::thread during([&] { during_ok = probe_during(stop_probes, &bound); });
  Clock::time_point shown = begin;
  bool progress_shown = false;
  while (!all([](int s) { return s == kFinished || s == kFailed; })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point now = Clock::now();
    if (tty && now - shown > std::chrono::milliseconds(500)) {
      progress(shared, tms, o.n * tms, std::chrono::duration<double>(now - begin).count());
      shown = now;
      progress_shown = true;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  stop_probes = true;
  during.join();
  if (progress_shown) std::printf("\r%60s\r", "");
  int exit = kExitOk;
  for (size_t i = 0; i < children.size(); ++i) {
    if (statuses[i] == -1) waitpid(children[i], &statuses[i], 0);
    if (!WIFEXITED(statuses[i]) || WEXITSTATUS(statuses[i]) != kExitOk) exit = kExitFailed;
  }
  measured = measured && during_ok && measure_bound(dir, m, kAfter, &bound);

  Latency verbs[kVerbs];
  long done = 0, rss_start = -1, rss_end = -1;
  for (int i = 0; i < tms; ++i) {
    const Slot &s = shared->slots[i];
    if (s.state != kFinished) {
      const std::string who = o.threads == 1 ? "process " + std::to_string(i + 1)
                                             : "process " + std::to_string(i / o.threads + 1) +
                                                   ", thread " + std::to_string(i % o.threads + 1);
      std::fprintf(stderr, "xatm: %s: %s\n", who.c_str(),
                   s.error[0] != '\0' ? s.error : "it ended before it reported");
      exit = kExitFailed;
    }
    done += s.done;
    for (int v = 0; v < kVerbs; ++v) verbs[v].merge(s.verbs[v]);
    rss_start = rss_start > s.rss_start_kb ? rss_start : s.rss_start_kb;
    rss_end = rss_end > s.rss_end_kb ? rss_end : s.rss_end_kb;
  }
  for (int i = 0; i < tms; ++i) shared->slots[i].~Slot();
  shared->~Shared();
  munmap(map, bytes);
  if (exit != kExitOk) return exit;

  const long branches = done * o.rms;
  const double rate = wall > 0 ? static_cast<double>(branches) / wall : 0.0;
  std::printf("bench: %ld branches (%s) in %.3f s: %.0f branches/s, %.1f us a branch\n", branches,
              m.road, wall, rate, wall * 1e6 * tms / static_cast<double>(branches));
  const char *const kVerbNames[kVerbs] = {
      "xa_start", o.mode == BenchMode::kReadOnly ? "select" : "update", "xa_end", "xa_prepare",
      o.mode == BenchMode::kOnePhase ? "xa_commit 1pc" : "xa_commit"};
  std::printf("bench: %-14s %9s %9s %9s\n", "call", "calls", "p50 us", "p99 us");
  for (int v = 0; v < kVerbs; ++v) {
    if (verbs[v].count() == 0) continue;
    std::printf("bench: %-14s %9llu %9.1f %9.1f\n", kVerbNames[v],
                static_cast<unsigned long long>(verbs[v].count()), verbs[v].quantile(0.5) / 1e3,
                verbs[v].quantile(0.99) / 1e3);
  }
  if (measured) {
    print_bound(bound, m, dir, tms, o.threads == 1 ? "a process" : "a thread", rate);
    if (!embedded.empty()) {
      std::printf(
          "bench: bound: does not apply: %s is embedded, reached over no socket; the bound is "
          "that of qvsd over loopback TCP\n",
          embedded.c_str());
    }
  } else {
    std::printf("bench: bound: not measured: %s\n", bound.error.c_str());
  }
  if (rss_start >= 0 && rss_end >= 0) {
    std::printf(
        "bench: memory: resident %.1f MB at the start, %.1f MB at the end (the largest "
        "process)\n",
        static_cast<double>(rss_start) / 1024, static_cast<double>(rss_end) / 1024);
  }
  return kExitOk;
}

}  // namespace xatm
