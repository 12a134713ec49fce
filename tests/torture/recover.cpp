/*
 * recover.cpp: `torture recover`, a new TM process after the run: every branch in doubt is
 * committed when the decision log holds its gtrid and rolled back otherwise (presumed abort).
 *
 * Exit status 0 when both rmids opened, both scans ended, every branch was resolved and a
 * second scan finds nothing;
 * 3 when an rmid would not open, 4 when a scan failed, 5 when something is still in doubt.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/torture/args.h"
#include "tests/torture/torture.h"
#include "tests/torture/xa_side.h"

namespace torture {

namespace {

constexpr long kBatch = 4;  // small, so that a scan takes several calls

// Every XID of rmid in doubt, or false when a call of the scan failed.
bool scan(XaSide &side, int rmid, std::vector<XID> *out) {
  long flags = TMSTARTRSCAN;
  for (;;) {
    XID batch[kBatch];
    const int n = side.call("recover", rmid, "",
                            [&] { return side.xa().recover(batch, kBatch, rmid, flags); });
    if (n < 0 || n > kBatch) return false;
    out->insert(out->end(), batch, batch + n);
    if (n < kBatch) return true;
    flags = TMNOFLAGS;
  }
}

}  // namespace

int recover_main(int argc, char **argv) {
  Args args(argc, argv);
  const std::string dir = args.get("dir");
  const int journal =
      ::open((dir + "/" + kJournal).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0) return 2;
  std::set<std::string> decided;
  std::ifstream in(dir + "/" + kDecisions);
  for (std::string line; std::getline(in, line);) decided.insert(line);

  XaSide side("rec", journal);
  std::string error;
  if (!side.load(args.get("lib"), args.get("tm"), &error)) {
    std::fprintf(stderr, "torture recover: %s\n", error.c_str());
    return 2;
  }
  int status = 0;
  for (const ServerSpec &s : kServers) {
    if (!side.ensure_open(s.rmid, 15000)) {
      std::fprintf(stderr, "torture recover: rmid %d does not open\n", s.rmid);
      return 3;
    }
    std::vector<XID> doubt;
    if (!scan(side, s.rmid, &doubt)) {
      std::fprintf(stderr, "torture recover: the scan of rmid %d failed\n", s.rmid);
      status = 4;
      continue;
    }
    for (const XID &xid : doubt) {
      const std::string g = gtrid_text(xid);
      const bool commit = decided.count(g) != 0;
      const int rc = side.call(commit ? "commit" : "rollback", s.rmid, g, [&] {
        return commit ? side.xa().commit(xid, s.rmid) : side.xa().rollback(xid, s.rmid);
      });
      // XAER_NOTA: the branch was completed after the scan saw it, by a request of the dead
      // TM's that the server was still carrying out. The data tells whether that was right.
      if (rc != XA_OK && rc != XAER_NOTA) {
        std::fprintf(stderr, "torture recover: %s of %s answered %d\n",
                     commit ? "commit" : "rollback", g.c_str(), rc);
        status = 5;
      }
    }
    std::vector<XID> left;
    if (!scan(side, s.rmid, &left)) {
      status = 4;
    } else if (!left.empty()) {
      std::fprintf(stderr, "torture recover: %zu branches of rmid %d still in doubt\n", left.size(),
                   s.rmid);
      status = 5;
    }
  }
  side.close_all();
  return status;
}

}  // namespace torture
