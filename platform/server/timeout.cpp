// The branch time-out: a branch whose process died after ending it, before preparing it,
// would otherwise hold its locks until the server restarts, and recovery cannot see it (it
// is not prepared). A thread of the engine's own rolls back every branch that has not been
// prepared and has had no session attached for longer than the time-out; the administrator
// can do the same at once (abort_branch). A suspended branch is idle between its TM's calls
// by design, so it goes by a time-out of its own, off by default.
#include <string>
#include <vector>

#include "internal.h"
#include "platform/mask/log_escape.h"

namespace qvs {
namespace {

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string keys_text(size_t n) {
  return std::to_string(n) + (n == 1 ? " lock" : " locks");
}

}  // namespace

void Engine::Impl::start_reaper() {
  {
    std::lock_guard<std::mutex> g(mu);
    branch_timeout = options.branch_timeout;
    suspended_timeout = options.suspended_timeout;
  }
  reaper = std::thread([this] { reap_loop(); });
}

void Engine::Impl::reap_loop() {
  std::unique_lock<std::mutex> lk(mu);
  while (open) {
    const Clock::duration limits[] = {branch_timeout, suspended_timeout};
    // The sweep holds one shard at a time and not mu, so requests go on meanwhile.
    lk.unlock();
    std::vector<std::string> lines;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (BranchShard &sh : shards) {
      std::lock_guard<std::mutex> g(sh.mu);
      for (auto it = sh.branches.begin(); it != sh.branches.end();) {
        Branch &b = it->second;
        ++it;  // erase_branch removes b from the map
        if (!b.timed_out_if_idle()) continue;
        const bool suspended = b.suspended();
        const Clock::duration limit = limits[suspended ? 1 : 0];
        if (limit <= Clock::duration::zero()) continue;
        if (b.idle_since == Clock::time_point{}) b.idle_since = now;
        const Clock::time_point due = b.idle_since + limit;
        if (due > now) {
          if (!next || due < *next) next = due;
          continue;
        }
        const size_t held = locks_held(b.txn.owner);
        lines.push_back("branch " + zor::shown_name(b.name) +
                        " rolled back: " + (suspended ? "suspended, " : "") +
                        "no session attached for " + std::to_string(millis(now - b.idle_since)) +
                        " ms (" + (suspended ? "suspended-branch" : "branch") + " time-out " +
                        std::to_string(millis(limit)) + " ms), " + keys_text(held) + " released");
        erase_branch(sh, b);
      }
    }
    // A branch let go after this sweep is due a whole time-out from now or later, so one
    // more sweep by then finds it.
    for (Clock::duration limit : limits) {
      if (limit > Clock::duration::zero() && (!next || now + limit < *next)) next = now + limit;
    }
    if (!lines.empty()) {
      report(lines);
      lk.lock();
      continue;
    }
    lk.lock();
    if (!open) break;
    // A time-out changed during the sweep: sweep again by the new one.
    if (limits[0] != branch_timeout || limits[1] != suspended_timeout) continue;
    if (next) {
      reaper_cv.wait_until(lk, *next);
    } else {
      reaper_cv.wait(lk);
    }
  }
}

int32_t Engine::Impl::abort_branch(std::string_view name, std::vector<std::string> *lines) {
  BranchShard &sh = shard_of(name);
  std::lock_guard<std::mutex> g(sh.mu);
  Branch *b = find_branch(sh, name);
  if (b == nullptr) return -2;
  if (b->completing) return -9;
  if (b->state == BranchState::kPrepared || b->heuristic != Heuristic::kNone) return -128;
  if (b->attached != 0 && !b->rollback_hold) {
    b->abort_marked = true;
    wake_lock_waits();
    lines->push_back("branch " + zor::shown_name(b->name) +
                     " marked for rollback by the administrator: session " +
                     std::to_string(b->attached) + " is attached to it");
    return 0;
  }
  const size_t held = locks_held(b->txn.owner);
  lines->push_back("branch " + zor::shown_name(b->name) + " rolled back by the administrator, " +
                   keys_text(held) + " released");
  erase_branch(sh, *b);
  return 0;
}

void Engine::Impl::report(std::vector<std::string> &lines) {
  if (options.log) {
    for (const std::string &l : lines) options.log(l);
  }
  lines.clear();
}

// ---- Engine's C++ API ------------------------------------------------------------------

namespace {

void set_timeout(Engine::Impl &e, Clock::duration Engine::Impl::*field,
                 std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> g(e.mu);
  e.*field = timeout < std::chrono::milliseconds::zero() ? Clock::duration{} : timeout;
  e.reaper_cv.notify_all();
}

std::chrono::milliseconds get_timeout(const Engine::Impl &e, Clock::duration Engine::Impl::*field) {
  std::lock_guard<std::mutex> g(e.mu);
  return std::chrono::duration_cast<std::chrono::milliseconds>(e.*field);
}

}  // namespace

void Engine::set_branch_timeout(std::chrono::milliseconds timeout) {
  set_timeout(*impl_, &Impl::branch_timeout, timeout);
}

std::chrono::milliseconds Engine::branch_timeout() const {
  return get_timeout(*impl_, &Impl::branch_timeout);
}

void Engine::set_suspended_timeout(std::chrono::milliseconds timeout) {
  set_timeout(*impl_, &Impl::suspended_timeout, timeout);
}

std::chrono::milliseconds Engine::suspended_timeout() const {
  return get_timeout(*impl_, &Impl::suspended_timeout);
}

int32_t Engine::abort_branch(std::string_view branch) {
  std::vector<std::string> lines;
  int32_t rc = -1;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->open) rc = impl_->abort_branch(branch, &lines);
  }
  impl_->report(lines);
  return rc;
}

}  // namespace qvs
