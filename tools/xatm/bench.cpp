/*
 * bench.cpp: `xatm bench`, the rate of whole branches against one resource manager.
 */
#include <chrono>
#include <cstdio>

#include "tools/xatm/app.h"
#include "tools/xatm/commands.h"
#include "tools/xatm/names.h"
#include "tools/xatm/road.h"

namespace xatm {

namespace {

constexpr const char *kBenchKey = "xatm_bench";

// Makes sure the counter the branches add to exists, in a branch of its own.
bool ensure_counter(Driver &xa, const RoadTarget &t, std::string *error) {
  const XID x = road_xid("xatm-bench-setup", 0);
  if (xa.start(x, t.rmid) != XA_OK) {
    *error = "xa_start of the set-up branch failed";
    return false;
  }
  CS_CONNECTION *conn = published_connection(t.ctx, t.lrm, t.key);
  CommandResult r;
  if (conn != nullptr) r = run_command(conn, std::string("select ") + kBenchKey);
  const bool missing = r.ok && r.rows.empty();
  if (missing) r = run_command(conn, std::string("insert ") + kBenchKey + " 0");
  const int e = xa.end(x, t.rmid, r.ok ? TMSUCCESS : TMFAIL);
  if (!r.ok || e != XA_OK) {
    xa.rollback(x, t.rmid);
    *error = conn == nullptr ? "no connection is published for LRM " + t.lrm
                             : "the counter " + std::string(kBenchKey) +
                                   " cannot be made: " + (r.ok ? xa_code_text(e) : r.error);
    return false;
  }
  const int c = missing ? xa.commit(x, t.rmid, TMONEPHASE) : xa.prepare(x, t.rmid);
  if (c != (missing ? XA_OK : XA_RDONLY)) {
    *error = "the set-up branch ended with " + xa_code_text(c);
    return false;
  }
  return true;
}

}  // namespace

int run_bench(const Options &o) {
  Library lib;
  std::string path;
  if (!load_for(o, &lib, &path)) return kExitNoLibrary;
  std::printf("bench: %ld branches on rmid %d through %s of %s\n", o.n, o.rmid, switch_symbol(o.tm),
              path.c_str());
  Driver loud(lib, stdout);
  if (const int rc = loud.open(o.rmid, o.open); rc != XA_OK) {
    std::fprintf(stderr,
                 "xatm: xa_open of rmid %d failed with %s; the library's log (%s) says why\n",
                 o.rmid, xa_code_text(rc).c_str(), library_log_place(o.open).c_str());
    return kExitFailed;
  }
  RoadTarget t;
  t.rmid = o.rmid;
  t.lrm = open_flag_value(o.open, 'N');
  t.key = lookup_key_of(o, o.open);
  std::string error;
  if (lib.ctxinit(o.open.c_str(), &t.ctx) != CS_SUCCEED)
    error = "the library gave no client context";

  Driver quiet(lib, nullptr);
  const std::string work = std::string("update ") + kBenchKey + " add 1";
  long done = 0;
  const auto begin = std::chrono::steady_clock::now();
  if (error.empty() && ensure_counter(quiet, t, &error)) {
    for (; done < o.n; ++done) {
      if (!branch_road(quiet, t, road_xid("xatm-bench", done), work, false, &error)) break;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  loud.close(o.rmid);
  if (done < o.n) {
    std::fprintf(stderr, "xatm: branch %ld: %s\n", done + 1, error.c_str());
    return kExitFailed;
  }
  const double s = std::chrono::duration<double>(elapsed).count();
  std::printf(
      "bench: %ld branches (start, update, end, prepare, commit) in %.3f s: %.0f "
      "branches/s, %.1f us a branch\n",
      o.n, s, s > 0 ? static_cast<double>(o.n) / s : 0.0, s * 1e6 / static_cast<double>(o.n));
  return kExitOk;
}

}  // namespace xatm
