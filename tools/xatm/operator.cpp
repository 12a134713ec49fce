/*
 * operator.cpp: the operator's commands on one resource manager: `check` and `recover`.
 */
#include <cstdio>
#include <vector>

#include "tools/xatm/commands.h"
#include "tools/xatm/names.h"

namespace xatm {

namespace {

// XIDs asked for in one xa_recover call. A return below this number is taken as the end of the
// scan.
constexpr long kScanBatch = 16;
// A scan that never ends is the resource manager's fault; stop listing well before memory
// runs out.
constexpr size_t kScanLimit = 100000;

// Explains the xa_open result for print_open_failure; codes without a case of their own share the
// general text.
const char *open_hint(int rc) {
  switch (rc) {
    case XAER_INVAL:
      return "the open string or the configuration was refused";
    case XAER_RMERR:
      return "the resource manager could not be opened (unknown LRM, server not reachable or "
             "login refused)";
    case XAER_PROTO:
      return "the call was out of order for the resource manager";
    default:
      return "the resource manager could not be opened";
  }
}

// The open string goes through mask_open_string first because stderr may end up in logs or on a
// shared screen.
void print_open_failure(const Options &o, int rc) {
  std::fprintf(stderr,
               "xatm: xa_open of rmid %d with \"%s\" failed with %s: %s; the library's log (%s) "
               "says why\n",
               o.rmid, mask_open_string(o.open).c_str(), xa_code_text(rc).c_str(), open_hint(rc),
               library_log_place(o.open).c_str());
}

// Lists every in-doubt XID of rmid with one scan. False when the scan fails.
bool scan(Driver &xa, int rmid, std::vector<XID> *out) {
  // Only the first call starts the scan; later ones pass TMNOFLAGS to continue from its cursor.
  // With 40 branches the calls return 16, 16 and 8. With exactly 32 a third call returning 0 is
  // needed to see the end.
  long flags = TMSTARTRSCAN;
  for (;;) {
    XID batch[kScanBatch];
    const int n = xa.recover(batch, kScanBatch, rmid, flags);
    if (n < 0) {
      std::fprintf(stderr, "xatm: xa_recover of rmid %d failed with %s\n", rmid,
                   xa_code_text(n).c_str());
      return false;
    }
    out->insert(out->end(), batch, batch + n);
    if (n < kScanBatch) return true;
    // Reached after 6250 full batches. The extra call is there to end the scan at the resource
    // manager, and its result is not used. The return is still true, so the caller works with the
    // branches listed so far.
    if (out->size() >= kScanLimit) {
      xa.recover(batch, kScanBatch, rmid, TMENDRSCAN);
      std::fprintf(stderr, "xatm: more than %zu branches in doubt; listing stopped\n", kScanLimit);
      return true;
    }
    flags = TMNOFLAGS;
  }
}

// Relies on the four heuristic codes being consecutive in XA: MIX 5, RB 6, COM 7, HAZ 8.
bool is_heuristic(int rc) {
  return rc >= XA_HEURMIX && rc <= XA_HEURHAZ;
}

// Commits or rolls back one branch; a heuristic outcome is forgotten afterwards. True when
// the branch ended as decided.
bool resolve(Driver &xa, const XID &x, int rmid, Resolve how) {
  // The commit goes out without TMONEPHASE, since a branch found by recovery is already prepared.
  const int rc = how == Resolve::kCommit ? xa.commit(x, rmid) : xa.rollback(x, rmid);
  if (rc == XA_OK) return true;
  if (!is_heuristic(rc)) {
    std::fprintf(stderr, "xatm: %s of %s failed with %s\n",
                 how == Resolve::kCommit ? "commit" : "rollback", xid_text(x).c_str(),
                 xa_code_text(rc).c_str());
    return false;
  }
  // The one heuristic result that matches the decision. Mixed and hazard outcomes agree with
  // neither commit nor rollback.
  const int agreed = how == Resolve::kCommit ? XA_HEURCOM : XA_HEURRB;
  if (rc != agreed) {
    std::fprintf(stderr, "xatm: %s was completed heuristically against the decision: %s\n",
                 xid_text(x).c_str(), xa_code_text(rc).c_str());
  }
  // Forgetting also happens when the outcome went against the decision, because a resource manager
  // remembers a heuristically completed branch until told to forget it. A commit answered with
  // XA_HEURRB is thus reported, forgotten and still counted as not done.
  const int f = xa.forget(x, rmid);
  if (f != XA_OK) {
    std::fprintf(stderr, "xatm: forget of %s failed with %s\n", xid_text(x).c_str(),
                 xa_code_text(f).c_str());
    return false;
  }
  return rc == agreed;
}

}  // namespace

// Opens, probes with one xa_recover and closes, deciding no branch. The Driver prints each call on
// stdout, while failure explanations go to stderr.
int run_check(const Options &o) {
  Library lib;
  std::string path;
  if (!load_for(o, &lib, &path)) return kExitNoLibrary;
  std::printf("check: rmid %d through %s of %s\n", o.rmid, switch_symbol(o.tm), path.c_str());
  Driver xa(lib, stdout);
  const int rc = xa.open(o.rmid, o.open);
  if (rc != XA_OK) {
    print_open_failure(o, rc);
    return kExitFailed;
  }
  XID xids[kScanBatch];
  // Both flags together start and end the scan in this one call, so no scan is left open when the
  // rmid is closed.
  const int n = xa.recover(xids, kScanBatch, o.rmid, TMSTARTRSCAN | TMENDRSCAN);
  // A failed scan with XAER_RMFAIL has closed the rmid already; closing again is harmless.
  const int closed = xa.close(o.rmid);
  // Tested only after the close, so a failed probe does not leave the rmid open.
  if (n < 0) {
    std::fprintf(stderr, "xatm: the status probe (xa_recover) of rmid %d failed with %s\n", o.rmid,
                 xa_code_text(n).c_str());
    return kExitFailed;
  }
  if (closed != XA_OK) {
    std::fprintf(stderr, "xatm: xa_close of rmid %d failed with %s\n", o.rmid,
                 xa_code_text(closed).c_str());
    return kExitFailed;
  }
  // A full batch of 16 may hide more branches, hence "at least 16"; any smaller count is exact.
  std::printf("check: rmid %d answers; %s%d branch%s in doubt\n", o.rmid,
              n == kScanBatch ? "at least " : "", n, n == 1 ? "" : "es");
  return kExitOk;
}

// Lists the branches and, if asked, settles the chosen ones. Once the scan has worked, later
// failures only clear ok, so the remaining branches and the close still get their turn.
int run_recover(const Options &o) {
  Library lib;
  std::string path;
  if (!load_for(o, &lib, &path)) return kExitNoLibrary;
  std::printf("recover: rmid %d through %s of %s\n", o.rmid, switch_symbol(o.tm), path.c_str());
  Driver xa(lib, stdout);
  const int rc = xa.open(o.rmid, o.open);
  if (rc != XA_OK) {
    print_open_failure(o, rc);
    return kExitFailed;
  }
  std::vector<XID> xids;
  if (!scan(xa, o.rmid, &xids)) {
    xa.close(o.rmid);
    return kExitFailed;
  }
  std::printf("in doubt on rmid %d: %zu branch%s\n", o.rmid, xids.size(),
              xids.size() == 1 ? "" : "es");
  // The whole list is printed before any branch is settled, in the form that --commit and
  // --rollback accept.
  for (const XID &x : xids) {
    const std::string readable = xid_readable(x);
    std::printf("  %s%s%s\n", xid_text(x).c_str(), readable.empty() ? "" : "  ", readable.c_str());
  }

  bool ok = true;
  if (o.resolve != Resolve::kNone) {
    std::vector<XID> chosen;
    if (o.target == "all") {
      chosen = xids;
    } else {
      // The dereference depends on parse_options, which refuses any target that is neither "all"
      // nor a valid XID.
      const XID wanted = *parse_xid(o.target);
      for (const XID &x : xids)
        if (xid_equal(x, wanted)) chosen.push_back(x);
      if (chosen.empty()) {
        std::fprintf(stderr, "xatm: %s is not in doubt on rmid %d\n", o.target.c_str(), o.rmid);
        ok = false;
      }
    }
    size_t done = 0;
    // One failed branch does not stop the rest; it shows in the "done of chosen" count and in the
    // exit code.
    for (const XID &x : chosen) {
      if (resolve(xa, x, o.rmid, o.resolve)) {
        ++done;
      } else {
        ok = false;
      }
    }
    std::printf("%s: %zu of %zu branch%s\n",
                o.resolve == Resolve::kCommit ? "committed" : "rolled back", done, chosen.size(),
                chosen.size() == 1 ? "" : "es");
  }
  // A failed close fails the command even when every chosen branch was settled.
  const int closed = xa.close(o.rmid);
  if (closed != XA_OK) {
    std::fprintf(stderr, "xatm: xa_close of rmid %d failed with %s\n", o.rmid,
                 xa_code_text(closed).c_str());
    ok = false;
  }
  return ok ? kExitOk : kExitFailed;
}

}  // namespace xatm
