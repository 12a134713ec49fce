// The engine's life: opening the file and bringing back what it holds, the registry of open
// servers, closing. Logins and users: login.cpp.
#include <cstdio>
#include <utility>

#include "internal.h"

namespace qvs {
namespace {

// Failed logins of a user or peer are held against it until this long after the last one.
constexpr auto kForgetFailedLogins = std::chrono::minutes(15);

std::mutex g_registry_mu;
// Weak references, so being registered does not keep an engine alive. The transparent comparison
// lets find() look up a string_view without building a string.
std::map<std::string, std::weak_ptr<Engine>, std::less<>> g_registry;

}  // namespace

// Uses id as an index into kMessages, so that table must stay in the order of Msg.
ServerMessage make_message(Msg id, std::string_view server, std::string_view arg,
                           std::string_view proc) {
  const MsgDef &d = kMessages[static_cast<size_t>(id)];
  // At most 64 bytes of the argument reach the text: a name of 100 bytes is cut to its first 64.
  std::string a(arg.substr(0, 64));
  std::string text;
  std::string_view fmt = d.text;
  size_t pos = fmt.find("%s");
  if (pos == std::string_view::npos) {
    text = std::string(fmt);
  } else {
    // Only the first "%s" is replaced. With the format "no %s here", pos is 3, so the text is "no
    // ", the argument and, from offset 5, " here". The argument is never read as a format itself.
    text = std::string(fmt.substr(0, pos)) + a + std::string(fmt.substr(pos + 2));
  }
  ServerMessage m;
  m.number = d.number;
  m.severity = d.severity;
  m.state = 1;
  m.text = std::move(text);
  m.server = std::string(server);
  m.proc = std::string(proc);
  return m;
}

std::vector<Column> kv_columns() {
  return {Column{"key", Type::kChar, int32_t(kMaxKey)},
          Column{"value", Type::kChar, int32_t(kMaxValue)}};
}

ServerMessage Engine::Impl::msg(Msg id, std::string_view arg, std::string_view proc) const {
  return make_message(id, options.server_name, arg, proc);
}

Reply Engine::Impl::fail_reply(Msg id, std::string_view arg) const {
  Reply r;
  r.items.push_back(message(msg(id, arg)));
  r.items.push_back(cmd_fail());
  return r;
}

// A name hashes to the same shard every time while the process runs, so locking that shard's mu is
// enough to guard the branch.
BranchShard &Engine::Impl::shard_of(std::string_view name) {
  return shards[std::hash<std::string_view>{}(name) % kBranchShards];
}

// Call with sh.mu held; the pointer is good only until the branch is erased from the shard.
Branch *Engine::Impl::find_branch(BranchShard &sh, std::string_view name) {
  auto it = sh.branches.find(std::string(name));
  return it == sh.branches.end() ? nullptr : &it->second;
}

void Engine::Impl::release_locks(uint64_t owner) {
  bool released = false;
  {
    std::lock_guard<std::mutex> d(data_mu);
    released = locks.release_all(owner);
  }
  if (released) data_cv.notify_all();
}

// An entry without a value is a delete. Values are moved out, so the write set is spent
// afterwards. The caller holds data_mu.
void Engine::Impl::apply_writes(WriteSet &writes) {
  for (auto &[key, value] : writes) {
    if (value) {
      data[key] = std::move(*value);
    } else {
      data.erase(key);
    }
  }
}

size_t Engine::Impl::locks_held(uint64_t owner) const {
  std::lock_guard<std::mutex> d(data_mu);
  return locks.held(owner).size();
}

// Taking and dropping data_mu before the notify closes a gap: a waiter that tested its condition
// just before the caller changed it is really asleep by then, and cannot miss the wake-up.
void Engine::Impl::wake_lock_waits() {
  { std::lock_guard<std::mutex> d(data_mu); }
  data_cv.notify_all();
}

// Call with sh.mu held. With commit set, its writes go into the data first; with null, the
// branch's work is simply dropped. The reference b is dead on return.
void Engine::Impl::erase_branch(BranchShard &sh, Branch &b, WriteSet *commit) {
  bool released = false;
  {
    std::lock_guard<std::mutex> d(data_mu);
    if (commit != nullptr) apply_writes(*commit);
    // Released under the same data_mu hold as the writes, so whoever gets one of these locks next
    // sees the committed values.
    released = locks.release_all(b.txn.owner);
  }
  if (released) data_cv.notify_all();
  // Moved out first because erasing destroys the branch, and its own name must not be the key
  // being looked up meanwhile.
  std::string name = std::move(b.name);
  sh.branches.erase(name);
  sh.cv.notify_all();
}

// Returns an empty HeldBranch when the session has no branch, when the branch is gone or belongs
// to another session, or when work is asked for on one with rollback_hold set.
HeldBranch Engine::Impl::attached_branch(SessionState &st, bool for_work) {
  HeldBranch h;
  if (st.attached.empty()) return h;
  BranchShard &sh = shard_of(st.attached);
  std::lock_guard<std::mutex> g(sh.mu);
  Branch *b = find_branch(sh, st.attached);
  if (b == nullptr || b->attached != st.id) return h;
  if (for_work && b->rollback_hold) return h;
  h.branch = b;
  h.name = st.attached;
  return h;
}

void Engine::Impl::forget_attached(SessionState &st) {
  std::lock_guard<std::mutex> g(st.names_mu);
  st.attached.clear();
}

void Engine::Impl::end_session(SessionState &st) {
  // The erase doubles as the once-only test: a second call finds no entry and leaves everything
  // alone.
  if (sessions.erase(st.id) == 0) return;
  st.alive = false;
  std::string attached;
  {
    std::lock_guard<std::mutex> g(st.names_mu);
    // Taken into a local so that names_mu is free again before the shard's mutex is locked.
    attached = std::move(st.attached);
    st.attached.clear();
    st.cursors.clear();
    st.statements.clear();
  }
  if (!attached.empty()) {
    BranchShard &sh = shard_of(attached);
    std::lock_guard<std::mutex> g(sh.mu);
    Branch *b = find_branch(sh, attached);
    // The name may by now stand for a branch held by another session, which must not be touched.
    if (b != nullptr && b->attached == st.id) {
      if (b->rollback_hold) {
        // With rollback_hold the branch stays, detached, and its idle time starts counting here;
        // waiters on the shard are told it is free.
        b->attached = 0;
        b->idle_since = Clock::now();
        b->rollback_hold = false;
        sh.cv.notify_all();
      } else {
        // Work that was never prepared does not outlive its session.
        erase_branch(sh, *b);
      }
    }
  }
  cv.notify_all();
}

void Engine::Impl::end_session_now(SessionState &st) {
  bool busy = false;
  {
    std::lock_guard<std::mutex> g(st.mu);
    if (!st.alive) return;
    // Seen dead by its next request, or, when one runs, by that request as it ends.
    st.alive = false;
    busy = st.busy;
  }
  if (busy) {
    wake_waits();
  } else {
    end_session(st);  // nothing once the engine has closed: its sessions are gone
  }
}

void Engine::Impl::wake_waits() {
  for (BranchShard &sh : shards) {
    { std::lock_guard<std::mutex> g(sh.mu); }
    sh.cv.notify_all();
  }
  wake_lock_waits();
  cv.notify_all();
}

// Hands out a copy, so the hook can be called without hook_mu held and replaced meanwhile.
Engine::WriteHook Engine::Impl::write_hook() const {
  std::lock_guard<std::mutex> g(hook_mu);
  return hook;
}

bool Engine::Impl::save_setting(std::unique_lock<std::mutex> &lk, const char *name, int32_t value) {
  std::string error;
  return durable(
      lk, [&](Store &s, std::string *e) { return s.set_setting(name, value, e); }, &error);
}

// Fills the memory state from the file. Neither mu nor the shard locks are taken, since open() has
// not handed the engine to anyone yet. On failure the store is left closed.
bool Engine::Impl::start(std::string *error) {
  std::lock_guard<std::mutex> g(db_mu);
  if (!store.open(path, error)) return false;
  StoredState s;
  if (!store.load(&s, error)) {
    store.close();
    return false;
  }
  data = std::move(s.kv);
  for (StoredUser &u : s.users) users[u.name] = std::move(u);
  // A setting missing from the file takes its default, so a new file starts with dtm_enabled and
  // systransactions on and old_heuristic off.
  auto setting = [&](const char *name, int32_t def) {
    auto it = s.settings.find(name);
    return it == s.settings.end() ? def : it->second;
  };
  dtm_enabled = setting("dtm_enabled", 1) != 0;
  systransactions = setting("systransactions", 1) != 0;
  old_heuristic = setting("old_heuristic", 0) != 0;
  recovery_status = setting("recovery_status", 0);
  for (StoredBranch &sb : s.branches) {
    Branch &b = shard_of(sb.name).branches.try_emplace(sb.name).first->second;
    b.name = sb.name;
    b.state = BranchState::kPrepared;
    b.heuristic = static_cast<Heuristic>(sb.heuristic);
    b.mode = sb.mode;
    b.opt1 = sb.opt1;
    // Owner numbers are handed out afresh at each start; the stored locks are taken again under
    // the new one.
    b.txn.owner = next_owner++;
    // A heuristically completed branch has had its outcome already, so it comes back with its code
    // only, without writes or locks.
    if (b.heuristic == Heuristic::kNone) {
      b.txn.writes = std::move(sb.writes);
      for (const auto &[key, exclusive] : sb.locks) {
        locks.try_lock(b.txn.owner, key, exclusive ? LockMode::kExclusive : LockMode::kShared);
      }
    }
  }
  return true;
}

// Does nothing unless open is set, which makes repeated calls harmless. The order matters: refuse
// new work, wake the blocked, wait for the running, then clear memory and close the file.
void Engine::Impl::stop() {
  std::unique_lock<std::mutex> lk(mu);
  if (!open) return;
  open = false;
  wake_waits();
  reaper_cv.notify_all();
  if (reaper.joinable()) {
    // The reaper has to be able to take mu to finish, so joining it with mu held could wait
    // forever.
    lk.unlock();
    reaper.join();
    lk.lock();
  }
  // The wait gives up mu while it sleeps, so running requests can finish; only then are the tables
  // they use cleared.
  cv.wait(lk, [&] { return inflight == 0; });
  for (auto &kv : sessions) {
    SessionState &st = *kv.second;
    st.alive = false;
    std::lock_guard<std::mutex> g(st.names_mu);
    st.attached.clear();
    st.cursors.clear();
    st.statements.clear();
  }
  sessions.clear();
  for (BranchShard &sh : shards) {
    std::lock_guard<std::mutex> g(sh.mu);
    // Clears memory only: prepared branches are still in the file, and start() brings them back.
    sh.branches.clear();
  }
  {
    std::lock_guard<std::mutex> d(data_mu);
    locks = LockTable();
    data.clear();
  }
  cv.notify_all();
  lk.unlock();
  // A group leader holds db_mu while it writes, so a group under way is finished before the file
  // closes; a later one fails its writes as closed.
  std::lock_guard<std::mutex> g(db_mu);
  store.close();
}

// ---- Engine ------------------------------------------------------------------------------

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  close();
}

std::shared_ptr<Engine> Engine::open(const std::string &path, EngineOptions options,
                                     std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (options.server_name.empty() || options.server_name.size() > 255) {
    *error = "the server name must have 1 to 255 characters";
    return nullptr;
  }
  // The name is claimed before the file is touched, and held while the file opens, so that
  // a second server of the same name neither opens nor locks anything.
  std::unique_lock<std::mutex> registry(g_registry_mu, std::defer_lock);
  if (options.register_name) {
    registry.lock();
    auto it = g_registry.find(options.server_name);
    // An expired entry belongs to an engine already being destroyed, so its name counts as free.
    if (it != g_registry.end() && !it->second.expired()) {
      *error = "a server named " + options.server_name + " is open already";
      return nullptr;
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->path = path;
  impl->options = std::move(options);
  impl->backoff.configure(
      {impl->options.login_backoff, impl->options.login_backoff_max, kForgetFailedLogins});
  if (!impl->start(error)) return nullptr;
  {
    std::unique_lock<std::mutex> lk(impl->mu);
    // Set before the users are stored, because stop() on the failure path below would otherwise
    // return without closing the file.
    impl->open = true;
    for (const User &u : impl->options.users) {
      if (impl->users.count(u.name) == 0 && !impl->put_user(lk, u, false)) {
        *error = "could not store user " + u.name;
        // stop() locks mu itself, and the mutex is not recursive.
        lk.unlock();
        impl->stop();
        return nullptr;
      }
    }
  }
  impl->start_reaper();
  auto engine = std::make_shared<Engine>(impl);
  // The registry lock taken above is still held, so no other open() can have claimed the name in
  // between.
  if (impl->options.register_name) g_registry[impl->options.server_name] = engine;
  return engine;
}

std::shared_ptr<Engine> Engine::find(std::string_view server_name) {
  // Declared before the lock: if this turns out to be the last reference, the engine is
  // destroyed (and unregisters itself) after the registry lock is given up.
  std::shared_ptr<Engine> e;
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = g_registry.find(server_name);
    if (it != g_registry.end()) e = it->second.lock();
  }
  // close() shuts the engine before removing its entry, so a closed engine can still be found here
  // for a moment.
  if (e != nullptr && !e->is_open()) e.reset();
  return e;
}

const std::string &Engine::server_name() const {
  return impl_->options.server_name;
}
const std::string &Engine::path() const {
  return impl_->path;
}

bool Engine::is_open() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->open;
}

void Engine::close() {
  impl_->stop();
  if (impl_->options.register_name) {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = g_registry.find(impl_->options.server_name);
    if (it != g_registry.end()) {
      auto e = it->second.lock();
      // In the destructor the weak reference has already expired, hence the null case. A live
      // entry for another engine means the name was claimed again, and it stays.
      if (e == nullptr || e.get() == this) g_registry.erase(it);
    }
  }
}

// Nothing is ever left half-written between requests, so dying and closing differ only in
// what the dead process could still have done: neither writes anything more.
void Engine::crash() {
  close();
}

}  // namespace qvs
