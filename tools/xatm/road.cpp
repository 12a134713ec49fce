/*
 * road.cpp: one branch from start to commit.
 */
#include "tools/xatm/road.h"

#include <unistd.h>

#include <cstring>

#include "tools/xatm/app.h"
#include "tools/xatm/names.h"

namespace xatm {

namespace {

constexpr long kRoadFormat = 0x58544d;  // "XTM"

bool step(const char *verb, int rc, int wanted, std::string *error) {
  if (rc == wanted) return true;
  *error = std::string(verb) + " returned " + xa_code_text(rc) + ", not " + xa_code_name(wanted);
  return false;
}

}  // namespace

XID road_xid(const std::string &prefix, long n) {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = kRoadFormat;
  std::string g = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
  if (g.size() > MAXGTRIDSIZE) g.resize(MAXGTRIDSIZE);
  x.gtrid_length = static_cast<long>(g.size());
  x.bqual_length = 1;
  std::memcpy(x.data, g.data(), g.size());
  x.data[g.size()] = 'b';
  return x;
}

bool branch_road(Driver &xa, const RoadTarget &t, const XID &xid, const std::string &work,
                 bool one_phase, std::string *error) {
  if (!step("xa_start", xa.start(xid, t.rmid), XA_OK, error)) return false;
  if (!work.empty()) {
    CS_CONNECTION *conn = published_connection(t.ctx, t.lrm, t.key);
    const CommandResult r = conn != nullptr ? run_command(conn, work) : CommandResult{};
    if (!r.ok) {
      *error = conn == nullptr ? "no connection is published for LRM " + t.lrm
                               : "the application's \"" + work + "\" failed: " + r.error;
      // The branch must not stay open on the server.
      xa.end(xid, t.rmid, TMFAIL);
      xa.rollback(xid, t.rmid);
      return false;
    }
  }
  if (!step("xa_end", xa.end(xid, t.rmid), XA_OK, error)) return false;
  if (one_phase) return step("xa_commit", xa.commit(xid, t.rmid, TMONEPHASE), XA_OK, error);
  const int p = xa.prepare(xid, t.rmid);
  if (p == XA_RDONLY) return true;
  return step("xa_prepare", p, XA_OK, error) &&
         step("xa_commit", xa.commit(xid, t.rmid), XA_OK, error);
}

}  // namespace xatm
