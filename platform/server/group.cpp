// Group commit: concurrent durable writes share one SQLite transaction and so one fsync.
//
// Whoever finds no group being written becomes the leader: under db_mu it takes every write
// queued so far (its own among them), runs each in a savepoint of one transaction, commits
// once and marks them done. Writes queued while it syncs wait for the next leader, one of
// their own. Nobody is answered before the commit that holds its write has returned.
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
  while (!w.done && group_leader) w.cv.wait(q);
  if (w.done) return;
  group_leader = true;
  q.unlock();
  {
    std::lock_guard<std::mutex> g(db_mu);
    q.lock();
    // Whoever queued while this leader waited for the file rides along.
    group_running.swap(group_queue);
    group_stats.writing = static_cast<uint32_t>(group_running.size());
    group_stats.waiting -= group_stats.writing;
    q.unlock();
    write_group(group_running);
  }
  q.lock();
  // Only those who have something to do are woken: the writers of this group, and the first
  // of the next, who leads it. (Under group_mu: a writer's cv lives only while it waits.)
  for (PendingWrite *p : group_running) {
    p->done = true;
    if (p != &w) p->cv.notify_one();
  }
  group_stats.writes += group_running.size();
  ++group_stats.groups;
  group_stats.writing = 0;
  group_running.clear();
  group_leader = false;
  if (!group_queue.empty()) group_queue.front()->cv.notify_one();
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
