// The connection lock: mutual exclusion when threads meet on it, and the release that must
// wake a thread sleeping on it.
#include "platform/client/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(Lock, ThreadsMeetingOnItNeverOverlap) {
  zorcli::Lock lock;
  long counter = 0;  // a plain variable: only the lock keeps the increments whole
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(lock);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(Lock, ReleaseWakesAThreadThatSleepsOnIt) {
  zorcli::Lock lock;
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
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
