/*
 * pq_peer.cpp: the peer `xatm bench` is compared with: PostgreSQL's two-phase commit driven
 * through libpq, one UPDATE a branch, from N client threads at once, each on a connection
 * (one per server) and a key of its own.
 *
 *   pq_peer --conninfo STR [--conninfo STR] --mode 2pc|2pc-pipelined|1pc --clients N --n N
 *
 * A second --conninfo makes every transaction a branch on each server, prepared on both and
 * then committed on both, as a TM does with two resource managers.
 *
 * NOTES
 * A transaction of each mode, in requests a server:
 *   2pc            BEGIN, UPDATE, PREPARE TRANSACTION, COMMIT PREPARED: 4 round trips
 *   2pc-pipelined  BEGIN, UPDATE and PREPARE TRANSACTION in one pipeline, COMMIT PREPARED: 2
 *   1pc            BEGIN, UPDATE, COMMIT: 3
 * The UPDATE is a statement prepared once a connection. The clients start together; the rate
 * is every client's transactions over the wall time from that start to the last one's end.
 */
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kTwoPhase, kPipelined, kOnePhase };

struct ModeName {
  Mode mode;
  const char *name;
};

constexpr ModeName kModes[] = {
    {Mode::kTwoPhase, "2pc"},
    {Mode::kPipelined, "2pc-pipelined"},
    {Mode::kOnePhase, "1pc"},
};

constexpr const char *kUpdate = "upd";

struct Options {
  std::vector<std::string> conninfo;
  Mode mode = Mode::kTwoPhase;
  const char *mode_name = "2pc";
  int clients = 1;
  long n = 1000;
};

const char *kUsage =
    "usage: pq_peer --conninfo STR [--conninfo STR] --mode 2pc|2pc-pipelined|1pc "
    "--clients N --n N\n";

bool parse_long(const char *text, long lo, long hi, long *out) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char *v = argv[++i];
    long num = 0;
    if (a == "--conninfo") {
      o->conninfo.emplace_back(v);
    } else if (a == "--mode") {
      const ModeName *m =
          std::find_if(std::begin(kModes), std::end(kModes),
                       [&](const ModeName &r) { return std::strcmp(r.name, v) == 0; });
      if (m == std::end(kModes)) return false;
      o->mode = m->mode;
      o->mode_name = m->name;
    } else if (a == "--clients" && parse_long(v, 1, 256, &num)) {
      o->clients = static_cast<int>(num);
    } else if (a == "--n" && parse_long(v, 1, 10000000, &num)) {
      o->n = num;
    } else {
      return false;
    }
  }
  if (o->conninfo.empty() || o->conninfo.size() > 2) return false;
  return o->mode != Mode::kOnePhase || o->conninfo.size() == 1;
}

// One client's connections, its key and the first error it met.
class Client {
 public:
  Client(int index, const Options &o) : o_(o), key_("c" + std::to_string(index)), index_(index) {}
  ~Client() {
    for (PGconn *c : conns_) PQfinish(c);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Connects to every server and makes this client's row; the first client, connected before
  // the others, makes the table.
  bool connect() {
    for (const std::string &info : o_.conninfo) {
      PGconn *c = PQconnectdb(info.c_str());
      conns_.push_back(c);
      if (PQstatus(c) != CONNECTION_OK) return fail(c, "connect");
      // The table's "already exists" and the like are not the run's business.
      PQsetNoticeProcessor(
          c, [](void *, const char *) {}, nullptr);
      if (index_ == 0 && !command(c, PQexec(c,
                                            "CREATE TABLE IF NOT EXISTS peer_bench "
                                            "(k text PRIMARY KEY, v bigint NOT NULL)"))) {
        return false;
      }
      const char *params[] = {key_.c_str()};
      if (!command(
              c, PQexecParams(c, "INSERT INTO peer_bench VALUES ($1, 0) ON CONFLICT DO NOTHING", 1,
                              nullptr, params, nullptr, nullptr, 0))) {
        return false;
      }
      PGresult *r =
          PQprepare(c, kUpdate, "UPDATE peer_bench SET v = v + 1 WHERE k = $1", 1, nullptr);
      if (!command(c, r)) return false;
    }
    return true;
  }

  // Transaction t of this client.
  bool transaction(long t) {
    char gid[64];
    std::snprintf(gid, sizeof gid, "pq-peer-%ld-%d-%ld", static_cast<long>(getpid()), index_, t);
    switch (o_.mode) {
      case Mode::kOnePhase:
        return exec(conns_[0], "BEGIN") && update(conns_[0]) && exec(conns_[0], "COMMIT");
      case Mode::kTwoPhase:
        for (PGconn *c : conns_)
          if (!exec(c, "BEGIN")) return false;
        for (PGconn *c : conns_)
          if (!update(c)) return false;
        for (PGconn *c : conns_)
          if (!exec(c, (std::string("PREPARE TRANSACTION '") + gid + "'").c_str())) return false;
        break;
      case Mode::kPipelined:
        for (PGconn *c : conns_)
          if (!pipelined_prepare(c, gid)) return false;
        break;
    }
    for (PGconn *c : conns_)
      if (!exec(c, (std::string("COMMIT PREPARED '") + gid + "'").c_str())) return false;
    return true;
  }

  const std::string &error() const { return error_; }

 private:
  bool fail(PGconn *c, const char *what) {
    if (error_.empty()) {
      error_ = std::string(what) + ": " + (c != nullptr ? PQerrorMessage(c) : "no connection");
      while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    }
    return false;
  }
  // Takes a result that must be a completed command; frees it.
  bool command(PGconn *c, PGresult *r) {
    const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok && error_.empty()) {
      error_ = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(c);
      while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    }
    PQclear(r);
    return ok;
  }
  bool exec(PGconn *c, const char *sql) { return command(c, PQexec(c, sql)); }
  bool update(PGconn *c) {
    const char *params[] = {key_.c_str()};
    PGresult *r = PQexecPrepared(c, kUpdate, 1, params, nullptr, nullptr, 0);
    const bool one = r != nullptr && std::strcmp(PQcmdTuples(r), "1") == 0;
    if (!command(c, r)) return false;
    if (!one) error_ = "the UPDATE of " + key_ + " found no row";
    return one;
  }
  // BEGIN, the UPDATE and PREPARE TRANSACTION in one pipeline: one round trip.
  bool pipelined_prepare(PGconn *c, const char *gid) {
    const std::string prepare = std::string("PREPARE TRANSACTION '") + gid + "'";
    const char *params[] = {key_.c_str()};
    if (PQenterPipelineMode(c) != 1 ||
        PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
        PQsendQueryPrepared(c, kUpdate, 1, params, nullptr, nullptr, 0) != 1 ||
        PQsendQueryParams(c, prepare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(c) != 1) {
      return fail(c, "pipeline");
    }
    bool ok = true;
    for (int q = 0; q < 3; ++q) {
      ok = command(c, PQgetResult(c)) && ok;
      // Each query's results end with a null one.
      while (PGresult *extra = PQgetResult(c)) PQclear(extra);
    }
    PGresult *sync = PQgetResult(c);
    if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC)
      ok = fail(c, "pipeline sync");
    PQclear(sync);
    if (PQexitPipelineMode(c) != 1) ok = fail(c, "pipeline exit");
    return ok;
  }

  const Options &o_;
  std::string key_;
  int index_;
  std::vector<PGconn *> conns_;
  std::string error_;
};

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) clients.push_back(std::make_unique<Client>(i, o));
  int exit = 0;
  for (int i = 0; i < o.clients; ++i) {
    if (!clients[static_cast<size_t>(i)]->connect()) {
      std::fprintf(stderr, "pq_peer: client %d: %s\n", i + 1,
                   clients[static_cast<size_t>(i)]->error().c_str());
      exit = 1;
    }
  }
  if (exit == 0) {
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (const std::unique_ptr<Client> &client : clients) {
      threads.emplace_back([&, c = client.get()] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (long t = 0; t < o.n; ++t) {
          if (!c->transaction(t)) {
            failed.fetch_add(1);
            return;
          }
        }
      });
    }
    const Clock::time_point begin = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread &t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    for (int i = 0; i < o.clients; ++i) {
      if (!clients[static_cast<size_t>(i)]->error().empty()) {
        std::fprintf(stderr, "pq_peer: client %d: %s\n", i + 1,
                     clients[static_cast<size_t>(i)]->error().c_str());
      }
    }
    if (failed.load() != 0) {
      exit = 1;
    } else {
      const long total = o.n * o.clients;
      std::printf(
          "peer: %s, %d client%s, %zu server%s: %ld transactions in %.3f s: %.0f "
          "transactions/s\n",
          o.mode_name, o.clients, o.clients == 1 ? "" : "s", o.conninfo.size(),
          o.conninfo.size() == 1 ? "" : "s", total, wall,
          wall > 0 ? static_cast<double>(total) / wall : 0.0);
    }
  }
  return exit;
}
