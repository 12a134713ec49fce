/*
 * road.h: one branch's road through the switch table, with the application's work on the
 * published connection in the middle: start, work, end, prepare, commit.
 */
#ifndef ZORXA_TOOLS_XATM_ROAD_H
#define ZORXA_TOOLS_XATM_ROAD_H

#include <string>

#include "tools/xatm/driver.h"
#include "zorcli/zorcli.h"

namespace xatm {

struct RoadTarget {
  int rmid = 1;
  CS_CONTEXT *ctx = nullptr;  // the library's client context (Library::ctxinit)
  std::string lrm;            // where the application finds its connection
  std::string key;            // the lookup key under MTS, else empty
  std::string thread;         // the thread's key the connection is published under, or empty
};

// An XID of xatm's format ("XTM"), the gtrid cut to 64 bytes and the bqual to 64.
XID xatm_xid(const std::string &gtrid, const std::string &bqual);
// The XID of branch n of this process: gtrid "<prefix>-<pid>-<n>", bqual "b".
XID road_xid(const std::string &prefix, long n);

// Runs one branch: start, `work` on the published connection (none when empty), end, then
// prepare and commit, or a one-phase commit. A branch whose prepare answers XA_RDONLY is
// done there. False, with what went wrong in *error, at the first other result.
bool branch_road(Driver &xa, const RoadTarget &t, const XID &xid, const std::string &work,
                 bool one_phase, std::string *error);

}  // namespace xatm

#endif
