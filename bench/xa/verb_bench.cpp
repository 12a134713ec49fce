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

struct Bed {
  xabench::Bed xa;
  std::unique_ptr<qvs::Session> engine;  // the engine-only side, a login of its own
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
  std::shared_ptr<qvs::Engine> engine =
      zorcli::embedded_engine(b.xa.admin.context(), dir.rms[0].server.c_str(), &b.xa.error);
  if (!engine) return false;
  b.engine = engine->login(dir.user, dir.password, "verb_bench").session;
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

// A two-phase branch with one update, then a branch that is rolled back, through the library.
bool library_roads(Bed &b, long n, Tally *t) {
  xa_switch_t *sw = b.xa.lib.sw;
  const int rmid = b.xa.target.rmid;
  XID x = xatm::road_xid("lib", n);
  if (!timed(t, kStart, XA_OK, [&] { return sw->xa_start_entry(&x, rmid, TMNOFLAGS); })) {
    return false;
  }
  CS_CONNECTION *conn = xatm::published_connection(b.xa.target.ctx, b.xa.target.lrm, "");
  if (conn == nullptr || !xatm::run_command(conn, "update lib add 1").ok) return false;
  if (!timed(t, kEnd, XA_OK, [&] { return sw->xa_end_entry(&x, rmid, TMSUCCESS); }) ||
      !timed(t, kPrepare, XA_OK, [&] { return sw->xa_prepare_entry(&x, rmid, 0); }) ||
      !timed(t, kCommit, XA_OK, [&] { return sw->xa_commit_entry(&x, rmid, 0); })) {
    return false;
  }
  XID y = xatm::road_xid("lib-rb", n);
  return timed(nullptr, kStart, XA_OK, [&] { return sw->xa_start_entry(&y, rmid, TMNOFLAGS); }) &&
         timed(nullptr, kEnd, XA_OK, [&] { return sw->xa_end_entry(&y, rmid, TMSUCCESS); }) &&
         timed(t, kRollback, XA_OK, [&] { return sw->xa_rollback_entry(&y, rmid, 0); });
}

// The same requests on the engine session, for branches named as the library names them.
bool engine_verb(qvs::Session &s, Verb v, const std::string &name, double *sum) {
  const double t0 = cpu_us();
  const int counted = sum != nullptr ? v : -1;
  if (collect().verb == counted && !collect().lib) ++collect().calls;
  bool ok = true;
  for (int i = 0; i < kVerbRpcs[v].count; ++i) {
    const Rpc &r = kVerbRpcs[v].rpc[i];
    std::vector<qvs::Param> p{{"@name", qvs::Value::Char(name), 255}};
    if (v == kStart) p.push_back({"@mode", qvs::Value::Int(kTuxBeginMode), 0});
    p.push_back({"@status", qvs::Value::Int(r.status), 0});
    p.push_back({"@flags", qvs::Value::Int(r.flags), 0});
    qvs::Reply reply;
    {
      Window w(false, counted, false);
      reply = s.rpc(r.name, p);
    }
    ok = ok && !reply.is_dropped() && reply.status() >= 0;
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
  qvs::Session &s = *b.engine;
  const std::string a = xactname(b, xatm::road_xid("eng", n));
  if (!engine_verb(s, kStart, a, &t->eng[kStart])) return false;
  if (s.language("update eng add 1").first(qvs::ItemKind::kCmdFail) != nullptr) return false;
  if (!engine_verb(s, kEnd, a, &t->eng[kEnd]) || !engine_verb(s, kPrepare, a, &t->eng[kPrepare]) ||
      !engine_verb(s, kCommit, a, &t->eng[kCommit])) {
    return false;
  }
  const std::string r = xactname(b, xatm::road_xid("eng-rb", n));
  return engine_verb(s, kStart, r, nullptr) && engine_verb(s, kEnd, r, nullptr) &&
         engine_verb(s, kRollback, r, &t->eng[kRollback]);
}

void BM_LibraryCpuPerVerb(benchmark::State &state) {
  Bed &b = bed();
  if (!b.xa.ready || !b.engine) {
    state.SkipWithError(b.xa.error.c_str());
    return;
  }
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
}
BENCHMARK(BM_LibraryCpuPerVerb)->Unit(benchmark::kMicrosecond);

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
