// The key-value commands and the system queries. A command in a branch works in the
// branch's transaction; outside one, each command is its own transaction, durable before
// its reply. Locks are taken before anything is read and kept to the transaction's end.
#include <charconv>
#include <utility>

#include "internal.h"

namespace qvs {
namespace {

constexpr int32_t kSystransactionsId = 5100;

// A heuristic outcome hides everything else. Next comes the abort mark, which an asynchronous
// rollback sets without changing b.state, so it has to be checked before the state is reported.
int32_t systransactions_state(const Branch &b) {
  switch (b.heuristic) {
    case Heuristic::kCommit:
      return 65548;
    case Heuristic::kRollback:
      return 65549;
    case Heuristic::kHazard:
      return 65550;
    case Heuristic::kMixed:
      return 65551;
    case Heuristic::kNone:
      break;
  }
  return b.abort_marked ? static_cast<int32_t>(BranchState::kAborting)
                        : static_cast<int32_t>(b.state);
}

Reply one_int(const char *column, std::vector<int32_t> values) {
  std::vector<std::vector<Value>> rows;
  for (int32_t v : values) rows.push_back({Value::Int(v)});
  // The count is taken before the rows are moved into the reply. An empty list gives a result with
  // no rows and a count of 0.
  const int32_t n = int32_t(rows.size());
  Reply out;
  out.items.push_back(row_result({Column{column, Type::kInt4, 4}}, std::move(rows)));
  out.items.push_back(cmd_done(n));
  return out;
}

}  // namespace

namespace {

// Looks up the value the transaction sees: its own write if there is one, otherwise the committed
// one. An empty optional in writes is a deletion, so the key reads as absent even while data still
// has it. The pointer goes into one of the maps and is good only until that entry changes.
const std::string *current(const Engine::Impl &e, const Txn &t, const std::string &key) {
  auto w = t.writes.find(key);
  if (w != t.writes.end()) return w->second ? &*w->second : nullptr;
  auto d = e.data.find(key);
  return d == e.data.end() ? nullptr : &d->second;
}

struct Acquired {
  bool ok = false;
  Reply failure;
};

// Takes the locks a command needs, waiting for each up to the lock-wait time-out, with
// data_mu held (dl). A branch marked for rollback meanwhile gives up.
Acquired acquire(Engine::Impl &e, Request &r, std::unique_lock<std::mutex> &dl,
                 const HeldBranch &held, uint64_t owner,
                 const std::vector<std::pair<std::string, LockMode>> &need) {
  // On failure the locks already obtained stay with the owner. The callers release them when the
  // command runs outside a branch; a branch keeps them.
  Acquired a;
  // The deadline is set once for the whole list, so all the waits of a select * share one
  // lock_wait_timeout.
  Clock::time_point deadline = Clock::now() + e.options.lock_wait_timeout;
  auto aborted = [&] { return held.branch != nullptr && held.branch->abort_marked.load(); };
  for (const auto &entry : need) {
    // Named copies: a lambda may not capture structured bindings on every compiler we build with.
    const auto &key = entry.first;
    const auto mode = entry.second;
    // The wait ends as ready either because the lock can be had or because the branch was marked
    // for rollback. Each pass therefore tests the mark first, and only try_lock actually takes the
    // lock.
    for (;;) {
      if (aborted()) {
        a.failure = e.fail_reply(Msg::kBranchAborted, held.name);
        return a;
      }
      if (e.locks.try_lock(owner, key, mode)) break;
      WaitEnd w = e.wait(r, dl, e.data_cv, deadline,
                         [&] { return aborted() || e.locks.can_lock(owner, key, mode); });
      if (w == WaitEnd::kTimeout) {
        a.failure = e.fail_reply(Msg::kLockTimeout, key);
        return a;
      }
      if (w != WaitEnd::kReady) {
        a.failure = e.ended_reply(w);
        return a;
      }
    }
  }
  a.ok = true;
  return a;
}

std::vector<std::pair<std::string, LockMode>> locks_needed(const Engine::Impl &e, const Txn &t,
                                                           const Command &c) {
  std::vector<std::pair<std::string, LockMode>> need;
  if (c.op == Command::kSelectAll) {
    // Every key that exists or that someone is changing: a writer's new key is waited for
    // like an old one.
    std::map<std::string, bool> keys;
    for (const auto &kv : e.data) keys.emplace(kv.first, true);
    for (const std::string &k : e.locks.keys()) keys.emplace(k, true);
    for (const auto &kv : t.writes) keys.emplace(kv.first, true);
    // The map works as a sorted set: with a and b in data and b and c in the lock table, the locks
    // needed are a, b and c, each once.
    for (const auto &kv : keys) need.emplace_back(kv.first, LockMode::kShared);
  } else {
    // The key is locked whether or not it exists, so two inserts of the same new key cannot both
    // pass the duplicate check.
    need.emplace_back(c.key, c.is_read() ? LockMode::kShared : LockMode::kExclusive);
  }
  return need;
}

std::vector<std::vector<Value>> read_rows(const Engine::Impl &e, const Txn &t, const Command &c) {
  std::vector<std::vector<Value>> rows;
  if (c.op == Command::kSelectOne) {
    if (const std::string *v = current(e, t, c.key)) {
      rows.push_back({Value::Char(c.key), Value::Char(*v)});
    }
    return rows;
  }
  // Merges two maps sorted by key. With a=1, b=2, c=3 committed and writes that delete b and set
  // d=4, the rows are a, c and d.
  auto d = e.data.begin();
  auto w = t.writes.begin();
  while (d != e.data.end() || w != t.writes.end()) {
    if (w == t.writes.end() || (d != e.data.end() && d->first < w->first)) {
      rows.push_back({Value::Char(d->first), Value::Char(d->second)});
      ++d;
      continue;
    }
    // The transaction's own write replaces the committed row of the same key, so that row is
    // skipped, even when the write is a deletion.
    if (d != e.data.end() && d->first == w->first) ++d;
    if (w->second) rows.push_back({Value::Char(w->first), Value::Char(*w->second)});
    ++w;
  }
  return rows;
}

}  // namespace

bool Engine::Impl::select_rows(Request &r, const Command &c, std::vector<std::vector<Value>> *rows,
                               Reply *failure) {
  // The branch is looked up before data_mu is taken. dtm_rpc takes data_mu while holding a shard's
  // mutex, so going to a shard with data_mu held would reverse that order and could deadlock.
  const HeldBranch held = attached_branch(r.st, true);
  Branch *b = held.branch;
  if (b != nullptr && b->abort_marked) {
    *failure = fail_reply(Msg::kBranchAborted, held.name);
    return false;
  }
  // Outside a branch this temporary transaction, with its own lock owner and no writes, takes the
  // place of the branch's.
  Txn local;
  local.owner = next_owner++;
  Txn &t = b != nullptr ? b->txn : local;
  std::unique_lock<std::mutex> dl(data_mu);
  Acquired a = acquire(*this, r, dl, held, t.owner, locks_needed(*this, t, c));
  if (a.ok) *rows = read_rows(*this, t, c);
  // Runs after a failed acquire too, since some of the locks may have been obtained before the
  // failure. The rows have been read by now.
  if (b == nullptr && locks.release_all(local.owner)) data_cv.notify_all();
  if (!a.ok) *failure = std::move(a.failure);
  return a.ok;
}

Reply Engine::Impl::execute(Request &r, const Command &c) {
  if (c.is_read()) {
    std::vector<std::vector<Value>> rows;
    Reply out;
    if (!select_rows(r, c, &rows, &out)) return out;
    const int32_t n = int32_t(rows.size());
    out.items.push_back(row_result(kv_columns(), std::move(rows)));
    out.items.push_back(cmd_done(n));
    return out;
  }
  const HeldBranch held = attached_branch(r.st, true);
  Branch *b = held.branch;
  if (b != nullptr && b->abort_marked) return fail_reply(Msg::kBranchAborted, held.name);
  Txn local;
  local.owner = next_owner++;
  Txn &t = b != nullptr ? b->txn : local;
  std::unique_lock<std::mutex> dl(data_mu);
  // Every return from here on must go through finish: one that skips it would leave the local
  // transaction's locks held with nobody to release them.
  auto finish = [&](Reply reply) {
    if (b == nullptr && locks.release_all(local.owner)) data_cv.notify_all();
    return reply;
  };
  Acquired a = acquire(*this, r, dl, held, t.owner, locks_needed(*this, t, c));
  if (!a.ok) return finish(std::move(a.failure));

  // Points into data or t.writes and is used only within the switch, before either map is changed.
  const std::string *now = current(*this, t, c.key);
  std::optional<std::string> after;
  int32_t count = 1;
  switch (c.op) {
    case Command::kInsert:
      // A key the branch itself deleted earlier counts as absent, so it can be inserted again.
      if (now != nullptr) return finish(fail_reply(Msg::kDuplicateKey, c.key));
      after = c.value;
      break;
    case Command::kUpdateSet:
      // Updating or deleting a missing key is not an error: it reports 0 rows and writes nothing.
      if (now == nullptr) return finish(Reply{{cmd_done(0)}, false});
      after = c.value;
      break;
    case Command::kUpdateAdd: {
      if (now == nullptr) return finish(Reply{{cmd_done(0)}, false});
      int64_t v = 0;
      auto [p, ec] = std::from_chars(now->data(), now->data() + now->size(), v);
      // The whole stored value must be a number: an empty value, 12x, or one outside int64_t is
      // refused.
      if (ec != std::errc() || p != now->data() + now->size() || now->empty()) {
        return finish(fail_reply(Msg::kNotANumber, c.key));
      }
      int64_t sum = 0;
      // Adding 1 to 9223372036854775807 is refused here, and the stored value stays as it was.
      if (__builtin_add_overflow(v, c.amount, &sum)) {
        return finish(fail_reply(Msg::kOverflow, c.key));
      }
      after = std::to_string(sum);
      break;
    }
    case Command::kDelete:
      if (now == nullptr) return finish(Reply{{cmd_done(0)}, false});
      after = std::nullopt;
      break;
    // Reads returned at the top, so of these only kAdmin can arrive here, and it is refused.
    case Command::kSelectOne:
    case Command::kSelectAll:
    case Command::kAdmin:
      return finish(fail_reply(Msg::kSyntax, "select"));
  }
  // In a branch the change is only recorded, replacing any earlier write of the same key. Later
  // commands of the branch see it through current(), while data stays unchanged until the commit.
  if (b != nullptr) {
    t.writes[c.key] = std::move(after);
    return finish(Reply{{cmd_done(count)}, false});
  }
  WriteSet writes;
  // Copied rather than moved, because after is needed again below to update data.
  writes[c.key] = after;
  WriteHook h = write_hook();
  std::string error;
  // The store is written before memory, so a storage failure leaves data unchanged. The exclusive
  // lock on the key is held throughout, which keeps other transactions from changing it meanwhile.
  if (!durable(
          dl, [&](Store &s, std::string *e) { return s.commit("", false, writes, h, e); },
          &error)) {
    return finish(fail_reply(Msg::kStorage, error));
  }
  if (after) {
    data[c.key] = std::move(*after);
  } else {
    data.erase(c.key);
  }
  // The locks go only after data has the new value, so a waiter that gets the key next reads the
  // committed result.
  return finish(Reply{{cmd_done(count)}, false});
}

Reply Engine::Impl::system_query(Request &r, const SystemQuery &q) {
  (void)r;
  switch (q.kind) {
    case SystemQuery::kEnableDtm:
      return one_int("value", {dtm_enabled ? 1 : 0});
    case SystemQuery::kSystransactionsId:
      // With systransactions off this query returns no rows, whereas the branch state query below
      // fails with a message.
      return one_int("id", systransactions ? std::vector<int32_t>{kSystransactionsId}
                                           : std::vector<int32_t>{});
    case SystemQuery::kBranchState: {
      if (!systransactions) return fail_reply(Msg::kNoSystransactions);
      if (q.too_long) return fail_reply(Msg::kTooLong, q.branch.substr(0, 32));
      BranchShard &sh = shard_of(q.branch);
      std::vector<int32_t> state;
      {
        std::lock_guard<std::mutex> g(sh.mu);
        // An unknown branch adds nothing, so the answer is an empty result, not an error. The
        // state is read under the shard's mutex, which is released before the reply is built.
        if (const Branch *b = find_branch(sh, q.branch)) state.push_back(systransactions_state(*b));
      }
      return one_int("state", std::move(state));
    }
    case SystemQuery::kNone:
      break;
  }
  return fail_reply(Msg::kSyntax, "select");
}

}  // namespace qvs
