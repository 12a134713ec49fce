/*
 * lock.h: the lock of a connection and of the other records the client library guards.
 *
 * NOTES
 * A request takes its connection's lock some twenty times (every call checks and updates the
 * command under it) and almost never meets another thread there: the lock is only contended
 * when ct_cancel comes from a second thread. So the free case is one compare-and-swap to take
 * and one exchange to give back; a thread that finds the lock taken marks it contended and
 * sleeps, and only a release that sees that mark wakes anybody. The states: 0 free, 1 held,
 * 2 held with sleepers maybe waiting.
 *
 * Sleepers wait on a condition variable under a mutex of the lock's own. A sleeper marks the
 * word and goes to sleep without letting go of that mutex in between, and a release that saw
 * the mark takes the mutex before it signals, so the signal cannot fall between the two and
 * be lost. (std::atomic's own wait is not used: where the system has no futex, the library's
 * fallback has lost wake-ups.)
 *
 * It is not recursive and has no owner: the library never takes a lock it holds, and every
 * lock is given back by the call that took it.
 */
#ifndef ZORCLI_LOCK_H
#define ZORCLI_LOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorcli {

class Lock {
 public:
  Lock() = default;
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  void lock() {
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      contended();
    }
  }

  bool try_lock() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(0, std::memory_order_release) != 2) return;
    std::lock_guard<std::mutex> g(sleep_mu_);
    wake_.notify_one();
  }

 private:
  void contended() {
    // Whoever takes the lock from here leaves it marked contended, so its release wakes the
    // next sleeper even when that one has not gone to sleep yet.
    std::unique_lock<std::mutex> g(sleep_mu_);
    while (state_.exchange(2, std::memory_order_acquire) != 0) wake_.wait(g);
  }

  std::atomic<uint32_t> state_{0};
  std::mutex sleep_mu_;
  std::condition_variable wake_;
};

}  // namespace zorcli

#endif
