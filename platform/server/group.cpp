// Group commit: concurrent durable writes share one SQLite transaction and so one fsync.
//
// Whoever finds no group being written becomes the leader: under db_mu it takes every write
// queued so far (its own among them), runs each in a savepoint of one transaction and commits
// once. Writes queued while it syncs wait for the next group, whose leader is the first of
// them: it is told before this group's writers are, so that the next sync starts at once.
// Nobody is answered before the commit that holds its write has returned. Each writer waits
// on its own write's mutex and condition variable, and is told after the teller has let go
// of them, so that a woken writer meets nobody on a lock: not the leader, not the rest of
// its group, not the next group's writers queueing. (The write is shared with the leader,
// so it outlives the telling.)
#include <utility>

#include "internal.h"

namespace qvs {

namespace {

void fail_write(Engine::Impl::PendingWrite &w, const std::string &why) {
  w.ok = false;
  if (w.error != nullptr && w.error->empty()) *w.error = why;
}

}  // namespace

void Engine::Impl::write_in_group(const std::shared_ptr<PendingWrite> &w) {
  bool leads = false;
  {
    std::lock_guard<std::mutex> q(group_mu);
    group_queue.push_back(w);
    ++group_stats.waiting;
    leads = !std::exchange(group_leader, true);
  }
  if (!leads) {
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait(l, [&] { return w->state != PendingWrite::kWaiting; });
    if (w->state == PendingWrite::kDone) return;
  }
  lead_group();
}

void Engine::Impl::lead_group() {
  std::vector<std::shared_ptr<PendingWrite>> group;
  {
    std::lock_guard<std::mutex> g(db_mu);
    {
      // Whoever queued while this leader waited for the file rides along; its own write
      // is among them.
      std::lock_guard<std::mutex> q(group_mu);
      group.swap(group_queue);
      group_stats.writing = static_cast<uint32_t>(group.size());
      group_stats.waiting -= group_stats.writing;
    }
    write_group(group);
  }
  std::shared_ptr<PendingWrite> next;
  {
    std::lock_guard<std::mutex> q(group_mu);
    group_stats.writes += group.size();
    ++group_stats.groups;
    group_stats.writing = 0;
    if (group_queue.empty()) {
      group_leader = false;
    } else {
      next = group_queue.front();  // group_leader stays set: it is handed on
    }
  }
  auto tell = [](PendingWrite &p, uint32_t what) {
    {
      std::lock_guard<std::mutex> l(p.mu);
      p.state = what;
    }
    p.cv.notify_one();
  };
  if (next != nullptr) tell(*next, PendingWrite::kLead);
  for (const std::shared_ptr<PendingWrite> &p : group) tell(*p, PendingWrite::kDone);
}

void Engine::Impl::write_group(const std::vector<std::shared_ptr<PendingWrite>> &group) {
  std::string error;
  if (group.empty()) return;  // never: the leader's own write is in it
  if (!store.is_open() || !store.begin_group(&error)) {
    for (const std::shared_ptr<PendingWrite> &p : group) {
      fail_write(*p, store.is_open() ? error : "the database file is closed");
    }
    return;
  }
  size_t first = 0;  // the first write of the open transaction
  for (size_t i = 0; i < group.size(); ++i) {
    PendingWrite &p = *group[i];
    p.ok = p.run(p.fn, store, p.error);
    if (store.in_transaction()) continue;
    // Its failure ended the transaction, and the writes before it are gone: they fail too,
    // and the rest start a new one.
    const std::string why = p.error != nullptr ? *p.error : "the database file failed";
    for (size_t j = first; j < i; ++j) fail_write(*group[j], why);
    first = i + 1;
    if (first < group.size() && !store.begin_group(&error)) {
      for (size_t j = first; j < group.size(); ++j) fail_write(*group[j], error);
      return;
    }
  }
  if (first < group.size() && !store.commit_group(&error)) {
    for (size_t j = first; j < group.size(); ++j) fail_write(*group[j], error);
  }
}

DurableStats Engine::durable_stats() const {
  std::lock_guard<std::mutex> q(impl_->group_mu);
  return impl_->group_stats;
}

}  // namespace qvs
