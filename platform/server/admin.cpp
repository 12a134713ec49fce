// Administration and fault injection: the C++ test API of Engine and the "admin" command
// set that an administrator login can send (docs/server.md).
#include <algorithm>
#include <charconv>
#include <utility>

#include "internal.h"
#include "platform/mask/log_escape.h"

namespace qvs {
namespace {

// One day: 24 * 60 * 60 * 1000. The refusal text of "set" spells the number out, so the two change
// together.
constexpr int64_t kMaxBranchTimeoutMs = 86400000;

// Folds the token's ASCII capitals but not those of word, so word must be given in lower case:
// "DROP" matches "drop", and nothing matches "Drop". A token that is not a word fails whatever its
// text.
bool lower_eq(const Token &t, std::string_view word) {
  if (t.kind != Token::kWord || t.text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = t.text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The whole token must be the number: "12x" stops before the end and fails, as do an empty token,
// a leading plus and a value beyond 64 bits. *out counts only when the result is true, since "12x"
// has already stored 12.
bool to_int(const Token &t, int64_t *out) {
  const char *b = t.text.data();
  const char *e = b + t.text.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e && b != e;
}

// *out keeps its value when the token is neither word.
bool on_off(const Token &t, bool *out) {
  if (lower_eq(t, "on")) return *out = true, true;
  if (lower_eq(t, "off")) return *out = false, true;
  return false;
}

// The heuristic outcome goes first because heuristic_complete leaves the state at prepared; asked
// the other way round, such a branch would still be listed as "prepared".
const char *state_name(const BranchInfo &b) {
  switch (b.heuristic) {
    case Heuristic::kCommit:
      return "heuristic commit";
    case Heuristic::kRollback:
      return "heuristic rollback";
    case Heuristic::kHazard:
      return "heuristic hazard";
    case Heuristic::kMixed:
      return "heuristic mixed";
    case Heuristic::kNone:
      break;
  }
  switch (b.state) {
    case BranchState::kAttached:
      return "attached";
    case BranchState::kDetached:
      return "detached";
    case BranchState::kSuspended:
      return "suspended";
    case BranchState::kSuspendedMigrate:
      return "suspended for migration";
    case BranchState::kAborting:
      return "aborting";
    case BranchState::kPrepared:
      return "prepared";
  }
  return "unknown";
}

// An admin listing: one row result, then a done with its row count.
Reply listing(std::vector<Column> columns, std::vector<std::vector<Value>> rows) {
  // Counted before the rows are moved into the result.
  const int32_t n = int32_t(rows.size());
  Reply out;
  out.items.push_back(row_result(std::move(columns), std::move(rows)));
  out.items.push_back(cmd_done(n));
  return out;
}

// Ends a command that has no rows: -1 stands where listing passes its row count.
Reply done() {
  return Reply{{cmd_done(-1)}, false};
}

// The commands that inject faults rather than administer. Over the wire they answer only where
// the server allows it (EngineOptions::admin_fault_injection); "logins on" undoes a fault and
// always answers.
bool injects_fault(const std::vector<Token> &t) {
  // A new command that injects a fault needs its verb here, or it runs on servers that do not
  // allow injection. The match is on the verb alone, so a malformed "drop" is refused for that
  // reason too.
  static constexpr const char *kFaultVerbs[] = {"drop", "delay", "heuristic"};
  if (t.empty()) return false;
  if (lower_eq(t[0], "logins")) return t.size() == 2 && lower_eq(t[1], "off");
  return std::any_of(std::begin(kFaultVerbs), std::end(kFaultVerbs),
                     [&](const char *v) { return lower_eq(t[0], v); });
}

// Who gave the command, what it said and how it ended; the password of "user add" as the mask,
// every argument escaped, so that neither a secret nor a forged line reaches the log.
std::string audit_line(const SessionState &st, const std::vector<Token> &t, const Reply &reply) {
  std::string line =
      "admin command of session " + std::to_string(st.id) + " (" + zor::shown_name(st.user) + "):";
  // Must recognize the same command as the "user add" branch of run_admin_command, where the
  // password is token 3: "user add bob pw dtm" is logged with the mask in place of pw.
  const bool adds_user = t.size() >= 4 && lower_eq(t[0], "user") && lower_eq(t[1], "add");
  for (size_t i = 0; i < t.size(); ++i) {
    line += ' ';
    line += adds_user && i == 3 ? std::string(zor::kPasswordMask) : zor::escaped_text(t[i].text);
  }
  // A fail item anywhere in the reply makes it a refusal; the reason is the first message, escaped
  // because it can repeat what the client sent.
  if (reply.first(ItemKind::kCmdFail) == nullptr) return line + ": done";
  const Item *m = reply.first(ItemKind::kMessage);
  return line + ": refused: " + (m != nullptr ? zor::escaped_text(m->message.text) : "failed");
}

}  // namespace

// Decides a prepared, unattached branch by hand. The caller holds the engine's mutex through lk;
// the shard's mutex and then data_mu are taken inside it, the same order as in branch_list. Gives
// 0 when done, -5 for no outcome, -2 for no such branch, -9 while another completion runs, -128
// when the branch is not in a state to be decided, and -1 when the store fails or the branch is
// gone afterwards.
int32_t Engine::Impl::heuristic_complete(std::unique_lock<std::mutex> &lk, std::string_view name,
                                         Heuristic how) {
  if (how == Heuristic::kNone) return -5;
  const std::string key(name);
  BranchShard &sh = shard_of(key);
  std::unique_lock<std::mutex> bl(sh.mu);
  Branch *b = find_branch(sh, key);
  if (b == nullptr) return -2;
  if (b->completing) return -9;
  if (b->heuristic != Heuristic::kNone || b->state != BranchState::kPrepared || b->attached != 0) {
    return -128;
  }
  // Stays empty for a rollback and a hazard, which therefore drop every write of the branch.
  WriteSet apply;
  {
    std::lock_guard<std::mutex> d(data_mu);
    if (how == Heuristic::kCommit) apply = b->txn.writes;
    if (how == Heuristic::kMixed) {
      // Half the writes, rounded up: 3 writes apply (3 + 1) / 2 = 2, and a single write is
      // applied.
      size_t half = (b->txn.writes.size() + 1) / 2;
      for (const auto &kv : b->txn.writes) {
        if (apply.size() == half) break;
        apply.insert(kv);
      }
    }
  }
  // Set before the shard is unlocked: it is what turns away a second heuristic completion with -9
  // while the store is being written.
  b->completing = true;
  b->completing_by = 0;
  bl.unlock();
  std::string error;
  bool ok = durable(
      lk,
      [&](Store &s, std::string *e) {
        return s.complete_heuristically(key, static_cast<int32_t>(how), apply, e);
      },
      &error);
  bl.lock();
  // The shard was unlocked during the write, so the old pointer may be stale and the branch is
  // looked up again.
  b = find_branch(sh, key);
  if (b == nullptr) return -1;
  // Cleared and announced before the result is looked at, so that a failed write leaves the branch
  // prepared, with its writes and locks, and open to another attempt.
  b->completing = false;
  sh.cv.notify_all();
  if (!ok) return -1;
  {
    // Memory follows the store: the writes show only once the decision is durable, and the
    // branch's own set is emptied so that they cannot be applied twice.
    std::lock_guard<std::mutex> d(data_mu);
    apply_writes(apply);
    b->txn.writes.clear();
  }
  // After the writes are in place; released earlier, the locks would let another transaction read
  // the values from before the decision.
  release_locks(b->txn.owner);
  // The branch stays in its shard with this mark, so listings show the outcome and a second
  // heuristic completion gets -128.
  b->heuristic = how;
  return 0;
}

// Copies the branches shard by shard, holding each shard's mutex only while it is read. One value
// of now serves them all, so the idle times can be compared.
std::vector<BranchInfo> Engine::Impl::branch_list() {
  const Clock::time_point now = Clock::now();
  std::vector<BranchInfo> out;
  for (BranchShard &sh : shards) {
    std::lock_guard<std::mutex> g(sh.mu);
    std::lock_guard<std::mutex> d(data_mu);
    for (const auto &[name, b] : sh.branches) {
      BranchInfo i;
      i.name = name;
      // A branch marked for abort is shown as aborting whatever its stored state.
      i.state = b.abort_marked ? BranchState::kAborting : b.state;
      i.heuristic = b.heuristic;
      i.attached_session = b.attached;
      i.completing = b.completing;
      i.opt1 = b.opt1;
      i.rollback_only = b.rollback_only;
      i.mode = b.mode;
      i.writes = int(b.txn.writes.size());
      for (const auto &kv : locks.held(b.txn.owner)) i.locked_keys.push_back(kv.first);
      if (b.timed_out_if_idle()) {
        // An idle_since that was never set counts as no idle time; subtracting it would give the
        // whole age of the clock.
        const Clock::duration idle =
            b.idle_since == Clock::time_point{} ? Clock::duration{} : now - b.idle_since;
        i.idle = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
      }
      out.push_back(std::move(i));
    }
  }
  // Shard order says nothing to a reader; sorting by name gives the same order from call to call.
  std::sort(out.begin(), out.end(),
            [](const BranchInfo &x, const BranchInfo &y) { return x.name < y.name; });
  return out;
}

// Walks the session map, so the caller holds the engine's mutex, as Engine::sessions and
// admin_command do.
std::vector<SessionInfo> Engine::Impl::session_list() {
  std::vector<SessionInfo> out;
  for (const auto &[id, st] : sessions) {
    SessionInfo i;
    i.id = id;
    i.user = st->user;
    i.application = st->application;
    std::string attached;
    {
      // Names are copied under names_mu, which is released before a shard is locked, so the two
      // are not held together here. The copied branch name can be out of date by then, hence the
      // check below.
      std::lock_guard<std::mutex> g(st->names_mu);
      attached = st->attached;
      for (const auto &kv : st->cursors) i.cursors.push_back(kv.first);
      for (const auto &kv : st->statements) i.statements.push_back(kv.first);
    }
    if (!attached.empty()) {
      // The name counts only while the branch names the session back.
      BranchShard &sh = shard_of(attached);
      std::lock_guard<std::mutex> g(sh.mu);
      const Branch *b = find_branch(sh, attached);
      if (b != nullptr && b->attached == id) i.attached_branch = std::move(attached);
    }
    out.push_back(std::move(i));
  }
  return out;
}

// False means only that no such session exists. The caller holds the engine's mutex, which guards
// the map.
bool Engine::Impl::drop_session(uint32_t id, DropWhen when) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  // An own reference keeps the state alive even if ending the session takes it out of the map.
  std::shared_ptr<SessionState> st = it->second;
  if (when == DropWhen::kNow) {
    end_session_now(*st);  // a running request returns kDropped
    return true;
  }
  // The later forms only leave a mark, under the session's own mutex: one for the next request,
  // the other for the reply to it.
  std::lock_guard<std::mutex> g(st->mu);
  (when == DropWhen::kNextRequest ? st->drop_next : st->drop_reply_next) = true;
  return true;
}

// Takes r.lk itself, so it must come in unlocked, and goes out unlocked on both paths. The
// administrator check precedes the fault check, so other logins get the same refusal for every
// command.
Reply Engine::Impl::admin_command(Request &r, const std::vector<Token> &t) {
  r.lk.lock();
  Reply out;
  if (!r.st.admin) {
    out = fail_reply(Msg::kNotAdmin, "admin");
  } else if (!options.admin_fault_injection && injects_fault(t)) {
    out = fail_reply(Msg::kAdminFailed, "fault injection is not allowed on this server");
  } else {
    out = run_admin_command(r, t);
  }
  if (options.log) {
    // Refused commands are logged as well. The line is built under the lock and reported after it
    // is released, so that a slow log does not hold up the engine.
    std::vector<std::string> lines{audit_line(r.st, t, out)};
    r.lk.unlock();
    report(lines);
    return out;
  }
  r.lk.unlock();
  return out;
}

// Runs with r.lk held and must return with it held, since admin_command unlocks it. Each command
// tests its verb and its token count together, so a known verb with the wrong count, such as
// "drop" alone, falls through to "unknown command".
Reply Engine::Impl::run_admin_command(Request &r, const std::vector<Token> &t) {
  auto bad = [&](std::string_view what) { return fail_reply(Msg::kAdminFailed, what); };
  if (t.empty()) return bad("no command");
  if (lower_eq(t[0], "heuristic") && t.size() == 3) {
    // kNone doubles as "no word matched", so an unknown outcome is refused before the branch is
    // looked up.
    Heuristic how = Heuristic::kNone;
    if (lower_eq(t[1], "commit")) how = Heuristic::kCommit;
    if (lower_eq(t[1], "rollback")) how = Heuristic::kRollback;
    if (lower_eq(t[1], "hazard")) how = Heuristic::kHazard;
    if (lower_eq(t[1], "mixed")) how = Heuristic::kMixed;
    if (how == Heuristic::kNone) return bad("unknown heuristic outcome");
    int32_t rc = heuristic_complete(r.lk, t[2].text, how);
    if (rc == -2) return bad("no such branch");
    // Covers every other code, a failed store and a completion under way included.
    if (rc != 0) return bad("the branch is not prepared");
    return done();
  }
  if (lower_eq(t[0], "set") && t.size() == 3) {
    bool on = false;
    int64_t n = 0;
    if (lower_eq(t[1], "recovery_status") && to_int(t[2], &n) && n >= INT32_MIN && n <= INT32_MAX) {
      // Stored first: if that fails, the running value is unchanged and still agrees with the
      // store.
      if (!save_setting(r.lk, "recovery_status", int32_t(n))) return bad("not stored");
      recovery_status = int32_t(n);
      return done();
    }
    const bool suspended = lower_eq(t[1], "suspended_timeout_ms");
    if (suspended || lower_eq(t[1], "branch_timeout_ms")) {
      if (!to_int(t[2], &n) || n < 0 || n > kMaxBranchTimeoutMs) {
        return bad("expected milliseconds from 0 to 86400000");
      }
      (suspended ? suspended_timeout : branch_timeout) = std::chrono::milliseconds(n);
      // Wakes the waiter so that a shorter timeout is noticed now and not at the end of a wait
      // begun under the old one.
      reaper_cv.notify_all();
      return done();
    }
    // Checked before the name is: "set foo 5" answers "expected on or off", and "set foo on"
    // answers "unknown setting".
    if (!on_off(t[2], &on)) return bad("expected on or off");
    // Ties the word typed to the name in the store and to the member it switches, so a new on/off
    // setting is one more row. The stored names are those the setters of Engine use; a different
    // spelling would split one setting in two.
    struct Flag {
      const char *word;
      const char *setting;
      std::atomic<bool> Engine::Impl::*field;
    };
    static constexpr Flag kFlags[] = {
        {"dtm", "dtm_enabled", &Engine::Impl::dtm_enabled},
        {"systransactions", "systransactions", &Engine::Impl::systransactions},
        {"old_heuristic", "old_heuristic", &Engine::Impl::old_heuristic},
    };
    for (const Flag &f : kFlags) {
      if (!lower_eq(t[1], f.word)) continue;
      if (!save_setting(r.lk, f.setting, on ? 1 : 0)) return bad("not stored");
      this->*f.field = on;
      return done();
    }
    return bad("unknown setting");
  }
  if (lower_eq(t[0], "logins") && t.size() == 2) {
    bool on = false;
    if (!on_off(t[1], &on)) return bad("expected on or off");
    refuse = !on;
    // Drops a message left by refuse_logins, so that it does not return with the next "logins
    // off".
    refusal = ServerMessage{};
    return done();
  }
  if (lower_eq(t[0], "drop") && (t.size() == 2 || t.size() == 3)) {
    DropWhen when = DropWhen::kNow;
    if (t.size() == 3) {
      if (lower_eq(t[2], "next")) {
        when = DropWhen::kNextRequest;
      } else if (lower_eq(t[2], "reply")) {
        when = DropWhen::kAfterNextRequest;
      } else {
        return bad("expected next or reply");
      }
    }
    int64_t id = 0;
    // The range is checked before the cast to 32 bits, which would turn 4294967297 into session 1.
    if (!to_int(t[1], &id) || id <= 0 || id > UINT32_MAX) return bad("expected a session id");
    // A session that drops itself is only marked as no longer alive, because its own request is
    // the one running here.
    if (uint32_t(id) == r.st.id && when == DropWhen::kNow) {
      r.st.alive = false;
      return done();
    }
    if (!drop_session(uint32_t(id), when)) return bad("no such session");
    return done();
  }
  if (lower_eq(t[0], "abort") && t.size() == 2) {
    std::vector<std::string> lines;
    const int32_t rc = abort_branch(t[1].text, &lines);
    if (rc == -2) return bad("no such branch");
    if (rc == -9) return bad("the branch is being completed");
    if (rc != 0) return bad("the branch is prepared or heuristically completed");
    // The lines are reported without the engine's mutex, which is then taken again because
    // admin_command expects to release it.
    r.lk.unlock();
    report(lines);
    r.lk.lock();
    return done();
  }
  if (lower_eq(t[0], "delay") && t.size() == 3) {
    int64_t id = 0, ms = 0;
    // The limit of 3600000 ms is one hour.
    if (!to_int(t[1], &id) || !to_int(t[2], &ms) || ms < 0 || ms > 3600000) {
      return bad("expected a session id and milliseconds");
    }
    auto it = sessions.find(uint32_t(id));
    // The lookup above used the id cut to 32 bits, so its result counts only once the id is known
    // to be in range.
    if (id <= 0 || id > UINT32_MAX || it == sessions.end()) return bad("no such session");
    std::lock_guard<std::mutex> g(it->second->mu);
    it->second->delay = std::chrono::milliseconds(ms);
    return done();
  }
  if (lower_eq(t[0], "list") && t.size() == 2 && lower_eq(t[1], "branches")) {
    std::vector<std::vector<Value>> rows;
    for (const BranchInfo &b : branch_list()) {
      // The column holds 32 bits, so an idle time past 2147483647 ms, nearly 25 days, shows as
      // that value.
      const auto idle = std::min<int64_t>(b.idle.count(), INT32_MAX);
      // The values stand in the order of the columns below; a new one goes into both lists at the
      // same place.
      rows.push_back({Value::Char(b.name), Value::Char(state_name(b)),
                      Value::Int(int32_t(b.attached_session)), Value::Int(b.writes),
                      Value::Int(int32_t(idle))});
    }
    return listing({Column{"name", Type::kChar, 255}, Column{"state", Type::kChar, 32},
                    Column{"session", Type::kInt4, 4}, Column{"writes", Type::kInt4, 4},
                    Column{"idle_ms", Type::kInt4, 4}},
                   std::move(rows));
  }
  if (lower_eq(t[0], "list") && t.size() == 2 && lower_eq(t[1], "sessions")) {
    std::vector<std::vector<Value>> rows;
    for (const SessionInfo &s : session_list()) {
      rows.push_back({Value::Int(int32_t(s.id)), Value::Char(s.user), Value::Char(s.application),
                      Value::Char(s.attached_branch)});
    }
    return listing({Column{"id", Type::kInt4, 4}, Column{"user", Type::kChar, 255},
                    Column{"application", Type::kChar, 255}, Column{"branch", Type::kChar, 255}},
                   std::move(rows));
  }
  if (lower_eq(t[0], "list") && t.size() == 2 && lower_eq(t[1], "logins")) {
    std::vector<std::vector<Value>> rows;
    for (const LoginBackoff::Entry &e : backoff.list(Clock::now())) {
      // Rounded up, so a wait of 0.4 ms shows as 1 and a name that still has to wait never shows
      // 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(e.wait).count();
      rows.push_back({Value::Char(e.kind), Value::Char(e.name), Value::Int(int32_t(e.failures)),
                      Value::Int(int32_t(std::min<int64_t>(wait, INT32_MAX)))});
    }
    return listing({Column{"kind", Type::kChar, 4}, Column{"name", Type::kChar, 255},
                    Column{"failures", Type::kInt4, 4}, Column{"wait_ms", Type::kInt4, 4}},
                   std::move(rows));
  }
  if (lower_eq(t[0], "user") && t.size() >= 3 && lower_eq(t[1], "remove") && t.size() == 3) {
    if (users.count(t[2].text) == 0) return bad("no such user");
    std::string error;
    const std::string name = t[2].text;
    // The user leaves the store first and memory second; a failed write leaves both as they were.
    // Sessions of that user are not ended here.
    if (!durable(
            r.lk, [&](Store &s, std::string *e) { return s.remove_user(name, e); }, &error)) {
      return bad("not stored");
    }
    users.erase(name);
    return done();
  }
  if (lower_eq(t[0], "user") && t.size() >= 4 && lower_eq(t[1], "add")) {
    User u;
    u.name = t[2].text;
    u.password = t[3].text;
    u.dtm = false;
    // Options may follow in any order or repeat; one unknown word refuses the whole command before
    // anything is stored.
    for (size_t i = 4; i < t.size(); ++i) {
      if (lower_eq(t[i], "dtm")) {
        u.dtm = true;
      } else if (lower_eq(t[i], "admin")) {
        u.admin = true;
      } else {
        return bad("expected dtm or admin");
      }
    }
    // 255 is also the width of the user column in "list sessions". An empty name gets the same
    // answer as one too long.
    if (u.name.empty() || u.name.size() > 255 || u.password.size() > 255) {
      return bad("name or password too long");
    }
    if (!put_user(r.lk, u, false)) return bad("the user exists or was not stored");
    return done();
  }
  return bad("unknown command");
}

// ---- Engine's C++ API ------------------------------------------------------------------

int32_t Engine::heuristic_complete(std::string_view branch, Heuristic how) {
  // A unique_lock, not a lock_guard, because the inner call hands it on to durable. An engine that
  // is not open answers -1, the code of a failed store.
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (!impl_->open) return -1;
  return impl_->heuristic_complete(lk, branch, how);
}

// Stores the setting and then switches it. With the engine closed or the write failed nothing
// changes, and the caller is not told; the three setters below work the same way.
void Engine::set_old_heuristic_mode(bool on) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (impl_->open && impl_->save_setting(lk, "old_heuristic", on ? 1 : 0)) {
    impl_->old_heuristic = on;
  }
}

void Engine::set_dtm_enabled(bool on) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (impl_->open && impl_->save_setting(lk, "dtm_enabled", on ? 1 : 0)) impl_->dtm_enabled = on;
}

void Engine::set_systransactions(bool present) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (impl_->open && impl_->save_setting(lk, "systransactions", present ? 1 : 0)) {
    impl_->systransactions = present;
  }
}

void Engine::set_recovery_status(int32_t status) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (impl_->open && impl_->save_setting(lk, "recovery_status", status)) {
    impl_->recovery_status = status;
  }
}

// Appends, so several calls queue their replies in order. The engine's mutex keeps the session in
// the map while its own mutex is taken; false means no such session.
bool Engine::script_next(uint32_t session, std::vector<Item> items) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end()) return false;
  std::lock_guard<std::mutex> s(it->second->mu);
  it->second->script.push_back(std::move(items));
  return true;
}

bool Engine::drop_session(uint32_t session, DropWhen when) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->drop_session(session, when);
}

void Engine::drop_next_login() {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A flag and not a count: two calls before a login ask for no more than one.
  impl_->drop_next_login = true;
}

// The message is replaced in either case, so turning refusals off also discards the earlier text.
void Engine::refuse_logins(bool on, ServerMessage message) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->refuse = on;
  impl_->refusal = std::move(message);
}

bool Engine::delay_next(uint32_t session, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end()) return false;
  std::lock_guard<std::mutex> s(it->second->mu);
  // Replaces a delay set before; delays do not add up. The hour's limit of the "delay" command is
  // not applied here.
  it->second->delay = delay;
  return true;
}

std::vector<BranchInfo> Engine::branches() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->branch_list();
}

std::vector<SessionInfo> Engine::sessions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->session_list();
}

void Engine::set_commit_write_hook(WriteHook hook) {
  // The hook has a mutex of its own, so setting it does not wait for a holder of the engine's.
  std::lock_guard<std::mutex> g(impl_->hook_mu);
  impl_->hook = std::move(hook);
}

}  // namespace qvs
