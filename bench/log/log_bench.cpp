// What a trace line costs while its bits are off, next to an empty loop, and what a
// written line and an XID name cost for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dtm/xid.h"
#include "log/codenames.h"
#include "log/xalog.h"

namespace {

void BM_EmptyLoop(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

// A gated line with arguments that would need formatting (a number and a name lookup).
void BM_DisabledTrace(benchmark::State &state) {
  xalog_test_reset();  // mask 0
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    XALOG_TRACE(XAT_XA, XALOG_XA, "bench", "rmid: %d %s", i, xacmn_log_xareturn(i));
    ++i;
  }
  if (xalog_test_format_count() != 0) state.SkipWithError("a disabled line was formatted");
}
BENCHMARK(BM_DisabledTrace);

// A line written and flushed to a file: the price of tracing when it is on.
void BM_WrittenLine(benchmark::State &state) {
  char dir[] = "/tmp/zorxa-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temp dir");
    return;
  }
  const std::string path = std::string(dir) + "/xa.log";
  xalog_test_reset();
  xalog_open_file(path.c_str());
  xalog_trace_mask.store(XAT_XA);
  int i = 0;
  for (auto _ : state) {
    XALOG_TRACE(XAT_XA, XALOG_XA, "bench", "rmid: %d%s", i, xacmn_log_xareturn(0));
    ++i;
  }
  xalog_test_reset();
  std::remove(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_WrittenLine);

void BM_EncodeXid(benchmark::State &state) {
  XID x = {};
  x.formatID = 0x41;
  x.gtrid_length = 64;
  x.bqual_length = 64;
  for (int i = 0; i < XIDDATASIZE; ++i) x.data[i] = static_cast<char>(i * 7);
  char out[XA_XACTNAME_SIZE];
  for (auto _ : state) {
    benchmark::DoNotOptimize(xa__dtm_encode_xid(&x, "sales", out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeXid);

}  // namespace

BENCHMARK_MAIN();
