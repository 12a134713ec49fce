// The road of one branch through the TUX switch against an embedded server: start, the
// application's update on the published connection, end, prepare, commit; the same with a
// one-phase commit; and a read-only branch, which ends at prepare. The server's prepare and
// commit are durable (SQLite, synchronous FULL), so the disk's flush time is in the figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/xatm/app.h"
#include "tools/xatm/driver.h"
#include "tools/xatm/road.h"
#include "tools/xatm/workdir.h"

namespace {

struct Bed {
  xatm::DemoDir dir;
  xatm::AdminContext admin;
  xatm::Library lib;
  xatm::RoadTarget target;
  std::string error;
  bool ready = false;
};

Bed &bed() {
  static Bed b;
  return b;
}

bool set_up(Bed &b) {
  if (!xatm::make_demo_dir("", "", &b.dir, &b.error)) return false;
  const xatm::DemoRm &rm = b.dir.rms[0];
  setenv("XACONFIGFILE", b.dir.xa_config.c_str(), 1);
  CS_CONNECTION *c = nullptr;
  if (!b.admin.init(b.dir.interfaces, &b.error) ||
      !b.admin.add_user(rm.server, b.dir.user, b.dir.password, true, &b.error) ||
      (c = b.admin.connect(rm.server, b.dir.user, b.dir.password, &b.error)) == nullptr) {
    return false;
  }
  if (!xatm::run_command(c, "insert counter 0").ok) {
    b.error = "counter not made";
    return false;
  }
  if (!xatm::load_library(ZORXA_LIB_PATH, xatm::TmKind::kTux, &b.lib, &b.error)) return false;
  xatm::Driver xa(b.lib, nullptr);
  if (xa.open(rm.rmid, rm.open) != XA_OK) {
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

void road(benchmark::State &state, const char *work, bool one_phase) {
  Bed &b = bed();
  if (!b.ready) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  xatm::Driver xa(b.lib, nullptr);
  static long n = 0;
  std::string error;
  for (auto _ : state) {
    if (!xatm::branch_road(xa, b.target, xatm::road_xid("bench", ++n), work, one_phase, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TwoPhaseBranch(benchmark::State &state) {
  road(state, "update counter add 1", false);
}
void BM_OnePhaseBranch(benchmark::State &state) {
  road(state, "update counter add 1", true);
}
void BM_ReadOnlyBranch(benchmark::State &state) {
  road(state, "", false);
}

BENCHMARK(BM_TwoPhaseBranch);
BENCHMARK(BM_OnePhaseBranch);
BENCHMARK(BM_ReadOnlyBranch);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Bed &b = bed();
  b.ready = set_up(b);
  if (!b.ready) std::fprintf(stderr, "xa_bench: %s\n", b.error.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (b.ready) xatm::Driver(b.lib, nullptr).close(b.target.rmid);
  for (const xatm::DemoRm &rm : b.dir.rms) b.admin.close_server(rm.server);
  std::error_code ec;
  if (!b.dir.dir.empty()) std::filesystem::remove_all(b.dir.dir, ec);
  return b.ready ? 0 : 1;
}
