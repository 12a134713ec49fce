// The road of one branch through the TUX switch against an embedded server: start, the
// application's update on the published connection, end, prepare, commit; the same with a
// one-phase commit; and a read-only branch, which ends at prepare. The server's prepare and
// commit are durable (SQLite, synchronous FULL), so the disk's flush time is in the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/xa/bed.h"

namespace {

xabench::Bed &bed() {
  static xabench::Bed b;
  return b;
}

void road(benchmark::State &state, const char *work, bool one_phase) {
  xabench::Bed &b = bed();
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
  xabench::Bed &b = bed();
  if (!xabench::open_bed("", ZORXA_LIB_PATH, {"insert counter 0"}, &b)) {
    std::fprintf(stderr, "xa_bench: %s\n", b.error.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool ready = b.ready;
  xabench::close_bed(&b);
  return ready ? 0 : 1;
}
