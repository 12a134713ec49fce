// One status RPC round trip through the client library and the embedded transport, done as
// the XA library does it (command, three parameters, send, results, the status read with
// describe/bind/fetch), beside the same request made on the engine's session directly: the
// difference is the client library's share.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvs/engine.h"
#include "unit/client/temp_dir.h"
#include "zorcli/embedded.h"
#include "zorcli/zorcli.h"

namespace {

const char kXactName[] = "ffffffff_00_00_:LRM";

struct Setup {
  TempDir dir;
  CS_CONTEXT *ctx = nullptr;
  CS_CONNECTION *conn = nullptr;
  CS_COMMAND *cmd = nullptr;
  bool ok = false;

  Setup() {
    dir.write("interfaces", "BENCH embedded bench.db\n");
    const std::string ifile = dir.file("interfaces");
    if (cs_ctx_alloc(CS_VERSION_150, &ctx) != CS_SUCCEED) return;
    ct_config(ctx, CS_SET, CS_IFILE, const_cast<char *>(ifile.c_str()), CS_NULLTERM, nullptr);
    ct_init(ctx, CS_VERSION_150);
    zorcli_embedded_add_user(ctx, "BENCH", "tm", "secret", CS_TRUE);
    ct_con_alloc(ctx, &conn);
    ct_con_props(conn, CS_SET, CS_USERNAME, const_cast<char *>("tm"), CS_NULLTERM, nullptr);
    ct_con_props(conn, CS_SET, CS_PASSWORD, const_cast<char *>("secret"), CS_NULLTERM, nullptr);
    ok = ct_connect(conn, "BENCH", CS_NULLTERM) == CS_SUCCEED &&
         ct_cmd_alloc(conn, &cmd) == CS_SUCCEED;
  }
  ~Setup() {
    if (cmd != nullptr) ct_cmd_drop(cmd);
    if (conn != nullptr) {
      ct_close(conn, CS_FORCE_CLOSE);
      ct_con_drop(conn);
    }
    zorcli::embedded_close(ctx, "BENCH", false);
    cs_ctx_drop(ctx);
  }
};

CS_RETCODE int_param(CS_COMMAND *cmd, const char *name, CS_INT value) {
  CS_DATAFMT fmt;
  std::memset(&fmt, 0, sizeof fmt);
  std::strcpy(fmt.name, name);
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_INT_TYPE;
  fmt.status = CS_INPUTVALUE;
  return ct__param(cmd, &fmt, &value, CS_UNUSED, 0);
}

// The request and its results; returns the status value, or -1 on any failure.
CS_INT status_round_trip(CS_COMMAND *cmd) {
  if (ct_command(cmd, CS_RPC_CMD, "$statusZorDtmXact", CS_NULLTERM, CS_NO_RECOMPILE) !=
      CS_SUCCEED) {
    return -1;
  }
  CS_DATAFMT fmt;
  std::memset(&fmt, 0, sizeof fmt);
  std::strcpy(fmt.name, "@name");
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_CHAR_TYPE;
  fmt.maxlength = 255;
  fmt.status = CS_INPUTVALUE;
  if (ct__param(cmd, &fmt, kXactName, sizeof kXactName - 1, 0) != CS_SUCCEED ||
      int_param(cmd, "@status", 0) != CS_SUCCEED || int_param(cmd, "@flags", 0) != CS_SUCCEED ||
      ct_send(cmd) != CS_SUCCEED) {
    return -1;
  }
  CS_INT status = -1;
  CS_INT type = 0;
  CS_RETCODE rc;
  while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type != CS_STATUS_RESULT && type != CS_PARAM_RESULT) continue;
    CS_INT ncols = 0;
    CS_DATAFMT col;
    CS_INT values[2];
    CS_INT lens[2];
    CS_INT inds[2];
    CS_INT rows = 0;
    if (ct_res_info(cmd, CS_NUMDATA, &ncols, CS_UNUSED, nullptr) != CS_SUCCEED ||
        ct__describe(cmd, 1, &col) != CS_SUCCEED) {
      return -1;
    }
    col.count = 2;
    ct__bind(cmd, 1, &col, values, lens, inds);
    if (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows) == CS_SUCCEED &&
        type == CS_STATUS_RESULT) {
      status = values[0];
    }
    ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows);  // the leftover check
  }
  return rc == CS_END_RESULTS ? status : -1;
}

void BM_ClientStatusRpc(benchmark::State &state) {
  Setup s;
  if (!s.ok || status_round_trip(s.cmd) != -2) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(status_round_trip(s.cmd));
}
BENCHMARK(BM_ClientStatusRpc);

void BM_EngineStatusRpc(benchmark::State &state) {
  Setup s;
  std::shared_ptr<qvs::Engine> engine = zorcli::embedded_engine(s.ctx, "BENCH");
  std::unique_ptr<qvs::Session> session;
  if (engine) session = engine->login("tm", "secret", "bench").session;
  if (!session) {
    state.SkipWithError("no server");
    return;
  }
  const std::vector<qvs::Param> p{{"@name", qvs::Value::Char(kXactName), 255},
                                  {"@status", qvs::Value::Int(0), 0},
                                  {"@flags", qvs::Value::Int(0), 0}};
  for (auto _ : state) {
    qvs::Reply r = session->rpc("$statusZorDtmXact", p);
    benchmark::DoNotOptimize(r);
  }
  session->close();
}
BENCHMARK(BM_EngineStatusRpc);

// The name under which the XA library publishes a connection of LRM "lrm": for the
// process (thread null) or for one thread.
CS_OBJNAME connection_name(const char *thread) {
  CS_OBJNAME n;
  std::memset(&n, 0, sizeof n);
  n.object_type = CS_CONNECTNAME;
  std::strcpy(n.last_name, "lrm");
  n.lnlen = 3;
  n.fnlen = CS_UNUSED;
  n.scopelen = CS_UNUSED;
  n.thread = const_cast<char *>(thread);
  n.threadlen = thread != nullptr ? static_cast<CS_INT>(std::strlen(thread)) : CS_UNUSED;
  return n;
}

// The object-store calls the XA library makes around every branch: publish, look up, withdraw,
// with range(0) other entries in the store (a TM whose threads each published a connection
// under their own thread key).
void BM_ObjectStorePublishCycle(benchmark::State &state) {
  CS_CONTEXT *ctx = nullptr;
  cs_ctx_global(CS_VERSION_150, &ctx);
  const auto others = static_cast<int>(state.range(0));
  for (int i = 0; i < others; ++i) {
    char thread[24];
    std::snprintf(thread, sizeof thread, "thread-%d", i);
    CS_OBJNAME t = connection_name(thread);
    CS_OBJDATA td{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
    cs__objects(ctx, CS_SET, &t, &td);
  }
  CS_OBJNAME o = connection_name(nullptr);
  CS_OBJDATA d{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
  for (auto _ : state) {
    cs__objects(ctx, CS_SET, &o, &d);
    cs__objects(ctx, CS_GET, &o, &d);
    cs__objects(ctx, CS_CLEAR, &o, nullptr);
  }
  CS_OBJNAME all;
  std::memset(&all, 0, sizeof all);
  all.object_type = CS_WILDCARD;
  all.lnlen = all.fnlen = all.scopelen = all.threadlen = CS_WILDCARD;
  cs__objects(ctx, CS_CLEAR, &all, nullptr);
}
BENCHMARK(BM_ObjectStorePublishCycle)->Arg(0)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
