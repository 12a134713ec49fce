// Group commit: concurrent durable writes share one SQLite transaction, and the groups
// committed while the log is being synced share the next sync.
//
// Whoever finds no group being written becomes the leader: under db_mu it takes every write
// queued so far (its own among them), runs each in a savepoint of one transaction and
// commits once; then the next leader may write. A committed write waits for a sync of the
// log that begins after its commit. One sync runs at a time: a committed writer that finds
// none running runs it, for every write committed before it began; those committed while it
// runs wait for the next, which one of them runs. Nobody is answered before the sync that
// covers its write has returned.
#include <utility>

#include "internal.h"

namespace qvs {

namespace {

void fail_write(Engine::Impl::PendingWrite &w, const std::string &why) {
  w.ok = false;
  if (w.error != nullptr && w.error->empty()) *w.error = why;
}

}  // namespace

void Engine::Impl::write_in_group(PendingWrite &w) {
  std::unique_lock<std::mutex> q(group_mu);
  group_queue.push_back(&w);
  ++group_stats.waiting;
  for (;;) {
    if (w.done) return;
    if (!w.taken && !group_leader) {
      lead_group(q);
    } else if (w.committed && !sync_running) {
      sync_committed(q);
    } else {
      w.cv.wait(q);
    }
  }
}

void Engine::Impl::lead_group(std::unique_lock<std::mutex> &q) {
  group_leader = true;
  q.unlock();
  std::vector<PendingWrite *> group;
  {
    std::lock_guard<std::mutex> g(db_mu);
    q.lock();
    // Whoever queued while this leader waited for the file rides along.
    group.swap(group_queue);
    for (PendingWrite *p : group) p->taken = true;
    group_stats.writing += static_cast<uint32_t>(group.size());
    group_stats.waiting -= static_cast<uint32_t>(group.size());
    q.unlock();
    write_group(group);
    q.lock();
  }
  ++group_stats.groups;
  group_leader = false;
  if (!group_queue.empty()) group_queue.front()->cv.notify_one();
  // A write that failed has nothing to wait for; the others wait for a sync, the leader's
  // own among them (its loop runs that sync when none is running).
  for (PendingWrite *p : group) {
    if (p->ok) {
      p->committed = true;
      unsynced.push_back(p);
    } else {
      finish_write(*p);
    }
  }
  if (!sync_running && !unsynced.empty()) unsynced.front()->cv.notify_one();
}

void Engine::Impl::sync_committed(std::unique_lock<std::mutex> &q) {
  sync_running = true;
  std::vector<PendingWrite *> batch;
  batch.swap(unsynced);
  const std::function<void()> before_sync = sync_hook;
  q.unlock();
  if (before_sync) before_sync();
  std::string error;
  const bool ok = store.sync_log(&error);
  q.lock();
  sync_running = false;
  ++group_stats.syncs;
  for (PendingWrite *p : batch) {
    if (!ok) fail_write(*p, error);
    finish_write(*p);
  }
  // Those committed while this sync ran need the next one: one of them runs it.
  if (!unsynced.empty()) unsynced.front()->cv.notify_one();
  sync_cv.notify_all();
}

// Under group_mu: a writer's cv lives only while it waits.
void Engine::Impl::finish_write(PendingWrite &p) {
  p.done = true;
  ++group_stats.writes;
  --group_stats.writing;
  p.cv.notify_one();
}

void Engine::Impl::write_group(std::vector<PendingWrite *> &group) {
  std::string error;
  if (group.empty()) return;  // never: the leader's own write is in it
  if (!store.is_open() || !store.begin_group(&error)) {
    for (PendingWrite *p : group) {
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
