/*
 * lock.h: the lock of a connection and of the other records the client library guards.
 *
 * NOTES
 * A request takes its connection's lock some twenty times (every call checks and updates the
 * command under it) and almost never meets another thread there: the lock is only contended
 * when ct_cancel comes from a second thread. The XA library's serialization mutex is this
 * lock too (threads.cpp), and there the threads of one TM process meet on every verb: each
 * takes it back after every reply, while the others hold it for a few microseconds of CPU
 * work at a time.
 *
 * So the free case is one compare-and-swap to take and one store to give back. A thread that
 * finds it taken first spins a bounded while, watching the word without writing it, since a
 * hold is mostly shorter than a sleep and a wake-up; only then does it sleep. A release wakes
 * someone only when a sleeper is counted, so a lock handed from spinner to spinner never
 * makes a system call, and a woken sleeper competes with spinners rather than forming a
 * convoy behind the wake-up.
 *
 * Sleepers wait on a condition variable under a mutex of the lock's own. A sleeper counts
 * itself and tries the lock once more under that mutex before it waits, and a release that
 * sees the count takes the mutex before it signals, so the signal cannot fall between the
 * try and the wait. The count and the word are written and read sequentially consistently
 * on both sides: of a release that does not see the sleeper and a sleeper that does not see
 * the release, one would have to read a value older than the other's write, which that order
 * rules out. (std::atomic's own wait is not used: where the system has no futex, the
 * library's fallback has lost wake-ups.)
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

// A processor's hint that it is spinning: lets the sibling hardware thread run meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

class Lock {
 public:
  Lock() = default;
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  void lock() {
    if (try_lock() || spin()) return;
    sleep();
  }

  bool try_lock() {
    uint32_t free = 0;
    return held_.compare_exchange_strong(free, 1, std::memory_order_seq_cst,
                                         std::memory_order_seq_cst);
  }

  void unlock() {
    held_.store(0, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    {
      std::lock_guard<std::mutex> g(sleep_mu_);
      ++wakes_;
    }
    wake_.notify_one();
  }

  // Test support: how many releases have woken a sleeper.
  uint64_t wakes() {
    std::lock_guard<std::mutex> g(sleep_mu_);
    return wakes_;
  }

 private:
  // About 5 to 40 microseconds, by the processor's pause: beyond the few microseconds a verb
  // holds the serialization mutex, short of what a sleep and a wake-up cost.
  static constexpr int kSpins = 512;

  bool spin() {
    for (int i = 0; i < kSpins; ++i) {
      cpu_relax();
      if (held_.load(std::memory_order_relaxed) == 0 && try_lock()) return true;
    }
    return false;
  }

  void sleep() {
    std::unique_lock<std::mutex> g(sleep_mu_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!try_lock()) wake_.wait(g);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> held_{0};
  std::atomic<uint32_t> sleepers_{0};  // written under sleep_mu_
  std::mutex sleep_mu_;
  std::condition_variable wake_;
  uint64_t wakes_ = 0;  // guarded by sleep_mu_
};

}  // namespace zorcli

#endif
