/*
 * engine.h: the QVS server engine, usable in-process or behind a daemon.
 *
 * One Engine is one server: a name and one SQLite database file holding committed data,
 * prepared and heuristically completed branches with their locks, users and settings.
 * Clients log in to get a Session and send it requests; each request returns the whole
 * Reply (reply.h). Transports sit on this API unchanged: the client library's embedded
 * transport calls it directly, qvsd carries the same calls over TCP.
 *
 * Thread safety: Engine and Session may be used from any thread. A Session serves one
 * request at a time (a second concurrent request on the same session waits for the first);
 * Session::cancel() may be called from any thread at any time. Requests block inside the
 * call: lock waits, attach waits, scripted delays. No exception crosses this API.
 *
 * Durability: a reply to prepare or commit (and to any data change outside a branch) is
 * built only after its effect is on disk (WAL, synchronous FULL). Reopening the same file
 * brings back committed data and prepared and heuristic branches with their locks; work of
 * branches that were not prepared is gone.
 *
 * Lifetime: Engine::open returns a shared handle; the engine stays open until close() or
 * crash() is called or the last handle goes. Sessions keep the engine's memory alive but not
 * the server: after close() every request of a surviving Session answers kDropped.
 *
 * The command language, the system queries and the admin commands are documented in
 * docs/server.md.
 */
#ifndef QVS_ENGINE_H
#define QVS_ENGINE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvs/reply.h"

namespace qvs {

// A login the server knows. The password is kept only as a salted hash.
struct User {
  std::string name;
  std::string password;
  bool dtm = true;     // may use the DTM RPCs (otherwise they answer -6)
  bool admin = false;  // may use the admin command set ("admin ..." language commands)
};

struct EngineOptions {
  std::string server_name = "QVS";
  // How long a data command waits for a key lock held by another transaction.
  std::chrono::milliseconds lock_wait_timeout{5000};
  // How long an attach without the no-wait flag waits for the branch to be detached.
  std::chrono::milliseconds attach_wait_timeout{5000};
  // Created when the file is new; on an existing file, users missing from it are added
  // (existing ones keep their stored password).
  std::vector<User> users;
  // Make the engine findable by Engine::find(server_name) while it is open.
  bool register_name = true;
  // PBKDF2 rounds for passwords stored from now on. A stored hash keeps its own count; a
  // successful login whose hash has fewer rounds stores the password again with these.
  // The embedded engine serves only its own process; qvsd, open to the network, sets more.
  uint32_t password_iterations = 4096;
  // Failed logins back off per user and per peer address: after n failures in a row of
  // either, the next login of it waits login_backoff * 2^(n-1), at most login_backoff_max,
  // before its password is checked (docs/server.md).
  std::chrono::milliseconds login_backoff{100};
  std::chrono::milliseconds login_backoff_max{2000};
  // A branch that is not prepared and has had no session attached for this long is rolled
  // back (its process is presumed dead). Prepared and heuristic branches are never touched.
  // 0: never.
  std::chrono::milliseconds branch_timeout{300000};
  // The same for a suspended branch (suspended or suspended for migration): its TM may resume
  // it at any time, so by default it is never rolled back. 0: never.
  std::chrono::milliseconds suspended_timeout{0};
  // Where the engine reports what it does on its own (branch time-outs, branches aborted by
  // the administrator) and every admin command with the session and user that gave it (a
  // password argument masked), one line per event without a line end. Called without engine
  // locks held. Null: not reported.
  std::function<void(const std::string &line)> log;
  // Whether the admin commands that inject faults (drop, delay, heuristic, logins off) answer;
  // off, they fail with a message. The C++ API below is not affected.
  bool admin_fault_injection = true;
};

// Branch states as the DTM RPCs report them.
enum class BranchState : int32_t {
  kAttached = 1,
  kDetached = 2,
  kSuspended = 3,
  kSuspendedMigrate = 4,
  kAborting = 6,  // marked by an asynchronous abort, still attached to its session
  kPrepared = 7,
};

enum class Heuristic : int32_t {
  kNone = 0,
  kHazard = -257,
  kCommit = -258,
  kRollback = -259,
  kMixed = -260,
};

struct BranchInfo {
  std::string name;
  BranchState state = BranchState::kDetached;
  Heuristic heuristic = Heuristic::kNone;
  uint32_t attached_session = 0;         // 0: not attached
  bool completing = false;               // a prepare, commit or rollback is in progress
  bool opt1 = false;                     // reports the state after the request
  bool rollback_only = false;            // detached as failed: prepare, one-phase commit undo it
  int32_t mode = 0;                      // @mode of begin, as sent
  int writes = 0;                        // keys the branch has changed
  std::vector<std::string> locked_keys;  // in key order
  // How long the branch has been without a session, for the branches the branch time-out
  // applies to (not prepared, not heuristic, not being completed); -1 for the others.
  std::chrono::milliseconds idle{-1};
};

struct SessionInfo {
  uint32_t id = 0;
  std::string user;
  std::string application;
  std::string attached_branch;          // empty when none
  std::vector<std::string> cursors;     // declared cursor names, in name order
  std::vector<std::string> statements;  // prepared dynamic statement ids, in id order
};

// kAfterNextRequest is a lost reply: the next request is carried out in full (its effect is
// durable as usual), then its reply is dropped together with the connection.
enum class DropWhen : uint8_t { kNow, kNextRequest, kAfterNextRequest };

class Engine;

class Session {
 public:
  ~Session();  // logs out: see close()
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  uint32_t id() const;
  const std::string &user() const;
  const std::string &application() const;
  bool admin() const;  // its user has the admin right
  // False once the session was dropped, closed or its engine closed.
  bool alive() const;

  // A remote procedure call: the DTM RPCs, "sp_transactions" and the admin RPC.
  Reply rpc(std::string_view name, const std::vector<Param> &params);
  // A language command: the key-value command language and the system queries.
  Reply language(std::string_view text);

  // Cursors over a select-like command ("select KEY", "select *"). Names are per session.
  // declare: remembers the text; open: runs it (taking its read locks); fetch: up to `rows`
  // rows as a kCursorResult then kCmdDone, or only kCmdDone when exhausted; close: ends the
  // rows, keeps the declaration; deallocate: forgets it (closing it first).
  Reply cursor_declare(std::string_view name, std::string_view text);
  Reply cursor_open(std::string_view name);
  Reply cursor_fetch(std::string_view name, int32_t rows);
  Reply cursor_close(std::string_view name);
  Reply cursor_deallocate(std::string_view name);

  // Dynamic statements: a command text with "?" markers, executed with positional values.
  Reply dynamic_prepare(std::string_view id, std::string_view text);
  Reply dynamic_execute(std::string_view id, const std::vector<Param> &args);
  Reply dynamic_deallocate(std::string_view id);

  // Called, on the thread running the request and with the engine lock its wait is on held,
  // whenever a request of this session is about to block (lock wait, attach wait, scripted
  // delay): a
  // transport that runs requests on its reading thread starts watching for a cancel then.
  // Must not block nor call into the engine. Null: none.
  void set_wait_hook(std::function<void()> hook);

  // Makes the request running on this session (if any) give up promptly: a lock wait,
  // attach wait or scripted delay ends, the request changes nothing and its reply has
  // cancelled set. A no-op when nothing runs.
  void cancel();

  // Logs out. A branch still attached and not prepared is rolled back; cursors and
  // statements go. Idempotent.
  void close();

  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct LoginResult {
  std::unique_ptr<Session> session;  // null when refused
  ServerMessage refusal;             // why, when refused
};

// Where a login comes from, as the back-off of failed logins sees it.
struct LoginFrom {
  std::string_view peer;  // the client's address without its port; empty: none (in-process)
  // Waits out a back-off delay before the password is checked, false when the client went
  // away meanwhile (the login is then refused unchecked, and counts for nothing). Null: the
  // engine sleeps, ending early when it closes.
  std::function<bool(std::chrono::milliseconds)> wait;
};

// The failed logins the server holds against a peer address or a user name.
struct LoginFailures {
  std::string kind;  // "peer" or "user"
  std::string name;
  uint32_t failures = 0;
  std::chrono::milliseconds wait{0};  // what a login of it waits now
};

// Durable writes so far: every write is in one group, every group is one fsync.
struct DurableStats {
  uint64_t writes = 0;
  uint64_t groups = 0;
  uint32_t waiting = 0;  // queued now, not yet taken by a group
  uint32_t writing = 0;  // in the group being written now
};

class Engine {
 public:
  // Opens (creating when missing) the server's database file. nullptr on failure, with the
  // reason in *error when error is not null.
  static std::shared_ptr<Engine> open(const std::string &path, EngineOptions options,
                                      std::string *error = nullptr);
  // The open engine registered under a server name, or nullptr.
  static std::shared_ptr<Engine> find(std::string_view server_name);

  ~Engine();  // close()
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  const std::string &server_name() const;
  const std::string &path() const;
  bool is_open() const;

  // Clean shutdown: blocked requests give up, sessions are dropped, branches that were not
  // prepared are rolled back, the file is closed. Idempotent.
  void close();
  // As if the process died: nothing more is written, the file is closed as it stands;
  // sessions are dropped. Only what was already durable survives a reopen.
  void crash();

  // Checks the user's password, after the back-off its user's and peer's failed logins earned;
  // refused logins carry the server message.
  LoginResult login(std::string_view user, std::string_view password, std::string_view application,
                    const LoginFrom &from = {});
  std::vector<LoginFailures> login_failures() const;

  // ---- Users -------------------------------------------------------------------------
  bool add_user(const User &user);  // false when it exists
  bool remove_user(std::string_view name);

  // ---- Administration and fault injection -------------------------------------------
  // Completes a prepared branch by hand: commit applies its work, rollback and hazard
  // undo it, mixed applies the writes of the first half of its keys (in key order) and
  // undoes the rest. The branch stays, with its heuristic code, until forgotten.
  // Returns 0, -2 (no branch of that name) or -128 (not prepared).
  int32_t heuristic_complete(std::string_view branch, Heuristic how);
  // Old heuristic mode: the DTM RPCs answer -2 for heuristic branches (forget still works),
  // so only the systransactions query tells.
  void set_old_heuristic_mode(bool on);
  // DTM disabled: the DTM RPCs are refused with @$rpcerror; "enable DTM" reads 0.
  void set_dtm_enabled(bool on);
  // Whether the server has the systransactions table.
  void set_systransactions(bool present);
  // The return status of "sp_transactions": 0 complete, > 0 still recovering, < 0 unknown.
  void set_recovery_status(int32_t status);

  // The next request on the session is answered with exactly these items instead of being
  // run (an empty list: a reply with no items; a kDropped item drops the session). Each call
  // scripts one more request: scripts given before a request answers them are used in turn.
  // False when there is no such session.
  bool script_next(uint32_t session, std::vector<Item> items);
  // Drops the session's connection now (a blocked request returns kDropped), at its next
  // request (which is not run) or after its next request was carried out (the reply is
  // lost). Its attached branch is treated as at logout.
  bool drop_session(uint32_t session, DropWhen when);
  // The next login succeeds, and its session drops at its first request (which is not run):
  // a connection cut right after it was made.
  void drop_next_login();
  // While on, logins fail with this message.
  void refuse_logins(bool on, ServerMessage message = {});
  // The session's next request blocks this long before it is answered. For prepare, commit
  // and rollback the wait comes after the branch is claimed, so other sessions see -9.
  bool delay_next(uint32_t session, std::chrono::milliseconds delay);

  std::vector<BranchInfo> branches() const;
  std::vector<SessionInfo> sessions() const;

  // The branch time-out (EngineOptions::branch_timeout); a change applies at once to the
  // branches already waiting. Not stored in the file.
  void set_branch_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds branch_timeout() const;
  // The suspended-branch time-out (EngineOptions::suspended_timeout), likewise.
  void set_suspended_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds suspended_timeout() const;
  // Rolls back a branch that is not prepared, as the branch time-out would; one attached to
  // a session is marked as by an asynchronous abort (undone when that session lets go).
  // Returns 0, -2 (no branch of that name), -9 (being completed) or -128 (prepared or
  // heuristic: use heuristic_complete).
  int32_t abort_branch(std::string_view branch);

  // Called before each database write of a commit, with the branch name (empty for work
  // outside a branch) and the write's index from 0. For crash tests: a hook that ends the
  // process (_exit) leaves the commit half sent; none of it may survive. nullptr: off.
  using WriteHook = std::function<void(std::string_view branch, int index)>;
  void set_commit_write_hook(WriteHook hook);
  DurableStats durable_stats() const;

  struct Impl;
  explicit Engine(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qvs

#endif
