// The library's own CPU per verb: the TUX switch of libzorxa.so (loaded as a TM loads it)
// against an embedded server, traces off, beside the same requests made on an engine session
// directly. The engine runs in the calling thread and its database lives on tmpfs when the
// machine has one, so a flush costs next to nothing: a verb's time through the library minus
// the engine-only time of its requests is what libzorxa and the client library spend.
//
// Counters, in microseconds per call: <verb> is that difference, engine_<verb> the engine-only
// time. Read them over several --benchmark_repetitions: the engine's share varies more than
// the library's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvs/engine.h"
#include "tools/xatm/app.h"
#include "tools/xatm/driver.h"
#include "tools/xatm/road.h"
#include "tools/xatm/workdir.h"
#include "zorcli/embedded.h"
#include "zorxa/xa.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  xatm::DemoDir dir;
  xatm::AdminContext admin;
  xatm::Library lib;
  xatm::RoadTarget target;
  std::unique_ptr<qvs::Session> engine;  // the engine-only side, a login of its own
  std::string error;
  bool ready = false;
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
  if (!xatm::make_demo_dir(work_dir(), "", &b.dir, &b.error)) return false;
  const xatm::DemoRm &rm = b.dir.rms[0];
  setenv("XACONFIGFILE", b.dir.xa_config.c_str(), 1);
  CS_CONNECTION *c = nullptr;
  if (!b.admin.init(b.dir.interfaces, &b.error) ||
      !b.admin.add_user(rm.server, b.dir.user, b.dir.password, true, &b.error) ||
      (c = b.admin.connect(rm.server, b.dir.user, b.dir.password, &b.error)) == nullptr) {
    return false;
  }
  if (!xatm::run_command(c, "insert lib 0").ok || !xatm::run_command(c, "insert eng 0").ok) {
    b.error = "keys not made";
    return false;
  }
  std::shared_ptr<qvs::Engine> engine =
      zorcli::embedded_engine(b.admin.context(), rm.server.c_str(), &b.error);
  if (!engine) return false;
  b.engine = engine->login(b.dir.user, b.dir.password, "verb_bench").session;
  if (!b.engine) {
    b.error = "no engine session";
    return false;
  }
  if (!xatm::load_library(ZORXA_LIB_PATH, xatm::TmKind::kTux, &b.lib, &b.error)) return false;
  if (b.lib.sw->xa_open_entry(const_cast<char *>(rm.open.c_str()), rm.rmid, TMNOFLAGS) != XA_OK) {
    b.error = "xa_open failed; see " + b.dir.log;
    return false;
  }
  b.target.rmid = rm.rmid;
  b.target.lrm = rm.lrm;
  if (b.lib.ctxinit(rm.open.c_str(), &b.target.ctx) != CS_SUCCEED) {
    b.error = "no client context";
    return false;
  }
  return true;
}

struct Tally {
  double lib[kVerbs] = {};
  double eng[kVerbs] = {};
};

// Runs one verb through the switch and adds its time; false unless it answered `want`.
template <typename Call>
bool timed(double *sum, int want, Call call) {
  const Clock::time_point t0 = Clock::now();
  const int rc = call();
  *sum += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return rc == want;
}

// A two-phase branch with one update, then a branch that is rolled back, through the library.
bool library_roads(Bed &b, long n, Tally *t) {
  xa_switch_t *sw = b.lib.sw;
  const int rmid = b.target.rmid;
  XID x = xatm::road_xid("lib", n);
  if (!timed(&t->lib[kStart], XA_OK, [&] { return sw->xa_start_entry(&x, rmid, TMNOFLAGS); })) {
    return false;
  }
  CS_CONNECTION *conn = xatm::published_connection(b.target.ctx, b.target.lrm, "");
  if (conn == nullptr || !xatm::run_command(conn, "update lib add 1").ok) return false;
  if (!timed(&t->lib[kEnd], XA_OK, [&] { return sw->xa_end_entry(&x, rmid, TMSUCCESS); }) ||
      !timed(&t->lib[kPrepare], XA_OK, [&] { return sw->xa_prepare_entry(&x, rmid, 0); }) ||
      !timed(&t->lib[kCommit], XA_OK, [&] { return sw->xa_commit_entry(&x, rmid, 0); })) {
    return false;
  }
  XID y = xatm::road_xid("lib-rb", n);
  double ignored = 0;
  return timed(&ignored, XA_OK, [&] { return sw->xa_start_entry(&y, rmid, TMNOFLAGS); }) &&
         timed(&ignored, XA_OK, [&] { return sw->xa_end_entry(&y, rmid, TMSUCCESS); }) &&
         timed(&t->lib[kRollback], XA_OK, [&] { return sw->xa_rollback_entry(&y, rmid, 0); });
}

// The same requests on the engine session, for branches named as the library names them.
bool engine_verb(qvs::Session &s, Verb v, const std::string &name, double *sum) {
  const Clock::time_point t0 = Clock::now();
  bool ok = true;
  for (int i = 0; i < kVerbRpcs[v].count; ++i) {
    const Rpc &r = kVerbRpcs[v].rpc[i];
    std::vector<qvs::Param> p{{"@name", qvs::Value::Char(name), 255}};
    if (v == kStart) p.push_back({"@mode", qvs::Value::Int(kTuxBeginMode), 0});
    p.push_back({"@status", qvs::Value::Int(r.status), 0});
    p.push_back({"@flags", qvs::Value::Int(r.flags), 0});
    const qvs::Reply reply = s.rpc(r.name, p);
    ok = ok && !reply.is_dropped() && reply.status() >= 0;
  }
  *sum += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return ok;
}

// The branch's server name, from the library's own export.
std::string xactname(const Bed &b, const XID &x) {
  using Encode = char *(*)(const XID *, const char *, char *);
  static const auto encode = reinterpret_cast<Encode>(dlsym(b.lib.handle, "xa__dtm_encode_xid"));
  char out[256];
  return encode(&x, b.target.lrm.c_str(), out);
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
  double ignored = 0;
  return engine_verb(s, kStart, r, &ignored) && engine_verb(s, kEnd, r, &ignored) &&
         engine_verb(s, kRollback, r, &t->eng[kRollback]);
}

void BM_LibraryCpuPerVerb(benchmark::State &state) {
  Bed &b = bed();
  if (!b.ready) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  static long n = 0;
  Tally t;
  for (auto _ : state) {
    ++n;
    if (!library_roads(b, n, &t)) {
      state.SkipWithError("a verb through the library failed; see the library's log");
      return;
    }
    if (!engine_roads(b, n, &t)) {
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
  b.ready = set_up(b);
  if (!b.ready) std::fprintf(stderr, "verb_bench: %s\n", b.error.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (b.ready) b.lib.sw->xa_close_entry(const_cast<char *>(""), b.target.rmid, TMNOFLAGS);
  if (b.engine) b.engine->close();
  for (const xatm::DemoRm &rm : b.dir.rms) b.admin.close_server(rm.server);
  std::error_code ec;
  if (!b.dir.dir.empty()) std::filesystem::remove_all(b.dir.dir, ec);
  return b.ready ? 0 : 1;
}
