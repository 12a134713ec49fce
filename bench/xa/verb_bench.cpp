// The library's own CPU per verb: the TUX switch of libzorxa.so (loaded as a TM loads it)
// against an embedded server, traces off, beside the same requests made on an engine session
// directly. The engine runs in the calling thread and its database lives on tmpfs when the
// machine has one, so a flush costs next to nothing: a verb's time through the library minus
// the engine-only time of its requests is what libzorxa and the client library spend. The two
// sides take turns at going first in a round, so that both meet caches as warm or cold.
//
// Counters, in microseconds per call: <verb> is that difference, engine_<verb> the engine-only
// time. Read them over several --benchmark_repetitions: the engine's share varies more than
// the library's.
//
// Under callgrind, VERB_BENCH_COLLECT=lib:<verb> or eng:<verb> collects instructions only
// while that verb runs through the library, or while its requests run on the engine session
// (start with --collect-atstart=no); the calls collected are printed at the end. The
// difference of the two, a call, is the library's instructions, which no load changes
// (bench/xa/verb_instructions.sh).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "bench/xa/bed.h"
#include "qvs/engine.h"
#include "zorcli/embedded.h"
#include "zorxa/xa.h"

namespace {

// The calling thread's CPU time in microseconds: a verb preempted on a busy machine is not
// charged for the wait.
double cpu_us() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

enum Verb { kStart, kEnd, kPrepare, kCommit, kRollback, kVerbs };
constexpr const char *kVerbNames[kVerbs] = {"start", "end", "prepare", "commit", "rollback"};

// What the library sends for each verb of a TUX branch with the default LRM options: the
// DTM RPCs in order, each with @name, @status and @flags (@mode too for begin).
struct Rpc {
  const char *name;
  int32_t status;
  int32_t flags;
};
struct VerbRpcs {
  Rpc rpc[3];
  int count;
};
constexpr VerbRpcs kVerbRpcs[kVerbs] = {
    /* start */ {{{"$beginZorDtmXact", 1, 0x10}}, 1},
    /* end */ {{{"$detachZorDtmXact", 2, 0}}, 1},
    /* prepare: the busy check (attach, detach), then prepare */
    {{{"$attachZorDtmXact", 1, 0x2}, {"$detachZorDtmXact", 2, 0x4}, {"$prepareZorDtmXact", 7, 0}},
     3},
    /* commit */ {{{"$commitZorDtmXact", 100, 0}}, 1},
    /* rollback: the check attach, then rollback */
    {{{"$attachZorDtmXact", 6, 0x2}, {"$rollbackZorDtmXact", 101, 0}}, 2},
};
constexpr int32_t kTuxBeginMode = 0x30000;

// The replies of one verb's requests, in order.
using VerbReplies = std::vector<std::vector<qvs::Item>>;

struct Bed {
  xabench::Bed xa;
  std::shared_ptr<qvs::Engine> server;
  std::unique_ptr<qvs::Session> engine;  // the engine-only side, a login of its own
  // For the instant server: what the engine answered each verb's requests on a real road,
  // replayed to both sides instead of running them, and the session of the library's
  // connection.
  VerbReplies replies[kVerbs];
  uint32_t library_session = 0;
  bool instant = false;  // the rounds now running replay the replies
};

Bed &bed() {
  static Bed b;
  return b;
}

std::string work_dir() {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) return "";
  return "/dev/shm/zor-verb-bench-" + std::to_string(getpid());
}

bool set_up(Bed &b) {
  if (!xabench::open_bed(work_dir(), ZORXA_LIB_PATH, {"insert lib 0", "insert eng 0"}, &b.xa)) {
    return false;
  }
  const xatm::DemoDir &dir = b.xa.dir;
  b.server = zorcli::embedded_engine(b.xa.admin.context(), dir.rms[0].server.c_str(), &b.xa.error);
  if (!b.server) return false;
  b.engine = b.server->login(dir.user, dir.password, "verb_bench").session;
  if (!b.engine) b.xa.error = "no engine session";
  return b.engine != nullptr;
}

struct Tally {
  double lib[kVerbs] = {};
  double eng[kVerbs] = {};
};

// The window VERB_BENCH_COLLECT names: which side, which verb, and the calls it saw.
struct Collect {
  bool lib = false;
  int verb = -1;
  long calls = 0;
};

Collect &collect() {
  static Collect c = [] {
    Collect r;
    const char *e = getenv("VERB_BENCH_COLLECT");
    const std::string s = e != nullptr ? e : "";
    const size_t colon = s.find(':');
    for (int v = 0; v < kVerbs && colon != std::string::npos; ++v) {
      if (s.compare(colon + 1, std::string::npos, kVerbNames[v]) == 0) r.verb = v;
    }
    r.lib = s.compare(0, colon, "lib") == 0;
    if (r.verb >= 0 && !r.lib && s.compare(0, colon, "eng") != 0) r.verb = -1;
    return r;
  }();
  return c;
}

// Toggles collection around one call of the verb on the named side, counted as a call of
// the verb unless it is one of its several requests.
struct Window {
  Window(bool lib, int verb, bool count = true)
      : on(collect().verb == verb && collect().lib == lib) {
    if (on) {
      if (count) ++collect().calls;
      CALLGRIND_TOGGLE_COLLECT;
    }
  }
  ~Window() {
    if (on) CALLGRIND_TOGGLE_COLLECT;
  }
  const bool on;
};

// Runs one verb through the switch and adds its time; false unless it answered `want`.
// `sum` is null for the calls that set a branch up and are not counted.
template <typename Call>
bool timed(Tally *t, int verb, int want, Call call) {
  const double t0 = cpu_us();
  int rc;
  {
    Window w(true, t != nullptr ? verb : -1);
    rc = call();
  }
  if (t != nullptr) t->lib[verb] += cpu_us() - t0;
  return rc == want;
}

// On an instant-server round: the replies of the verb's requests, queued for the library's
// session before the verb is called.
void script_library(Bed &b, Verb v) {
  if (!b.instant) return;
  for (const std::vector<qvs::Item> &items : b.replies[v]) {
    b.server->script_next(b.library_session, items);
  }
}

// A two-phase branch with one update, then a branch that is rolled back, through the library.
bool library_roads(Bed &b, long n, Tally *t) {
  xa_switch_t *sw = b.xa.lib.sw;
  const int rmid = b.xa.target.rmid;
  XID x = xatm::road_xid("lib", n);
  script_library(b, kStart);
  if (!timed(t, kStart, XA_OK, [&] { return sw->xa_start_entry(&x, rmid, TMNOFLAGS); })) {
    return false;
  }
  if (!b.instant) {
    CS_CONNECTION *conn = xatm::published_connection(b.xa.target.ctx, b.xa.target.lrm, "");
    if (conn == nullptr || !xatm::run_command(conn, "update lib add 1").ok) return false;
  }
  script_library(b, kEnd);
  if (!timed(t, kEnd, XA_OK, [&] { return sw->xa_end_entry(&x, rmid, TMSUCCESS); })) return false;
  script_library(b, kPrepare);
  if (!timed(t, kPrepare, XA_OK, [&] { return sw->xa_prepare_entry(&x, rmid, 0); })) return false;
  script_library(b, kCommit);
  if (!timed(t, kCommit, XA_OK, [&] { return sw->xa_commit_entry(&x, rmid, 0); })) return false;
  XID y = xatm::road_xid("lib-rb", n);
  script_library(b, kStart);
  if (!timed(nullptr, kStart, XA_OK, [&] { return sw->xa_start_entry(&y, rmid, TMNOFLAGS); })) {
    return false;
  }
  script_library(b, kEnd);
  if (!timed(nullptr, kEnd, XA_OK, [&] { return sw->xa_end_entry(&y, rmid, TMSUCCESS); })) {
    return false;
  }
  script_library(b, kRollback);
  return timed(t, kRollback, XA_OK, [&] { return sw->xa_rollback_entry(&y, rmid, 0); });
}

// The same requests on the engine session, for branches named as the library names them.
// With `record`, the replies are kept there; on an instant-server round they are replayed
// from the bed instead of running. Only the requests are timed, not building them.
bool engine_verb(Bed &b, Verb v, const std::string &name, double *sum,
                 VerbReplies *record = nullptr) {
  qvs::Session &s = *b.engine;
  const int counted = sum != nullptr ? v : -1;
  if (collect().verb == counted && !collect().lib) ++collect().calls;
  std::vector<qvs::Param> params[3];
  for (int i = 0; i < kVerbRpcs[v].count; ++i) {
    const Rpc &r = kVerbRpcs[v].rpc[i];
    std::vector<qvs::Param> &p = params[i];
    p.push_back({"@name", qvs::Value::Char(name), 255});
    if (v == kStart) p.push_back({"@mode", qvs::Value::Int(kTuxBeginMode), 0});
    p.push_back({"@status", qvs::Value::Int(r.status), 0});
    p.push_back({"@flags", qvs::Value::Int(r.flags), 0});
    if (b.instant) b.server->script_next(s.id(), b.replies[v][static_cast<size_t>(i)]);
  }
  bool ok = true;
  const double t0 = cpu_us();
  for (int i = 0; i < kVerbRpcs[v].count; ++i) {
    qvs::Reply reply;
    {
      Window w(false, counted, false);
      reply = s.rpc(kVerbRpcs[v].rpc[i].name, params[i]);
    }
    ok = ok && !reply.is_dropped() && reply.status() >= 0;
    if (record != nullptr) record->push_back(reply.items);
  }
  if (sum != nullptr) *sum += cpu_us() - t0;
  return ok;
}

// The branch's server name, from the library's own export.
std::string xactname(const Bed &b, const XID &x) {
  using Encode = char *(*)(const XID *, const char *, char *);
  static const auto encode = reinterpret_cast<Encode>(dlsym(b.xa.lib.handle, "xa__dtm_encode_xid"));
  char out[256];
  return encode(&x, b.xa.target.lrm.c_str(), out);
}

bool engine_roads(Bed &b, long n, Tally *t) {
  const std::string a = xactname(b, xatm::road_xid("eng", n));
  if (!engine_verb(b, kStart, a, &t->eng[kStart])) return false;
  if (!b.instant &&
      b.engine->language("update eng add 1").first(qvs::ItemKind::kCmdFail) != nullptr) {
    return false;
  }
  if (!engine_verb(b, kEnd, a, &t->eng[kEnd]) || !engine_verb(b, kPrepare, a, &t->eng[kPrepare]) ||
      !engine_verb(b, kCommit, a, &t->eng[kCommit])) {
    return false;
  }
  const std::string r = xactname(b, xatm::road_xid("eng-rb", n));
  return engine_verb(b, kStart, r, nullptr) && engine_verb(b, kEnd, r, nullptr) &&
         engine_verb(b, kRollback, r, &t->eng[kRollback]);
}

// For the instant server: one real road on the engine session, its replies kept; then the
// session of the library's connection, found as the one a real start through the library
// attaches to its branch.
bool prepare_instant(Bed &b) {
  if (b.library_session != 0) return true;
  const std::string a = xactname(b, xatm::road_xid("rec", 0));
  const std::string r = xactname(b, xatm::road_xid("rec-rb", 0));
  // With a write in it, as on the timed roads: a branch without one would prepare read-only.
  bool ok = engine_verb(b, kStart, a, nullptr, &b.replies[kStart]) &&
            b.engine->language("update eng add 1").first(qvs::ItemKind::kCmdFail) == nullptr &&
            engine_verb(b, kEnd, a, nullptr, &b.replies[kEnd]) &&
            engine_verb(b, kPrepare, a, nullptr, &b.replies[kPrepare]) &&
            engine_verb(b, kCommit, a, nullptr, &b.replies[kCommit]);
  VerbReplies ignored;
  ok = ok && engine_verb(b, kStart, r, nullptr, &ignored) &&
       engine_verb(b, kEnd, r, nullptr, &ignored) &&
       engine_verb(b, kRollback, r, nullptr, &b.replies[kRollback]);
  if (!ok) return false;
  xa_switch_t *sw = b.xa.lib.sw;
  const int rmid = b.xa.target.rmid;
  XID x = xatm::road_xid("find", 0);
  if (sw->xa_start_entry(&x, rmid, TMNOFLAGS) != XA_OK) return false;
  const std::string name = xactname(b, x);
  for (const qvs::SessionInfo &si : b.server->sessions()) {
    if (si.attached_branch == name) b.library_session = si.id;
  }
  return sw->xa_end_entry(&x, rmid, TMSUCCESS) == XA_OK &&
         sw->xa_rollback_entry(&x, rmid, 0) == XA_OK && b.library_session != 0;
}

void run_rounds(benchmark::State &state, bool instant) {
  Bed &b = bed();
  if (!b.xa.ready || !b.engine) {
    state.SkipWithError(b.xa.error.c_str());
    return;
  }
  if (instant && !prepare_instant(b)) {
    state.SkipWithError("the replies for the instant server could not be recorded");
    return;
  }
  b.instant = instant;
  const uint64_t writes_before = b.server->durable_stats().writes;
  static long n = 0;
  Tally t;
  for (auto _ : state) {
    ++n;
    // The two sides take turns at going first (library, engine, engine, library, ...): the
    // first verb of a round meets caches the other side's last verb has cooled, and the
    // engine's share of a library call would otherwise always be measured colder than the
    // engine-only baseline it is compared with.
    const bool library_first = n % 2 == 1;
    if (!library_first && !engine_roads(b, n, &t)) {
      state.SkipWithError("a request on the engine session failed");
      return;
    }
    if (!library_roads(b, n, &t)) {
      state.SkipWithError("a verb through the library failed; see the library's log");
      return;
    }
    if (library_first && !engine_roads(b, n, &t)) {
      state.SkipWithError("a request on the engine session failed");
      return;
    }
  }
  const auto per_call = benchmark::Counter::kAvgIterations;
  for (int v = 0; v < kVerbs; ++v) {
    state.counters[kVerbNames[v]] = benchmark::Counter(t.lib[v] - t.eng[v], per_call);
    state.counters[std::string("engine_") + kVerbNames[v]] = benchmark::Counter(t.eng[v], per_call);
  }
  b.instant = false;
  // Every request of an instant round was answered from its script: had one run, its
  // prepare or commit would have written to the file.
  if (instant && b.server->durable_stats().writes != writes_before) {
    state.SkipWithError("a request reached the engine: the scripts and the requests parted");
  }
}

void BM_LibraryCpuPerVerb(benchmark::State &state) {
  run_rounds(state, false);
}
BENCHMARK(BM_LibraryCpuPerVerb)->Unit(benchmark::kMicrosecond);

// The same against an instant server: every request is answered at once with the reply the
// engine gave it on a real road, and nothing runs in the engine, so no database work cools
// the library's caches between verbs. The engine_ counters are then the cost of a scripted
// answer on the engine session.
void BM_LibraryCpuPerVerbInstantServer(benchmark::State &state) {
  run_rounds(state, true);
}
BENCHMARK(BM_LibraryCpuPerVerbInstantServer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Bed &b = bed();
  const bool ready = set_up(b);
  if (!ready) std::fprintf(stderr, "verb_bench: %s\n", b.xa.error.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (collect().verb >= 0)
    std::fprintf(stderr, "verb_bench: collected %ld calls\n", collect().calls);
  if (b.engine) b.engine->close();
  xabench::close_bed(&b.xa);
  return ready ? 0 : 1;
}
