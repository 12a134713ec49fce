/*
 * internal.h: the engine's shared state, for the engine's own files only.
 *
 * NOTES
 * All state below is guarded by Engine::Impl::mu; `cv` is notified whenever a lock is
 * released, a branch changes hands or goes, a session ends, a request is cancelled or the
 * engine closes. The database file has its own mutex (db_mu) so that an fsync does not hold
 * up sessions that only read: a request that writes marks what it writes (a branch is
 * `completing`, keys are locked), drops mu, has its write made durable (group.cpp), then
 * takes mu again and applies the change to memory. Durable writes are group-committed: the
 * first writer to find no group being written takes everything queued, runs it under db_mu
 * in one SQLite transaction and syncs once for all; those who queued meanwhile wait for the
 * next group. A writer returns only once the group holding its write is on disk. Lock
 * order: mu, then group_mu or db_mu; db_mu before group_mu.
 *
 * Branch state machine (as the DTM RPCs see it; see dtm.cpp for every transition):
 *
 *            begin                 detach(2|3|4)
 *   (none) --------> ATTACHED(1) ----------------> DETACHED(2) / SUSPENDED(3|4)
 *                        ^  |                          |   |  |
 *                        |  +-- rollback / logout --+  |   |  | prepare (work)
 *                        +------- attach(1) -----------+   |  v
 *                                                          |  PREPARED(7) --commit--> (none)
 *                 async abort: ATTACHED --> ABORTING(6)    |     |  ^ admin heuristic
 *                 --> (none) when its session lets go      |     v  |
 *                                                          |  HEURISTIC --forget--> (none)
 *   prepare without work, one-phase commit, rollback ------+--> (none)
 *   prepare or one-phase commit of a branch detached as failed (@flags 0x8) --> (none), -2
 *   branch time-out or admin abort: DETACHED / SUSPENDED, no session ---> (none)
 *
 * Invariants: a branch is attached to at most one session and a session has at most one
 * attached branch (SessionState::attached names it, Branch::attached points back); only
 * ATTACHED and ABORTING branches do work; a PREPARED branch's writes and locks are on disk;
 * a heuristic branch holds no locks and no writes; `completing` is set only while its
 * session's request runs.
 */
#ifndef QVS_INTERNAL_H
#define QVS_INTERNAL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "locks.h"
#include "login_backoff.h"
#include "messages.h"
#include "qvs/engine.h"
#include "store.h"

namespace qvs {

using Clock = std::chrono::steady_clock;

struct Txn {
  uint64_t owner = 0;  // lock owner id
  WriteSet writes;
};

struct Branch {
  std::string name;
  BranchState state = BranchState::kAttached;
  Heuristic heuristic = Heuristic::kNone;
  uint32_t attached = 0;       // session id, 0 when none
  bool rollback_hold = false;  // attached by the check before rollback: state unchanged
  bool abort_marked = false;   // asynchronous abort: undone when its session lets go
  bool rollback_only = false;  // detached as failed: prepare and one-phase commit undo it
  bool completing = false;
  uint32_t completing_by = 0;
  bool opt1 = false;
  int32_t mode = 0;
  // When its last session let go of it; zero while attached or not yet seen let go (the
  // reaper then starts the clock when it first sees it).
  Clock::time_point idle_since{};
  Txn txn;

  // The branch time-out applies: no session, not being completed, never prepared. Prepared
  // and heuristic branches belong to the server until their transaction manager ends them.
  bool timed_out_if_idle() const {
    return attached == 0 && !completing && state != BranchState::kPrepared &&
           heuristic == Heuristic::kNone;
  }
  // Suspended (TMSUSPEND, with or without migration): idle between its TM's calls by design,
  // so it has a time-out of its own.
  bool suspended() const {
    return state == BranchState::kSuspended || state == BranchState::kSuspendedMigrate;
  }
};

struct Cursor {
  std::vector<Token> tokens;
  bool open = false;
  std::vector<std::vector<Value>> rows;
  size_t next = 0;
};

struct Statement {
  std::vector<Token> tokens;
  size_t markers = 0;
};

struct SessionState {
  uint32_t id = 0;
  std::string user;
  std::string application;
  bool dtm = true;
  bool admin = false;
  bool alive = true;
  bool busy = false;    // a request runs
  bool cancel = false;  // the running request should give up
  bool drop_next = false;
  bool drop_reply_next = false;          // carry out the next request, then lose its reply
  std::deque<std::vector<Item>> script;  // replies of the next requests, in turn
  Clock::duration delay{};
  std::string attached;  // branch name
  std::map<std::string, Cursor> cursors;
  std::map<std::string, Statement> statements;
  std::function<void()> on_wait;  // Session::set_wait_hook
};

enum class WaitEnd : uint8_t { kReady, kTimeout, kCancelled, kGone };

// One request in progress: its session and the engine lock it holds.
struct Request {
  SessionState &st;
  std::unique_lock<std::mutex> &lk;
  Clock::duration delay{};  // a scripted delay not yet served
};

struct Engine::Impl {
  std::string path;
  EngineOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inflight = 0;

  std::mutex db_mu;
  Store store;

  // A durable write waiting for, or written by, its group (group.cpp).
  struct PendingWrite {
    bool (*run)(void *fn, Store &s, std::string *error);
    void *fn;
    std::string *error;
    bool done = false;
    bool ok = false;
    std::condition_variable cv;  // its writer's own: woken when done or to lead
  };
  std::mutex group_mu;                        // guards the group fields and PendingWrite::done
  std::vector<PendingWrite *> group_queue;    // not yet taken by a group
  std::vector<PendingWrite *> group_running;  // the group being written: its leader's alone
  bool group_leader = false;                  // someone is writing a group
  DurableStats group_stats;

  std::map<std::string, std::string> data;
  std::map<std::string, Branch> branches;
  LockTable locks;
  std::map<std::string, StoredUser> users;
  LoginBackoff backoff;
  std::map<uint32_t, std::shared_ptr<SessionState>> sessions;
  uint32_t next_session = 1;
  uint64_t next_owner = 1;

  bool dtm_enabled = true;
  bool systransactions = true;
  bool old_heuristic = false;
  int32_t recovery_status = 0;
  bool refuse = false;
  ServerMessage refusal;
  bool drop_next_login = false;  // the next session drops at its first request
  WriteHook hook;

  // The branch time-outs' own thread (timeout.cpp), woken on reaper_cv when a time-out
  // changes or the engine closes. Zero: never.
  Clock::duration branch_timeout{};
  Clock::duration suspended_timeout{};
  std::condition_variable reaper_cv;
  std::thread reaper;

  // ---- engine.cpp ----
  bool start(std::string *error);
  void stop();
  ServerMessage msg(Msg id, std::string_view arg = {}, std::string_view proc = {}) const;
  Reply fail_reply(Msg id, std::string_view arg = {}) const;
  // Runs fn(store, error) as one write of a group commit, with mu released. false when the
  // file is closed or the write failed; true once the write is on disk.
  template <class Fn>
  bool durable(std::unique_lock<std::mutex> &lk, Fn fn, std::string *error) {
    PendingWrite w{[](void *f, Store &s, std::string *e) { return (*static_cast<Fn *>(f))(s, e); },
                   &fn,
                   error,
                   false,
                   false,
                   {}};
    lk.unlock();
    write_in_group(w);
    lk.lock();
    return w.ok;
  }
  // ---- group.cpp ----
  void write_in_group(PendingWrite &w);
  void write_group(std::vector<PendingWrite *> &group);
  bool save_setting(std::unique_lock<std::mutex> &lk, const char *name, int32_t value);
  // Stores the user with a fresh salt and hash (computed with mu released). false when it
  // exists and replace is not set, or it could not be stored. ---- login.cpp ----
  bool put_user(std::unique_lock<std::mutex> &lk, const User &user, bool replace);
  void rehash_user(std::unique_lock<std::mutex> &lk, const StoredUser &proved,
                   std::string_view password);
  Branch *find_branch(std::string_view name);
  // Removes a branch from memory: its locks go, its session lets go of it.
  void erase_branch(Branch &b);
  // A session's logout: its attached branch is let go (rolled back unless prepared).
  void end_session(SessionState &st);

  // ---- session.cpp ----
  template <class Pred>
  WaitEnd wait(Request &r, Clock::time_point deadline, Pred ready) {
    bool told = false;
    for (;;) {
      if (!open || !r.st.alive) return WaitEnd::kGone;
      if (r.st.cancel) return WaitEnd::kCancelled;
      if (ready()) return WaitEnd::kReady;
      if (!told && r.st.on_wait) r.st.on_wait();
      told = true;
      if (cv.wait_until(r.lk, deadline) == std::cv_status::timeout) {
        if (!open || !r.st.alive) return WaitEnd::kGone;
        if (r.st.cancel) return WaitEnd::kCancelled;
        return ready() ? WaitEnd::kReady : WaitEnd::kTimeout;
      }
    }
  }
  // Serves a pending scripted delay. kTimeout means served.
  WaitEnd serve_delay(Request &r);
  Reply ended_reply(WaitEnd w) const;  // for kCancelled and kGone

  // ---- dtm.cpp ----
  Reply dtm_rpc(Request &r, std::string_view name, const std::vector<Param> &params);
  Reply sp_transactions(Request &r, const std::vector<Param> &params);
  static bool claims_branch(std::string_view rpc_name);

  // ---- data.cpp ----
  Reply execute(Request &r, const Command &c);
  Reply system_query(Request &r, const SystemQuery &q);
  // Runs a select for a cursor: rows in *rows, or a failure reply.
  bool select_rows(Request &r, const Command &c, std::vector<std::vector<Value>> *rows,
                   Reply *failure);

  // ---- timeout.cpp ----
  void start_reaper();
  void reap_loop();
  // Rolls back an unprepared branch, or marks one attached to a session; see
  // Engine::abort_branch. The log line is appended to *lines.
  int32_t abort_branch(std::string_view name, std::vector<std::string> *lines);
  void report(std::vector<std::string> &lines);  // with mu released

  // ---- admin.cpp ----
  // Checks the right (and whether faults may be injected), runs the command and logs it.
  Reply admin_command(Request &r, const std::vector<Token> &args);
  Reply run_admin_command(Request &r, const std::vector<Token> &args);
  int32_t heuristic_complete(std::unique_lock<std::mutex> &lk, std::string_view name,
                             Heuristic how);
  std::vector<BranchInfo> branch_list() const;
  std::vector<SessionInfo> session_list() const;
  bool drop_session(uint32_t id, DropWhen when);
};

struct Session::Impl {
  std::shared_ptr<Engine::Impl> eng;
  std::shared_ptr<SessionState> st;
  std::mutex request_mu;  // one request at a time
};

// Column layouts of the data results.
std::vector<Column> kv_columns();

}  // namespace qvs

#endif
