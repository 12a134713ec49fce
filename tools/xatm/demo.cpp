/*
 * demo.cpp: `xatm demo`, global transactions across two embedded servers.
 *
 * NOTES
 * xatm plays both parts of an XA process: the TM, calling the library through its switch
 * table, and the application, which finds the connection of its branch in the object store
 * and moves money between alice on the first server and bob on the second. Every XA result
 * is checked against what a sound resource manager answers; the first surprise ends the run
 * (after closing what is open) with kExitFailed.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "tools/xatm/app.h"
#include "tools/xatm/commands.h"
#include "tools/xatm/names.h"
#include "tools/xatm/road.h"
#include "tools/xatm/workdir.h"

namespace xatm {

namespace {

// Plays four scripted transactions against two resource managers and compares what the servers end
// up holding with balances it tracks itself. run_demo loads the library, makes the work directory
// and hands both to a Demo, whose run() creates users and starting rows, opens the resource
// managers, plays the transactions in order, scans for in-doubt branches, closes and reads the
// data back. A step returns false at its first surprise, and the && chain in run() then skips the
// later ones. The steps share expected_, which a transaction changes only after its commits have
// answered XA_OK.
constexpr int kStartBalance = 100;
// Under MTS the open strings carry this -K, and the application looks its connections up by it.
constexpr const char *kLookupKey = "demo";

struct Account {
  const char *key;
  size_t rm;  // index into DemoDir::rms
};

// The transactions spell out these names and indexes themselves, as in app(0, "update alice ..."),
// so a change here has to be made there too.
constexpr Account kAlice = {"alice", 0};
constexpr Account kBob = {"bob", 1};

// Both branches of a transaction share the first text and differ in the second: with pid 4711,
// transaction 1 at rmid 7 gets "xatm-demo-4711-1" and "rm7". The pid keeps processes running at
// the same time from using each other's XIDs.
XID demo_xid(int txn, int rmid) {
  return xatm_xid("xatm-demo-" + std::to_string(getpid()) + "-" + std::to_string(txn),
                  "rm" + std::to_string(rmid));
}

// Serves a single run(): the transaction numbers are fixed, and opened_, admin_conns_ and
// expected_ are taken to start empty.
class Demo {
 public:
  Demo(const Options &o, const Library &lib, DemoDir dir)
      : o_(o), xa_(lib, stdout), d_(std::move(dir)), key_(o.tm == TmKind::kMts ? kLookupKey : "") {}

  int run();

 private:
  bool expect(int rc, int wanted);
  bool setup_servers();
  bool open_all();
  void close_all();
  // The application's command on the published connection of rm's branch.
  bool app(size_t rm, const std::string &text, CommandResult *out = nullptr);
  bool transfer_commit();
  bool transfer_rollback();
  bool deposit_one_phase();
  bool read_only();
  bool no_branch_in_doubt();
  bool show_final_data();
  const DemoRm &rm(size_t i) const { return d_.rms[i]; }

  // Held by reference, so the Options must outlive the Demo; the DemoDir is moved in and belongs
  // to it.
  const Options &o_;
  Driver xa_;
  DemoDir d_;
  // Empty except under MTS. It must equal the key run_demo gives make_demo_dir, or app() looks for
  // connections under another key than the open strings carry.
  std::string key_;
  AdminContext admin_;
  // Keyed by index into d_.rms. These connections work outside the global transactions, so they
  // still serve show_final_data after close_all.
  std::map<size_t, CS_CONNECTION *> admin_conns_;
  // Null until open_all has succeeded; app() depends on it.
  CS_CONTEXT *lib_ctx_ = nullptr;
  // The rmids whose xa_open answered XA_OK, so that close_all closes just those.
  std::vector<int> opened_;
  std::map<std::string, long> expected_;
};

// Also takes the count from xa_recover: with 0 wanted, a positive count fails just as a negative
// error code does.
bool Demo::expect(int rc, int wanted) {
  if (rc == wanted) return true;
  std::fprintf(stderr, "xatm: unexpected %s, %s was expected\n", xa_code_text(rc).c_str(),
               xa_code_name(wanted));
  return false;
}

bool Demo::setup_servers() {
  std::string error;
  if (!admin_.init(d_.interfaces, &error)) {
    std::fprintf(stderr, "xatm: %s\n", error.c_str());
    return false;
  }
  for (size_t i = 0; i < d_.rms.size(); ++i) {
    CS_CONNECTION *c = nullptr;
    // connect runs only once add_user has succeeded, so the one message below reports whichever of
    // the two failed.
    if (!admin_.add_user(rm(i).server, d_.user, d_.password, true, &error) ||
        (c = admin_.connect(rm(i).server, d_.user, d_.password, &error)) == nullptr) {
      std::fprintf(stderr, "xatm: %s\n", error.c_str());
      return false;
    }
    admin_conns_[i] = c;
  }
  std::printf("initial data:\n");
  // Comes after the loop that fills admin_conns_, since operator[] on a missing index would
  // quietly yield a null connection.
  for (const Account &a : {kAlice, kBob}) {
    const std::string text = "insert " + std::string(a.key) + " " + std::to_string(kStartBalance);
    const CommandResult r = run_command(admin_conns_[a.rm], text);
    if (!r.ok) {
      std::fprintf(stderr, "xatm: %s on %s: %s\n", text.c_str(), rm(a.rm).server.c_str(),
                   r.error.c_str());
      return false;
    }
    expected_[a.key] = kStartBalance;
    std::printf("  %s: %s = %d\n", rm(a.rm).server.c_str(), a.key, kStartBalance);
  }
  return true;
}

bool Demo::open_all() {
  std::printf("\nopen the resource managers\n");
  for (const DemoRm &r : d_.rms) {
    if (!expect(xa_.open(r.rmid, r.open), XA_OK)) return false;
    // Recorded at once, so that if the next open fails, close_all still closes this one.
    opened_.push_back(r.rmid);
  }
  // The application shares the library's client context, as its code under a TM would.
  if (xa_.library().ctxinit(d_.rms[0].open.c_str(), &lib_ctx_) != CS_SUCCEED) {
    std::fprintf(stderr, "xatm: the library gave no client context\n");
    return false;
  }
  return true;
}

// The codes of xa_close are not checked and do not change the demo's result. Clearing the list
// makes a second call do nothing.
void Demo::close_all() {
  if (opened_.empty()) return;
  std::printf("\nclose the resource managers\n");
  for (int rmid : opened_) xa_.close(rmid);
  opened_.clear();
}

// Looks the connection up anew for each command. Callers place it between xa_start and xa_end, so
// that the work belongs to the branch.
bool Demo::app(size_t i, const std::string &text, CommandResult *out) {
  CS_CONNECTION *conn = published_connection(lib_ctx_, rm(i).lrm, key_);
  if (conn == nullptr) {
    std::fprintf(stderr, "xatm: no connection is published for LRM %s\n", rm(i).lrm.c_str());
    return false;
  }
  CommandResult r = run_command(conn, text);
  if (!r.ok) {
    std::printf("  app on %s: %s -> failed\n", rm(i).server.c_str(), text.c_str());
    std::fprintf(stderr, "xatm: %s\n", r.error.c_str());
    return false;
  }
  std::string shown;
  for (const auto &[k, v] : r.rows) shown += (shown.empty() ? "" : ", ") + k + " = " + v;
  // A command that returns no rows shows its count instead: "1 row", "0 rows".
  if (shown.empty()) shown = std::to_string(r.row_count) + " row" + (r.row_count == 1 ? "" : "s");
  std::printf("  app on %s: %s -> %s\n", rm(i).server.c_str(), text.c_str(), shown.c_str());
  // Moved out last, because the printed line above still needs the rows and the count.
  if (out != nullptr) *out = std::move(r);
  return true;
}

// Takes the balances from 100 and 100 to alice 70 and bob 130.
bool Demo::transfer_commit() {
  const int amount = 30;
  std::printf("\ntransaction 1: move %d from alice (%s) to bob (%s), two-phase commit\n", amount,
              rm(0).server.c_str(), rm(1).server.c_str());
  const XID a = demo_xid(1, rm(0).rmid), b = demo_xid(1, rm(1).rmid);
  // The || chain runs strictly left to right. Both branches must have prepared before either is
  // committed: until then both can still be rolled back together, afterwards one could be
  // committed while the other refuses.
  if (!expect(xa_.start(a, rm(0).rmid), XA_OK) || !expect(xa_.start(b, rm(1).rmid), XA_OK) ||
      !app(0, "update alice add -" + std::to_string(amount)) ||
      !app(1, "update bob add " + std::to_string(amount)) ||
      !expect(xa_.end(a, rm(0).rmid), XA_OK) || !expect(xa_.end(b, rm(1).rmid), XA_OK) ||
      !expect(xa_.prepare(a, rm(0).rmid), XA_OK) || !expect(xa_.prepare(b, rm(1).rmid), XA_OK)) {
    return false;
  }
  if (o_.crash_after_prepare) {
    std::printf("stopping after prepare, as asked: both branches stay in doubt in %s\n",
                d_.dir.c_str());
    // _Exit does not flush stdio buffers, so without this the trace could be lost when stdout is a
    // pipe or a file.
    std::fflush(stdout);
    // Ends the process without running destructors or returning to run(), so close_all is never
    // reached and no commit or rollback follows the prepares.
    std::_Exit(kExitAfterPrepare);
  }
  if (!expect(xa_.commit(a, rm(0).rmid), XA_OK) || !expect(xa_.commit(b, rm(1).rmid), XA_OK)) {
    return false;
  }
  expected_["alice"] -= amount;
  expected_["bob"] += amount;
  return true;
}

// Rolls back straight after xa_end, with no prepare. expected_ stays at 70 and 130; if the work
// survived, the final data would be off by 50 on each side.
bool Demo::transfer_rollback() {
  const int amount = 50;
  std::printf("\ntransaction 2: move %d from alice to bob, rolled back\n", amount);
  const XID a = demo_xid(2, rm(0).rmid), b = demo_xid(2, rm(1).rmid);
  return expect(xa_.start(a, rm(0).rmid), XA_OK) && expect(xa_.start(b, rm(1).rmid), XA_OK) &&
         app(0, "update alice add -" + std::to_string(amount)) &&
         app(1, "update bob add " + std::to_string(amount)) &&
         expect(xa_.end(a, rm(0).rmid), XA_OK) && expect(xa_.end(b, rm(1).rmid), XA_OK) &&
         expect(xa_.rollback(a, rm(0).rmid), XA_OK) && expect(xa_.rollback(b, rm(1).rmid), XA_OK);
}

// With a single branch there is nothing to coordinate, so TMONEPHASE commits it without a prepare.
// Alice goes from 70 to 75.
bool Demo::deposit_one_phase() {
  const int amount = 5;
  std::printf("\ntransaction 3: deposit %d to alice, one-phase commit on %s alone\n", amount,
              rm(0).server.c_str());
  const XID a = demo_xid(3, rm(0).rmid);
  if (!expect(xa_.start(a, rm(0).rmid), XA_OK) ||
      !app(0, "update alice add " + std::to_string(amount)) ||
      !expect(xa_.end(a, rm(0).rmid), XA_OK) ||
      !expect(xa_.commit(a, rm(0).rmid, TMONEPHASE), XA_OK)) {
    return false;
  }
  expected_["alice"] += amount;
  return true;
}

// XA_RDONLY from prepare means the resource manager has already finished with the branch, so
// neither a commit nor a rollback may follow.
bool Demo::read_only() {
  std::printf("\ntransaction 4: read both balances; read-only branches need no commit\n");
  const XID a = demo_xid(4, rm(0).rmid), b = demo_xid(4, rm(1).rmid);
  CommandResult ra, rb;
  if (!expect(xa_.start(a, rm(0).rmid), XA_OK) || !expect(xa_.start(b, rm(1).rmid), XA_OK) ||
      !app(0, "select alice", &ra) || !app(1, "select bob", &rb) ||
      !expect(xa_.end(a, rm(0).rmid), XA_OK) || !expect(xa_.end(b, rm(1).rmid), XA_OK) ||
      !expect(xa_.prepare(a, rm(0).rmid), XA_RDONLY) ||
      !expect(xa_.prepare(b, rm(1).rmid), XA_RDONLY)) {
    return false;
  }
  // The sizes are tested first because rows[0] needs a row. Values are compared as decimal text,
  // here "75" and "130".
  const bool seen = ra.rows.size() == 1 && rb.rows.size() == 1 &&
                    ra.rows[0].second == std::to_string(expected_["alice"]) &&
                    rb.rows[0].second == std::to_string(expected_["bob"]);
  if (!seen) std::fprintf(stderr, "xatm: the branches read balances that were not committed\n");
  return seen;
}

bool Demo::no_branch_in_doubt() {
  std::printf("\nrecovery scan: nothing may be left in doubt\n");
  for (const DemoRm &r : d_.rms) {
    XID xids[8];
    // Both flags together start and end the scan in one call. Eight slots are enough, as any count
    // but 0 fails. The resource managers must still be open, so this runs before close_all.
    const int n = xa_.recover(xids, 8, r.rmid, TMSTARTRSCAN | TMENDRSCAN);
    if (!expect(n, 0)) return false;
  }
  return true;
}

// Reads through the administrator's connections and so also reports what a failed run left behind.
bool Demo::show_final_data() {
  std::printf("\nfinal data:\n");
  bool ok = true;
  for (size_t i = 0; i < d_.rms.size(); ++i) {
    const CommandResult r = run_command(admin_conns_[i], "select *");
    if (!r.ok) {
      std::fprintf(stderr, "xatm: select * on %s: %s\n", rm(i).server.c_str(), r.error.c_str());
      return false;
    }
    for (const auto &[k, v] : r.rows) {
      std::printf("  %s: %s = %s\n", rm(i).server.c_str(), k.c_str(), v.c_str());
      auto it = expected_.find(k);
      // A key nobody expected fails like a wrong value does.
      if (it == expected_.end() || std::to_string(it->second) != v) ok = false;
    }
    // Each server holds one account; this catches a missing row, which the loop above would pass
    // over.
    if (r.rows.size() != 1) ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "xatm: the final data is not alice = %ld, bob = %ld\n", expected_["alice"],
                 expected_["bob"]);
  }
  return ok;
}

int Demo::run() {
  std::printf("xatm demo: %s switch %s\n", tm_name(o_.tm), switch_symbol(o_.tm));
  std::printf("work directory %s (interfaces, xa_config, library log xa.log)\n", d_.dir.c_str());
  for (const DemoRm &r : d_.rms) {
    std::printf("  rmid %d: LRM %s on server %s, open string in %s\n", r.rmid, r.lrm.c_str(),
                r.server.c_str(), r.open_file.c_str());
  }
  if (!setup_servers()) return kExitSetup;
  // The first false skips the rest, but closing and the final data below still run, so a failed
  // run shows its balances too.
  const bool ok = open_all() && transfer_commit() && transfer_rollback() && deposit_one_phase() &&
                  read_only() && no_branch_in_doubt();
  close_all();
  const bool data_ok = show_final_data();
  if (ok && data_ok) {
    std::printf("\ndemo: every XA call and the final data came out as expected\n");
    return kExitOk;
  }
  std::printf("\ndemo: FAILED (the library's log is %s)\n", d_.log.c_str());
  return kExitFailed;
}

}  // namespace

int run_demo(const Options &o) {
  Library lib;
  std::string path;
  if (!load_for(o, &lib, &path)) return kExitNoLibrary;
  DemoDir d;
  std::string error;
  if (!make_demo_dir(o.dir, o.tm == TmKind::kMts ? kLookupKey : "", &d, &error)) {
    std::fprintf(stderr, "xatm: %s\n", error.c_str());
    return kExitSetup;
  }
  // The demo's own configuration, whatever the environment names.
  setenv("XACONFIGFILE", d.xa_config.c_str(), 1);
  std::printf("library %s\n", path.c_str());
  // Copied, with the server names, because d is moved into the Demo and both are needed for the
  // clean-up.
  const std::string dir = d.dir;
  std::vector<std::string> servers;
  for (const DemoRm &r : d.rms) servers.push_back(r.server);
  int rc;
  {
    // The inner block destroys the Demo, with its driver and administrator context, before the
    // directory is removed or the library unloaded.
    Demo demo(o, lib, std::move(d));
    rc = demo.run();
  }
  // A directory the user named is never removed, and a failed run keeps its files, the library's
  // log among them.
  if (o.keep || !o.dir.empty() || rc != kExitOk) {
    std::printf("work directory kept: %s\n", dir.c_str());
  } else {
    {
      // A new context, since the Demo's own is gone. If it cannot be set up, the servers are not
      // closed here and the removal goes ahead anyway.
      AdminContext closer;
      std::string ignored;
      if (closer.init(dir + "/interfaces", &ignored)) {
        for (const std::string &s : servers) closer.close_server(s);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      // The library's log is in the directory, and some systems refuse to remove an open
      // file: unloading the library closes it.
      unload_library(&lib);
      ec.clear();
      std::filesystem::remove_all(dir, ec);
    }
    if (ec) {
      std::printf("work directory kept: %s (%s)\n", dir.c_str(), ec.message().c_str());
    } else {
      std::printf("work directory %s removed (--keep keeps it, --dir DIR makes it DIR)\n",
                  dir.c_str());
    }
  }
  return rc;
}

}  // namespace xatm
