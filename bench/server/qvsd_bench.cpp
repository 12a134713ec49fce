// A request's round trip through qvsd's connection path on loopback TCP: an in-process
// qvsd::Server, a raw wire client, one status RPC per iteration (no disk). What it measures
// is the transport and the server's request path, not the engine (server_bench does that).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/server/qvsd/log.h"
#include "platform/server/qvsd/server.h"
#include "qvs/engine.h"
#include "qvs/wire.h"

namespace {

namespace wire = qvs::wire;

// The constructor returns early at the first step that fails and leaves fd at -1, so fd >= 0 is
// the one sign that the server runs and the login was accepted. Callers must test it before use.
struct Daemon {
  std::string dir;
  std::shared_ptr<qvs::Engine> engine;
  qvsd::Log log;
  std::unique_ptr<qvsd::Server> server;
  std::thread acceptor;
  int fd = -1;

  Daemon() {
    // mkdtemp overwrites the X characters in place, hence a mutable string. dir is set only once
    // the directory exists, so the destructor removes nothing it did not create.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvsd_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    std::string error;
    if (!log.open(dir + "/qvsd.log", &error)) return;
    qvs::EngineOptions o;
    o.server_name = "QVSD_BENCH";
    o.register_name = false;
    o.users = {qvs::User{"tm", "secret", true, false}};
    engine = qvs::Engine::open(dir + "/bench.db", o);
    if (!engine) return;
    server = std::make_unique<qvsd::Server>(engine, &log);
    // Port 0 lets the system choose a free port, which port() supplies for the connect below.
    // Listening comes before the thread starts, so the client does not depend on how soon run()
    // gets going.
    if (!server->listen("127.0.0.1", 0, &error)) return;
    acceptor = std::thread([this] { server->run(); });
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and that delay would be measured as server time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    wire::Frame f;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !wire::write_all(fd, wire::encode_login({"tm", "secret", "bench"})) ||
        wire::read_frame(fd, wire::kMaxServerFrame, &f, 10000) != wire::ReadEnd::kFrame ||
        f.type != wire::FrameType::kLoginOk) {
      close(fd);
      fd = -1;
    }
  }
  // The order matters: the acceptor thread runs inside the server object, so it is stopped and
  // joined before the server is freed. The engine is closed after the server that uses it, and the
  // directory with its database goes last. Each step is guarded because construction may have
  // ended early.
  ~Daemon() {
    if (fd >= 0) close(fd);
    if (server) server->stop();
    if (acceptor.joinable()) acceptor.join();
    server.reset();
    if (engine) engine->close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_QvsdStatusRoundTrip(benchmark::State &state) {
  Daemon d;
  if (d.fd < 0) {
    state.SkipWithError("no qvsd");
    return;
  }
  wire::Request r;
  r.kind = wire::RequestKind::kRpc;
  r.name = "$statusZorDtmXact";
  r.params = {qvs::Param{"@name", qvs::Value::Char("ffffffff_00_00_:LRM"), 255},
              qvs::Param{"@status", qvs::Value::Int(0), 0},
              qvs::Param{"@flags", qvs::Value::Int(0), 0}};
  wire::Frame f;
  for (auto _ : state) {
    // Each request carries its own sequence number; the rest of the request is built once, outside
    // the timed loop.
    ++r.seq;
    if (!wire::write_all(d.fd, wire::encode_request(r)) ||
        wire::read_frame(d.fd, wire::kMaxServerFrame, &f) != wire::ReadEnd::kFrame ||
        f.type != wire::FrameType::kReply) {
      state.SkipWithError("the connection broke");
      return;
    }
  }
}
// Part of the work happens on the server's threads, which this thread's CPU time would miss, so
// wall time sets the iteration count.
BENCHMARK(BM_QvsdStatusRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
