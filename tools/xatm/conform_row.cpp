/*
 * conform_row.cpp: one row of `xatm conform` in a TM process of its own: the state built
 * through the switch (and the administrator), the call, the checks of what the server holds,
 * and a clean-up that leaves nothing of the row behind.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "tools/xatm/app.h"
#include "tools/xatm/conform.h"
#include "tools/xatm/conform_table.h"
#include "tools/xatm/names.h"

namespace xatm::conform {

namespace {

// Any value but -1 would do here, since the XA standard reserves formatID -1 for the null XID.
constexpr long kFormat = 0x58434e46;  // "XCNF"
// Size of the array handed to xa_recover and the ceiling on the count passed with it, so a row
// that asks for more XIDs cannot make the library write past the end.
constexpr long kMaxCount = 64;

using Encode = char *(*)(const XID *, const char *, char *);

// Builds a well-formed XID from a tag. The tag has to fit in 64 bytes with its suffix: "-other" is
// what tells the second XID from the first, and a cut tag would make the two equal.
XID make_xid(const std::string &gtrid_tag) {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = kFormat;
  // 64 gtrid bytes and a 1-byte bqual: the shape that lets a gtrid_length of 65 reach a
  // prepared branch's name if the lengths are clamped instead of refused.
  std::string gtrid = gtrid_tag;
  // Pads a short tag with dots and cuts a long one, so the copy below can read exactly 64 bytes.
  gtrid.resize(MAXGTRIDSIZE, '.');
  x.gtrid_length = MAXGTRIDSIZE;
  x.bqual_length = 1;
  std::memcpy(x.data, gtrid.data(), MAXGTRIDSIZE);
  x.data[MAXGTRIDSIZE] = 'b';
  return x;
}

// Returns a copy of the row's XID with the damage the row asks for. The original stays intact,
// because the checks and the clean-up still need the real branch name.
XID variant(const XID &own, Xid kind) {
  XID x = own;
  switch (kind) {
    case Xid::kOwn:
    case Xid::kNoXids:
      break;
    case Xid::kGtrid65:
      // The row's 64 gtrid bytes and its bqual byte at offsets 64 and 65: with the length
      // clamped to 64, the bqual read from either place names the row's own branch.
      x.gtrid_length = MAXGTRIDSIZE + 1;
      // Offset 64 already holds 'b' from make_xid; this fills offset 65, where the bqual starts if
      // the length of 65 is believed.
      x.data[MAXGTRIDSIZE + 1] = 'b';
      break;
    case Xid::kGtridNeg:
      x.gtrid_length = -1;
      break;
    case Xid::kBqual65:
      x.bqual_length = MAXBQUALSIZE + 1;
      break;
    case Xid::kBqualNeg:
      x.bqual_length = -1;
      break;
    // A formatID of -1 is what makes an XID null under XA; the data bytes are left as they were.
    case Xid::kNull:
      x.formatID = -1;
      x.gtrid_length = 0;
      x.bqual_length = 0;
      break;
  }
  return x;
}

// The step list is a fixed array filled up with kNone, so the first kNone ends the search.
bool has_step(const StateDef &st, Step s) {
  for (Step t : st.steps) {
    if (t == Step::kNone) return false;
    if (t == s) return true;
  }
  return false;
}

// Turns the state a row expects after the call into what the server should hold. Closing the rmid
// leaves branches alone, so a prepared branch is still expected as prepared after a close.
Form post_form(Post post, const StateDef &st) {
  switch (post) {
    case Post::kXopen:
    case Post::kSame:
    case Post::kRmClosed:
      return st.form;
    case Post::kGone:
    case Post::kRmOpen:
      return Form::kNothing;
    case Post::kCommitted:
      return Form::kApplied;
    // Forgetting removes the branch but not its outcome: a heuristic commit leaves the row's data
    // applied, a heuristic rollback leaves none. After hazard or mixed the data could be either,
    // so just the branch's absence is required.
    case Post::kForgotten:
      return st.form == Form::kHeurCommit     ? Form::kApplied
             : st.form == Form::kHeurRollback ? Form::kNothing
                                              : Form::kNoBranch;
    case Post::kActive:
      return Form::kActive;
    case Post::kIdle:
      return Form::kIdle;
    case Post::kPrepared:
      return Form::kPrepared;
    case Post::kDoomed:
      return Form::kRollbackOnly;
  }
  return st.form;
}

// The forms a recovery scan has to list: prepared branches, and heuristically completed ones not
// yet forgotten.
bool in_doubt(Form f) {
  return f == Form::kPrepared || f == Form::kHeurCommit || f == Form::kHeurRollback ||
         f == Form::kHeurUnknown;
}

// Runs one row and reports on stdout in lines that start with "got", "fault" or "skip". The
// options and the row are held by reference and must outlive the object. The server checks use the
// administrator's connection, apart from the one under test.
class RowProcess {
 public:
  // An empty switch name means this project's own library is tested. The key is made before the
  // XIDs because both are derived from it.
  RowProcess(const Options &o, const Row &row)
      : o_(o),
        row_(row),
        st_(state_def(row.state)),
        ours_(o.conform.switch_name.empty()),
        key_(row_tag(o.conform.run, o.conform.row)) {
    own_ = make_xid(key_);
    other_ = make_xid(key_ + "-other");
  }

  // Returns kExitOk even after a fault or a skip; the verdict is in the printed lines. Only a
  // library that cannot be loaded changes the exit code.
  int run() {
    if (!load()) return kExitNoLibrary;
    if (!ours_ && st_.admin) return skip("the state needs this project's server"), kExitOk;
    if (ours_ && !admin_login()) return kExitOk;
    // A part that is neither "setup" nor "call" runs the whole row in this process.
    const Part part = o_.conform.part == "setup"  ? Part::kSetup
                      : o_.conform.part == "call" ? Part::kCall
                                                  : Part::kAll;
    // The call part relies on a setup process that has already built the state. A build that fails
    // halfway may leave a branch behind, hence the clean-up.
    if (part != Part::kCall && !build()) return cleanup(), kExitOk;
    if (part == Part::kSetup) {
      // The TM process dies with its branch prepared: no close, no clean-up.
      std::fflush(stdout);
      // _exit runs no destructors or exit handlers and does not flush stdio, which is why stdout
      // is flushed just before.
      _exit(kExitOk);
    }
    // An rmid opened by the setup process means nothing here, so this process opens its own before
    // the call.
    if (part == Part::kCall && !step_ok("xa_open", xa_.open(kRmid, o_.open), XA_OK)) {
      return cleanup(), kExitOk;
    }
    // The checks come between the call and the clean-up, since the clean-up rolls back or forgets
    // the very branch they look for.
    const int got = call();
    std::printf("got %d\n", got);
    if (ours_) check_server(got);
    check_recovery_list(got);
    cleanup();
    return kExitOk;
  }

 private:
  // Finds the switch table and, for this project's library, two helper functions. A library that
  // does not load and one without the symbol end in the same message.
  bool load() {
    const std::string path = o_.lib.empty() ? default_library_path() : o_.lib;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string symbol = ours_ ? switch_symbol(o_.tm) : o_.conform.switch_name;
    auto *sw = h != nullptr ? static_cast<xa_switch_t *>(dlsym(h, symbol.c_str())) : nullptr;
    if (sw == nullptr) {
      std::fprintf(stderr, "xatm: %s has no switch table %s\n", path.c_str(), symbol.c_str());
      return false;
    }
    lib_.handle = h;
    lib_.sw = sw;
    // work() needs the context function and branch_name() the encoder; another vendor's library is
    // not asked for either.
    if (ours_) {
      lib_.ctxinit =
          reinterpret_cast<int (*)(const char *, cs_context **)>(dlsym(h, "xal_cs_ctxinit"));
      encode_ = reinterpret_cast<Encode>(dlsym(h, "xa__dtm_encode_xid"));
      if (lib_.ctxinit == nullptr || encode_ == nullptr) {
        std::fprintf(stderr, "xatm: %s is not this project's library\n", path.c_str());
        return false;
      }
    }
    // The drivers were constructed on an empty Library, so they are replaced once lib_ is filled
    // in. The second gets no output stream and serves the clean-up.
    xa_ = Driver(lib_, stdout);
    quiet_ = Driver(lib_, nullptr);
    return true;
  }

  // Reads the user and password as two words separated by white space. The connection is tried
  // only after the context is initialised, and op_ is set inside the condition.
  bool admin_login() {
    std::ifstream in(o_.conform.work + "/" + kAdminFile);
    std::string user, password, error;
    in >> user >> password;
    if (!admin_.init(o_.conform.work + "/" + kInterfaces, &error) ||
        (op_ = admin_.connect(kServer, user, password, &error)) == nullptr) {
      fault("no administrator's connection to " + std::string(kServer) + ": " + error);
      return false;
    }
    return true;
  }

  void fault(const std::string &text) { std::printf("fault %s\n", text.c_str()); }
  void skip(const std::string &text) { std::printf("skip %s\n", text.c_str()); }

  // A step that builds the state answered `rc`; wanted is XA_OK unless said.
  bool step_ok(const char *what, int rc, int wanted, bool rb_too = false) {
    // With rb_too, a code from XA_RBBASE to XA_RBEND passes as well: ending a branch with TMFAIL
    // may answer that it is marked for rollback.
    if (rc == wanted || (rb_too && rc >= XA_RBBASE && rc <= XA_RBEND)) return true;
    const std::string text = std::string("setup: ") + what + " answered " + xa_code_text(rc);
    // A state that cannot be built counts against this project's library, but merely skips the row
    // for another one.
    ours_ ? fault(text) : skip(text);
    return false;
  }

  // Gives the name by which the server lists the row's branch. It needs encode_, which load() sets
  // only for this project's library. The result is copied into a string before the local buffer
  // goes away.
  std::string branch_name() {
    char name[256];
    const std::string lrm = open_flag_value(o_.open, 'N');
    return encode_(&own_, lrm.c_str(), name);
  }

  bool admin(const std::string &command) {
    const CommandResult r = run_command(op_, command);
    if (!r.ok) fault("setup: \"" + command + "\" failed: " + r.error);
    return r.ok;
  }

  // Does the application's part of the transaction: it inserts the row's key over the connection
  // the library published for the LRM, so the insert belongs to the branch started just before.
  bool work() {
    if (!ours_) return true;  // another resource manager's data is not ours to reach
    // The context is fetched on first use and kept for later calls.
    if (lib_ctx_ == nullptr && lib_.ctxinit(o_.open.c_str(), &lib_ctx_) != CS_SUCCEED) {
      fault("setup: the library gave no client context");
      return false;
    }
    const std::string lrm = open_flag_value(o_.open, 'N');
    const std::string lookup = o_.tm == TmKind::kMts ? open_flag_value(o_.open, 'K') : "";
    CS_CONNECTION *conn = published_connection(lib_ctx_, lrm, lookup);
    if (conn == nullptr) {
      fault("setup: no connection is published for LRM " + lrm);
      return false;
    }
    const CommandResult r = run_command(conn, "insert '" + key_ + "' v");
    if (!r.ok) fault("setup: the application's insert failed: " + r.error);
    return r.ok;
  }

  // Plays the state's steps in order and stops at the first that fails, having reported it. Later
  // steps depend on earlier ones, such as xa_prepare on a successful xa_end.
  bool build() {
    for (Step s : st_.steps) {
      bool ok = true;
      switch (s) {
        case Step::kNone:
          return true;
        case Step::kOpen:
          ok = step_ok("xa_open", xa_.open(kRmid, o_.open), XA_OK);
          break;
        case Step::kClose:
          ok = step_ok("xa_close", xa_.close(kRmid), XA_OK);
          break;
        case Step::kStart:
          ok = step_ok("xa_start", xa_.start(own_, kRmid), XA_OK);
          break;
        // Starts the second XID, so the row's own XID stays unknown to the server while the thread
        // is busy.
        case Step::kStartOther:
          ok = step_ok("xa_start", xa_.start(other_, kRmid), XA_OK);
          break;
        case Step::kWork:
          ok = work();
          break;
        case Step::kEnd:
          ok = step_ok("xa_end", xa_.end(own_, kRmid, TMSUCCESS), XA_OK);
          break;
        case Step::kSuspend:
          ok = step_ok("xa_end", xa_.end(own_, kRmid, TMSUSPEND), XA_OK);
          break;
        case Step::kMigrate:
          ok = step_ok("xa_end", xa_.end(own_, kRmid, TMSUSPEND | TMMIGRATE), XA_OK);
          break;
        case Step::kFail:
          ok = step_ok("xa_end", xa_.end(own_, kRmid, TMFAIL), XA_OK, true);
          break;
        case Step::kPrepare:
          ok = step_ok("xa_prepare", xa_.prepare(own_, kRmid), XA_OK);
          break;
        case Step::kHeurCommit:
        case Step::kHeurRollback:
        case Step::kHeurHazard:
        case Step::kHeurMixed: {
          static constexpr const char *kHow[] = {"commit", "rollback", "hazard", "mixed"};
          // The four heuristic steps must be consecutive in the enum and in the order of kHow:
          // kHeurHazard lies 2 after kHeurCommit and so picks "hazard".
          const int i = static_cast<int>(s) - static_cast<int>(Step::kHeurCommit);
          ok = admin("admin heuristic " + std::string(kHow[i]) + " '" + branch_name() + "'");
          break;
        }
        case Step::kAbort:
          ok = admin("admin abort '" + branch_name() + "'");
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // Makes the one call under test, with the row's flags and its possibly malformed XID, and
  // returns the raw code or, for a scan, the count.
  int call() {
    const long flags = row_.flags;
    const XID x = variant(own_, row_.xid);
    switch (row_.verb) {
      case Verb::kOpen:
        return xa_.open(kRmid, o_.open, flags);
      case Verb::kClose:
        return xa_.close(kRmid, flags);
      case Verb::kStart:
        return xa_.start(x, kRmid, flags);
      case Verb::kEnd:
        return xa_.end(x, kRmid, flags);
      case Verb::kPrepare:
        return xa_.prepare(x, kRmid, flags);
      case Verb::kCommit:
        return xa_.commit(x, kRmid, flags);
      case Verb::kRollback:
        return xa_.rollback(x, kRmid, flags);
      case Verb::kForget:
        return xa_.forget(x, kRmid, flags);
      case Verb::kRecover: {
        listed_.assign(kMaxCount, XID{});
        // Only the upper end is limited: a count of 0 or -1 goes through unchanged, because rows
        // test how those are answered.
        const long count = row_.count < kMaxCount ? row_.count : kMaxCount;
        XID *xids = row_.xid == Xid::kNoXids ? nullptr : listed_.data();
        const int n = xa_.recover(xids, count, kRmid, flags);
        // Keeps just the XIDs the scan returned; an error code, being negative, empties the list.
        listed_.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
      }
      case Verb::kComplete: {
        int handle = 0, retval = 0;
        // Called straight through the switch table, so the trace line is printed here.
        const int rc = lib_.sw->xa_complete_entry(&handle, &retval, kRmid, flags);
        std::printf("  xa_complete(rmid %d, %s) -> %s\n", kRmid, xa_flags_text(flags).c_str(),
                    xa_code_text(rc).c_str());
        return rc;
      }
    }
    return XAER_PROTO;
  }

  // The branch as the server lists it ("" for none), and the row's key: "applied", "absent",
  // or "held" while a branch keeps it locked.
  void server_view(std::string *branch, std::string *data) {
    // The view is that of the administrator's connection, outside the branch, so uncommitted work
    // shows up as a lock rather than as a row.
    const std::string name = branch_name();
    const CommandResult list = run_command(op_, "admin list branches");
    branch->clear();
    for (const auto &[n, state] : list.rows)
      if (n == name) *branch = state;
    const CommandResult read = run_command(op_, "select '" + key_ + "'");
    *data = !read.ok ? "held" : read.rows.empty() ? "absent" : "applied";
  }

  void check_server(int got) {
    (void)got;
    // The library's own expected state wins where the row gives one. For a rollback in S1,
    // ours_post is kGone, so no branch and no data are wanted.
    const Post post = row_.ours_post != Post::kXopen ? row_.ours_post : row_.xopen_post;
    const Form want = post_form(post, st_);
    std::string branch, data;
    server_view(&branch, &data);
    // The work is there to be held while the branch lives, when the state did any.
    const std::string live = has_step(st_, Step::kWork) ? "held" : "absent";
    bool ok = true;
    switch (want) {
      case Form::kNothing:
        ok = branch.empty() && data == "absent";
        break;
      case Form::kApplied:
        ok = branch.empty() && data == "applied";
        break;
      case Form::kNoBranch:
        ok = branch.empty();
        break;
      case Form::kActive:
        ok = branch == "attached" && data == live;
        break;
      // A successful end and both kinds of suspend count as idle, so three server states are
      // accepted.
      case Form::kIdle:
        ok = (branch == "detached" || branch == "suspended" ||
              branch == "suspended for migration") &&
             data == live;
        break;
      case Form::kPrepared:
        ok = branch == "prepared" && data == "held";
        break;
      // The server may already have dropped the branch, may be rolling it back or may still keep
      // it; what matters is that its work was not applied.
      case Form::kRollbackOnly:
        ok = (branch.empty() || branch == "detached" || branch == "aborting") && data != "applied";
        break;
      case Form::kHeurCommit:
        ok = branch == "heuristic commit" && data == "applied";
        break;
      case Form::kHeurRollback:
        ok = branch == "heuristic rollback" && data == "absent";
        break;
      // A prefix test that takes hazard and mixed alike. The data is not judged, since neither
      // outcome says what became of it.
      case Form::kHeurUnknown:
        ok = branch.rfind("heuristic", 0) == 0;
        break;
    }
    if (!ok) {
      fault(std::string("the server holds ") + (branch.empty() ? "no branch" : branch) +
            " with the data " + data + "; wanted " + form_name(want) + " (" + post_name(post) +
            ")");
    }
  }

  // Checks a successful scan against the state before the call, which a scan does not change. A
  // prepared branch in S3 must be listed, an idle one in S2 must not.
  void check_recovery_list(int got) {
    if (row_.verb != Verb::kRecover || got < 0) return;
    bool listed = false;
    for (const XID &x : listed_) listed = listed || xid_equal(x, own_);
    const bool want = in_doubt(st_.form);
    if (listed != want) {
      fault(want ? "the recovery scan does not list the branch in doubt"
                 : "the recovery scan lists a branch that is not in doubt");
    }
  }

  // Leaves nothing of the row on the resource manager. The call may have closed the rmid, a
  // branch may be left in any state, and any of these calls may close the rmid again: each
  // goes to an open one.
  void cleanup() {
    // The call's own XID too: a malformed one that the library takes may name a branch.
    for (const XID &x : {own_, other_, variant(own_, row_.xid)}) {
      // Ending comes first because a branch still associated may refuse a rollback; forgetting
      // comes last, for a branch with a heuristic outcome. The answers are ignored, since most of
      // these calls find nothing to do.
      quiet_.open(kRmid, o_.open);
      quiet_.end(x, kRmid, TMFAIL);
      quiet_.open(kRmid, o_.open);
      quiet_.rollback(x, kRmid);
      quiet_.open(kRmid, o_.open);
      quiet_.forget(x, kRmid);
    }
    quiet_.close(kRmid);
  }

  const Options &o_;
  const Row &row_;
  const StateDef &st_;
  const bool ours_;
  const std::string key_;
  XID own_, other_;
  Library lib_;
  // Placeholders until load() has found the switch table.
  Driver xa_{Library{}, nullptr};
  Driver quiet_{Library{}, nullptr};
  Encode encode_ = nullptr;
  // Stays null until work() first needs it.
  CS_CONTEXT *lib_ctx_ = nullptr;
  AdminContext admin_;
  // Null when another vendor's library is tested, so code that uses it must run for this project's
  // library only.
  CS_CONNECTION *op_ = nullptr;
  // Filled by an xa_recover call and read by check_recovery_list().
  std::vector<XID> listed_;
};

}  // namespace

// Names a row's XID and its data key. The setup and call processes of a row share no memory: each
// derives the same tag from the same run and row, and so finds the same branch. Run "7", row 12
// gives "xatm-conform-7-12".
std::string row_tag(const std::string &run, int row) {
  return "xatm-conform-" + run + "-" + std::to_string(row);
}

// Rows are numbered from 1. The test for less than 1 comes first, so a negative number is not cast
// to a huge size_t.
int run_row(const Options &o) {
  size_t n = 0;
  const Row *all = rows(&n);
  if (o.conform.row < 1 || static_cast<size_t>(o.conform.row) > n) {
    std::fprintf(stderr, "xatm: there is no row %d\n", o.conform.row);
    return kExitUsage;
  }
  RowProcess p(o, all[o.conform.row - 1]);
  return p.run();
}

}  // namespace xatm::conform
