/*
 * internal.h: the engine's shared state, for the engine's own files only.
 *
 * NOTES
 * Locks, in the only order in which one is ever taken while another is held:
 *
 *   mu  ->  a session's mu  ->  a branch shard's mu  ->  data_mu  ->  a session's names_mu
 *   (then, with none of these: group_mu, db_mu)
 *
 * - mu guards the engine's own fields: the sessions map, users, settings, log-in refusals,
 *   time-outs. A request takes it only to serve a scripted delay, to end its session or to
 *   run an admin command;
 *   `cv` (with mu) is what delays, log-in back-offs and a closing engine wait on.
 * - A session's mu guards its request state (SessionState says which); a request takes it
 *   to begin and to end (run() in session.cpp), others to cancel, drop or script it. Taken
 *   after the engine's mu, never with a branch shard or the data lock held.
 * - The branches live in kBranchShards shards by a hash of their names; a shard's mu guards
 *   its map and every field of its branches except `txn` and `abort_marked`. A request holds
 *   one shard at a time, so requests of branches in different shards never wait for each
 *   other. A shard's cv is notified when one of its branches changes hands or goes: that is
 *   what an attach waits for.
 * - data_mu guards the committed data, the key locks and every branch's `txn`; data_cv (with
 *   data_mu) is notified when locks are released or a branch is marked for rollback, which is
 *   what a command waiting for a lock waits for.
 * - A request that writes marks what it writes (a branch is `completing`, keys are locked),
 *   gives up every lock, has its write made durable (group.cpp), then takes them again and
 *   applies the change to memory. Durable writes are group-committed: the first writer to
 *   find no group being written takes everything queued, runs it under db_mu in one SQLite
 *   transaction and syncs once for all; those who queued meanwhile wait for the next group.
 *   A writer returns only once the group holding its write is on disk. db_mu before group_mu.
 * - Whoever ends a request's wait from outside (a cancel, a close, a drop, the engine
 *   closing) sets the flag the wait looks at and then wakes every wait (wake_waits).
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
 * attached branch (Branch::attached names the session; SessionState::attached names the
 * branch, but only as a hint: another session's rollback of a branch this one merely holds
 * leaves it behind, so it counts only while the branch still names the session); only
 * ATTACHED and ABORTING branches do work; a branch attached to a session for work goes only
 * by that session's requests or the engine's close, so the session's own request may keep a
 * pointer to it; a PREPARED branch's writes and locks are on disk; a heuristic branch holds
 * no locks and no writes; `completing` is set only while its session's request runs.
 */
#ifndef QVS_INTERNAL_H
#define QVS_INTERNAL_H

#include <array>
#include <atomic>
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
  uint64_t owner = 0;  // lock owner id; fixed once the branch exists
  WriteSet writes;     // under data_mu
};

struct Branch {
  std::string name;
  BranchState state = BranchState::kAttached;
  Heuristic heuristic = Heuristic::kNone;
  uint32_t attached = 0;       // session id, 0 when none
  bool rollback_hold = false;  // attached by the check before rollback: state unchanged
  // Asynchronous abort: undone when its session lets go. Set under the shard's mu, read by
  // the branch's own lock waits under data_mu.
  std::atomic<bool> abort_marked{false};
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
  // Fixed at login.
  uint32_t id = 0;
  std::string user;
  std::string application;
  bool dtm = true;
  bool admin = false;
  // The request state, under mu (the session's, below the engine's in the lock order):
  // the session's requests take it to begin and to end, others to look at them or end them.
  // alive and cancel are also read without it, by waits.
  std::mutex mu;
  std::atomic<bool> alive{true};
  bool busy = false;                // a request runs
  std::atomic<bool> cancel{false};  // the running request should give up
  bool drop_next = false;
  bool drop_reply_next = false;          // carry out the next request, then lose its reply
  std::deque<std::vector<Item>> script;  // replies of the next requests, in turn
  Clock::duration delay{};
  std::function<void()> on_wait;  // Session::set_wait_hook
  // Written by the session's own requests (or by its end, when none runs) under names_mu;
  // those requests read them without it, everyone else with it.
  std::mutex names_mu;
  std::string attached;  // branch name: a hint, see the invariants above
  std::map<std::string, Cursor> cursors;
  std::map<std::string, Statement> statements;
};

enum class WaitEnd : uint8_t { kReady, kTimeout, kCancelled, kGone };

// One request in progress: its session, and the engine's mu, which the request's handler
// does not hold unless it takes it (admin commands do).
struct Request {
  SessionState &st;
  std::unique_lock<std::mutex> &lk;
  Clock::duration delay{};        // a scripted delay not yet served
  std::function<void()> on_wait;  // the session's wait hook when the request began
};

constexpr size_t kBranchShards = 64;

struct BranchShard {
  std::mutex mu;
  std::condition_variable cv;  // one of its branches changed hands or went
  std::map<std::string, Branch> branches;
};

// The session's branch, found with its shard's mu held and used after it is given up, which
// only the session's own request may do (see the invariants above).
struct HeldBranch {
  Branch *branch = nullptr;
  std::string name;
};

struct Engine::Impl {
  std::string path;
  EngineOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> open{false};  // changed under mu
  // Requests that began and have not ended: a request counts itself before it looks at open,
  // the close clears open before it waits for none, so that one of them sees the other.
  std::atomic<int> inflight{0};

  std::mutex db_mu;
  Store store;

  // A durable write waiting for, or written by, its group (group.cpp). Shared by its writer
  // and, while it is in a group, that group's leader, so that the leader may still tell it
  // something after the writer has seen its answer and gone.
  struct PendingWrite {
    enum : uint32_t { kWaiting, kDone, kLead };
    bool (*run)(void *fn, Store &s, std::string *error) = nullptr;
    void *fn = nullptr;
    std::string *error = nullptr;
    bool ok = false;  // set by its group's leader before kDone
    // kDone: its group is on disk, or failed; kLead: its turn to write the next group.
    uint32_t state = kWaiting;  // under mu
    std::mutex mu;
    std::condition_variable cv;
  };
  std::mutex group_mu;                                     // guards the group fields
  std::vector<std::shared_ptr<PendingWrite>> group_queue;  // not yet taken by a group
  bool group_leader = false;  // someone is writing a group, or is told to
  DurableStats group_stats;

  std::array<BranchShard, kBranchShards> shards;

  mutable std::mutex data_mu;
  std::condition_variable data_cv;
  std::map<std::string, std::string> data;
  LockTable locks;

  std::map<std::string, StoredUser> users;
  LoginBackoff backoff;
  std::map<uint32_t, std::shared_ptr<SessionState>> sessions;
  uint32_t next_session = 1;
  std::atomic<uint64_t> next_owner{1};

  // Settings: changed under mu, read by requests without it.
  std::atomic<bool> dtm_enabled{true};
  std::atomic<bool> systransactions{true};
  std::atomic<bool> old_heuristic{false};
  std::atomic<int32_t> recovery_status{0};
  bool refuse = false;
  ServerMessage refusal;
  bool drop_next_login = false;  // the next session drops at its first request
  mutable std::mutex hook_mu;    // guards hook alone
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
  // Runs fn(store, error) as one write of a group commit, with lk (the one engine lock its
  // caller holds) released. false when the file is closed or the write failed; true once the
  // write is on disk.
  template <class Fn>
  bool durable(std::unique_lock<std::mutex> &lk, Fn fn, std::string *error) {
    auto w = std::make_shared<PendingWrite>();
    w->run = [](void *f, Store &s, std::string *e) { return (*static_cast<Fn *>(f))(s, e); };
    w->fn = &fn;
    w->error = error;
    lk.unlock();
    write_in_group(w);
    lk.lock();
    return w->ok;
  }
  WriteHook write_hook() const;
  // ---- group.cpp ----
  void write_in_group(const std::shared_ptr<PendingWrite> &w);
  void lead_group();
  void write_group(const std::vector<std::shared_ptr<PendingWrite>> &group);
  bool save_setting(std::unique_lock<std::mutex> &lk, const char *name, int32_t value);
  // Stores the user with a fresh salt and hash (computed with mu released). false when it
  // exists and replace is not set, or it could not be stored. ---- login.cpp ----
  bool put_user(std::unique_lock<std::mutex> &lk, const User &user, bool replace);
  void rehash_user(std::unique_lock<std::mutex> &lk, const StoredUser &proved,
                   std::string_view password);
  BranchShard &shard_of(std::string_view name);
  // With the shard's mu held.
  static Branch *find_branch(BranchShard &sh, std::string_view name);
  // Removes a branch from memory, with its shard's mu held: its locks go, and whoever waits
  // for it to be let go hears of it.
  // With `commit`, its writes are applied to the data first, in the same hold of data_mu as
  // the release of its locks, so that nobody reads a key between the two.
  void erase_branch(BranchShard &sh, Branch &b, WriteSet *commit = nullptr);
  // Releases every lock of the owner and wakes those who wait for a lock.
  void release_locks(uint64_t owner);
  // With data_mu held: the writes made the committed data (they are moved out).
  void apply_writes(WriteSet &writes);
  size_t locks_held(uint64_t owner) const;  // takes data_mu
  // Wakes the lock waits of a branch just marked for rollback.
  void wake_lock_waits();
  // The branch the session is attached to, if it still is; its own requests only.
  HeldBranch attached_branch(SessionState &st, bool for_work);
  void forget_attached(SessionState &st);
  // A session's logout, under mu: its attached branch is let go (rolled back unless prepared).
  // Ending an ended session does nothing.
  void end_session(SessionState &st);
  // After a flag that ends waits was set under mu: wakes every wait so that it looks.
  void wake_waits();
  // Under mu: a close or a drop of the session now. A running request is told and ends the
  // session as it returns; otherwise it ends here. Nothing when it is ending already.
  void end_session_now(SessionState &st);

  // ---- session.cpp ----
  // Waits on cv with lk (the engine lock the caller holds, the one cv goes with) until ready,
  // the deadline, a cancel, the session's end or the engine's close.
  template <class Pred>
  WaitEnd wait(Request &r, std::unique_lock<std::mutex> &lk, std::condition_variable &wcv,
               Clock::time_point deadline, Pred ready) {
    bool told = false;
    for (;;) {
      if (!open || !r.st.alive) return WaitEnd::kGone;
      if (r.st.cancel) return WaitEnd::kCancelled;
      if (ready()) return WaitEnd::kReady;
      if (!told && r.on_wait) r.on_wait();
      told = true;
      if (wcv.wait_until(lk, deadline) == std::cv_status::timeout) {
        if (!open || !r.st.alive) return WaitEnd::kGone;
        if (r.st.cancel) return WaitEnd::kCancelled;
        return ready() ? WaitEnd::kReady : WaitEnd::kTimeout;
      }
    }
  }
  // Serves a pending scripted delay, with no engine lock held. kTimeout means served.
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
  void report(std::vector<std::string> &lines);  // with no engine lock held

  // ---- admin.cpp ----
  // Checks the right (and whether faults may be injected), runs the command and logs it.
  // Under mu (r.lk).
  Reply admin_command(Request &r, const std::vector<Token> &args);
  Reply run_admin_command(Request &r, const std::vector<Token> &args);
  int32_t heuristic_complete(std::unique_lock<std::mutex> &lk, std::string_view name,
                             Heuristic how);
  // Under mu.
  std::vector<BranchInfo> branch_list();
  std::vector<SessionInfo> session_list();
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
