// The engine's cost per request: a status RPC (no disk), and a branch's whole road with
// durability on (begin, one write, detach, prepare, commit: two fsyncs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qvs/engine.h"

namespace {

// A null session means that some step of the setup failed; both benchmarks test only that before
// they start.
struct Server {
  std::string dir;
  std::shared_ptr<qvs::Engine> engine;
  std::unique_ptr<qvs::Session> session;

  explicit Server(const char *name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvs_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    qvs::EngineOptions o;
    o.server_name = name;
    o.users = {qvs::User{"tm", "secret", true, false}};
    engine = qvs::Engine::open(dir + "/bench.db", o);
    if (engine) session = engine->login("tm", "secret", "bench").session;
  }
  // The session goes before the engine it was opened on is closed, and the database directory is
  // removed after both.
  ~Server() {
    session.reset();
    if (engine) engine->close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Builds the parameters in the order name, mode, status, flags, with the mode only when asked for,
// as begin does. For example, params(name, 1, 0x10, true) gives four entries: the name, 0x30000, 1
// and 0x10.
std::vector<qvs::Param> params(const std::string &name, int32_t status, int32_t flags,
                               bool mode = false) {
  std::vector<qvs::Param> p{qvs::Param{"@name", qvs::Value::Char(name), 255}};
  if (mode) p.push_back(qvs::Param{"@mode", qvs::Value::Int(0x30000), 0});
  p.push_back(qvs::Param{"@status", qvs::Value::Int(status), 0});
  p.push_back(qvs::Param{"@flags", qvs::Value::Int(flags), 0});
  return p;
}

void BM_StatusRequest(benchmark::State &state) {
  Server s("BENCH_STATUS");
  if (!s.session) {
    state.SkipWithError("no server");
    return;
  }
  // Built once before the loop, so that only the call and its reply are timed.
  const auto p = params("ffffffff_00_00_:LRM", 0, 0);
  for (auto _ : state) {
    qvs::Reply r = s.session->rpc("$statusZorDtmXact", p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatusRequest);

void BM_PrepareCommitDurable(benchmark::State &state) {
  Server s("BENCH_2PC");
  if (!s.session) {
    state.SkipWithError("no server");
    return;
  }
  qvs::Session &x = *s.session;
  int64_t n = 0;
  for (auto _ : state) {
    // Every iteration needs a fresh branch name and a fresh key. With n at 0 the branch is
    // 1_b0_q_:LRM and the insert writes k0; n grows only in the insert, after the name has used
    // it.
    const std::string name = "1_b" + std::to_string(n) + "_q_:LRM";
    x.rpc("$beginZorDtmXact", params(name, 1, 0x10, true));
    x.language("insert k" + std::to_string(n++) + " v");
    x.rpc("$detachZorDtmXact", params(name, 2, 0));
    qvs::Reply p = x.rpc("$prepareZorDtmXact", params(name, 7, 0));
    qvs::Reply c = x.rpc("$commitZorDtmXact", params(name, 100, 0));
    // Prepare and commit must answer with the status they were sent, 7 and 100; anything else ends
    // the run with an error instead of reporting a time for a branch that did not commit.
    if (p.status() != 7 || c.status() != 100) {
      state.SkipWithError("branch did not commit");
      break;
    }
  }
}
BENCHMARK(BM_PrepareCommitDurable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
