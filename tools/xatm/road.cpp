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

constexpr long kXatmFormat = 0x58544d;  // "XTM"

// *error is written only on a mismatch. The match is exact, so a caller that accepts a second
// code, as branch_road does with XA_RDONLY, must test for it first.
bool step(const char *verb, int rc, int wanted, std::string *error) {
  if (rc == wanted) return true;
  *error = std::string(verb) + " returned " + xa_code_text(rc) + ", not " + xa_code_name(wanted);
  return false;
}

}  // namespace

// Over-long parts are cut without notice, so two gtrids that differ only after byte 64 give the
// same XID.
XID xatm_xid(const std::string &gtrid, const std::string &bqual) {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = kXatmFormat;
  const size_t g = gtrid.size() < MAXGTRIDSIZE ? gtrid.size() : MAXGTRIDSIZE;
  const size_t b = bqual.size() < MAXBQUALSIZE ? bqual.size() : MAXBQUALSIZE;
  x.gtrid_length = static_cast<long>(g);
  x.bqual_length = static_cast<long>(b);
  std::memcpy(x.data, gtrid.data(), g);
  // The bqual follows the gtrid with no gap: for gtrid "t-41-7" (6 bytes) and bqual "b", the b
  // lands in data[6].
  std::memcpy(x.data + g, bqual.data(), b);
  return x;
}

// The pid keeps processes running at once apart, and n must differ within one. Both stand at the
// end, so a long prefix would have them cut off first.
XID road_xid(const std::string &prefix, long n) {
  return xatm_xid(prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(n), "b");
}

bool branch_road(Driver &xa, const RoadTarget &t, const XID &xid, const std::string &work,
                 bool one_phase, std::string *error) {
  if (!step("xa_start", xa.start(xid, t.rmid), XA_OK, error)) return false;
  if (!work.empty()) {
    // Looked up only after xa_start, which publishes the connection.
    CS_CONNECTION *conn = published_connection(t.ctx, t.lrm, t.key, t.thread);
    const CommandResult r = conn != nullptr ? run_command(conn, work) : CommandResult{};
    if (!r.ok) {
      *error = conn == nullptr ? "no connection is published for LRM " + t.lrm
                               : "the application's \"" + work + "\" failed: " + r.error;
      // The branch must not stay open on the server.
      xa.end(xid, t.rmid, TMFAIL);
      // The branch has to be ended before it can be rolled back. Both results are dropped so that
      // *error keeps the first failure.
      xa.rollback(xid, t.rmid);
      return false;
    }
  }
  if (!step("xa_end", xa.end(xid, t.rmid), XA_OK, error)) return false;
  if (one_phase) return step("xa_commit", xa.commit(xid, t.rmid, TMONEPHASE), XA_OK, error);
  const int p = xa.prepare(xid, t.rmid);
  // A read-only branch is already finished at prepare, so there is nothing left to commit.
  if (p == XA_RDONLY) return true;
  return step("xa_prepare", p, XA_OK, error) &&
         step("xa_commit", xa.commit(xid, t.rmid), XA_OK, error);
}

}  // namespace xatm
