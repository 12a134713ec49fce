// The connection lock: mutual exclusion when threads meet on it, the release that must wake
// a thread sleeping on it, and releases that need wake nobody.
#include "platform/client/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Short holds are handed from spinner to spinner; holds past the spin put the others to sleep
// beside new spinners, so that a wake-up lost between a sleeper's count and a release would
// leave a thread asleep for good (the test would hang).
TEST(Lock, ThreadsMeetingOnItNeverOverlapAndAllGetThrough) {
  struct Case {
    const char *name;
    int rounds;
    int long_every;  // every n-th hold of a thread sleeps under the lock; 0: none
  };
  constexpr Case kCases[] = {
      {"short holds", 20000, 0},
      {"some holds longer than the spin", 400, 10},
  };
  constexpr int kThreads = 6;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    zorcli::Lock lock;
    long counter = 0;  // a plain variable: only the lock keeps the increments whole
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 1; i <= c.rounds; ++i) {
          std::lock_guard guard(lock);
          if (++inside != 1) overlapped = true;
          ++counter;
          if (c.long_every != 0 && i % c.long_every == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
          --inside;
        }
      });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * c.rounds);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

// Only a release that finds a sleeper wakes anybody: not the uncontended ones, and not the
// woken sleeper's own.
TEST(Lock, ReleaseWakesAThreadThatSleepsOnItAndOnlyThen) {
  zorcli::Lock lock;
  for (int i = 0; i < 1000; ++i) {
    lock.lock();
    lock.unlock();
  }
  EXPECT_EQ(lock.wakes(), 0u);
  lock.lock();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::lock_guard guard(lock);
    got = true;
  });
  // Long enough for the waiter to mark the lock and go to sleep on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  // One release found the sleeper; the sleeper's own release found nobody.
  EXPECT_EQ(lock.wakes(), 1u);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
