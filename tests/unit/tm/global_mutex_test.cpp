// The global mutex: made once per process under the guard, and every failure of the guard.
#include <atomic>
#include <chrono>
#include <thread>

#include "guard_fixture.h"

namespace tmtest {
namespace {

using zos::Call;
using zos::WaitResult;

// A mutex is owned by a thread, so a zero-timeout wait from a second thread shows whether the
// caller still holds it. The join comes before r is read, which makes the capture by reference
// sound.
WaitResult try_from_other_thread(zos::Mutex *m) {
  WaitResult r = WaitResult::kFailed;
  std::thread t([&] {
    r = zos::mutex_wait(m, 0);
    // An abandoned mutex is owned by the waiter just like an obtained one. Without the release,
    // this thread would end as owner and leave the mutex abandoned for the next wait.
    if (r == WaitResult::kObtained || r == WaitResult::kAbandoned) zos::mutex_release(m);
  });
  t.join();
  return r;
}

TEST_F(GuardTest, FirstCallCreatesLaterCallsPassThrough) {
  zortest::ScopedTrace trace(XAT_EVENT | XAT_V);
  ASSERT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  ASSERT_NE(global_, nullptr);
  EXPECT_EQ(lines(), (Lines{{"Event trace", "Open " + name_ + " FAILED, Error 2"},
                            {"Event trace", "Created " + name_}}));
  EXPECT_EQ(zos::mutex_open(name_.c_str()), nullptr) << "the guard is closed again";

  zos::Mutex *first = global_;
  // Sets the call counts back to zero, so the count below covers the second call alone.
  zos::os_fault_reset();
  EXPECT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  EXPECT_EQ(global_, first);
  // The guard vanished with its last handle, so the second call creates it again. Making another
  // global mutex would bring the count to 2.
  EXPECT_EQ(zos::os_call_count(Call::kMutexCreate), 1) << "only the guard was created";
  EXPECT_EQ(try_from_other_thread(global_), WaitResult::kObtained) << "not left held";
}

TEST_F(GuardTest, OnlyVerboseEventTraceShowsTheSuccessLines) {
  {
    zortest::ScopedTrace trace(XAT_EVENT);
    ASSERT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  }
  EXPECT_EQ(lines(), (Lines{{"Event trace", "Open " + name_ + " FAILED, Error 2"}}));
  // The trace scope has ended, so this call writes nothing, although it has to create the guard
  // anew.
  ASSERT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(GuardTest, TwoThreadsOnAFreshProcessMakeOneMutex) {
  zortest::ScopedTrace trace(XAT_EVENT | XAT_V);
  // Hold the guard so that both threads are inside it before either may create.
  zos::Mutex *held = zos::mutex_create(name_.c_str());
  ASSERT_EQ(zos::mutex_wait(held, 0), WaitResult::kObtained);
  // Drops the test's own create and wait from the counts; what follows belongs to the two threads.
  zos::os_fault_reset();

  int results[2] = {0, 0};
  std::thread a([&] { results[0] = _zor_xa_init_global_mutex(&global_); });
  std::thread b([&] { results[1] = _zor_xa_init_global_mutex(&global_); });
  // The deadline turns a thread that never reaches the wait into a failed expectation instead of a
  // hang.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (zos::os_call_count(Call::kMutexWait) < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  // EXPECT, not ASSERT: returning here would destroy two joinable threads and end the process.
  EXPECT_EQ(zos::os_call_count(Call::kMutexWait), 2);
  zos::mutex_release(held);
  a.join();
  b.join();

  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  EXPECT_NE(global_, nullptr);
  // Both threads opened the guard held by the test, so the single create is that of the global
  // mutex.
  EXPECT_EQ(zos::os_call_count(Call::kMutexCreate), 1) << "exactly one global mutex";
  EXPECT_EQ(lines(), (Lines{{"Event trace", "Open " + name_ + " Succeeded"},
                            {"Event trace", "Open " + name_ + " Succeeded"}}));
  zos::handle_close(held);
}

TEST_F(GuardTest, GuardAbandonedByEndedThreadIsNotedAndUsed) {
  zos::Mutex *theirs = zos::mutex_create(name_.c_str());
  // The thread ends without a release. The handle in theirs keeps the guard in existence, now
  // abandoned.
  std::thread([&] { zos::mutex_wait(theirs, zos::kInfinite); }).join();

  EXPECT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  EXPECT_NE(global_, nullptr);
  EXPECT_EQ(lines(), (Lines{{"Note", name_ + ": Abandoned"}}));
  EXPECT_EQ(try_from_other_thread(theirs), WaitResult::kObtained) << "the guard was given back";
  zos::handle_close(theirs);
}

struct FailureCase {
  const char *what;
  Call call;
  // Which call fails, counted from 1 after the reset; 0 makes each such call fail.
  int nth;
  uint32_t error;
  WaitResult wait_result;
  bool creates;  // the global mutex exists afterwards
  // Takes the guard's name as an argument because it contains the process id, known only at run
  // time.
  Lines (*expected)(const std::string &name);
};

const FailureCase kFailures[] = {
    {"guard neither opened nor created", Call::kMutexCreate, 0, zos::kErrNotEnoughMemory,
     WaitResult::kFailed, false,
     [](const std::string &n) {
       Lines l;
       // Open and create are tried in four rounds, each leaving two trace lines. With the closing
       // error that makes nine lines.
       for (int i = 0; i < 4; ++i) {
         l.push_back({"Event trace", "Open " + n + " FAILED, Error 2"});
         l.push_back({"Event trace", "Create " + n + " FAILED. error 8\n"});
       }
       l.push_back({"Error", "Create " + n + " FAILED. error 8\n"});
       return l;
     }},
    {"wait times out", Call::kMutexWait, 1, zos::kErrNone, WaitResult::kTimeout, false,
     [](const std::string &n) {
       return Lines{{"Error", "Timeout waiting for " + n + " \n"}};
     }},
    {"wait fails", Call::kMutexWait, 1, zos::kErrInvalidHandle, WaitResult::kFailed, false,
     [](const std::string &n) {
       return Lines{{"Error", "Unable to acquire " + n + ". error 6\n"}};
     }},
    {"global mutex cannot be created", Call::kMutexCreate, 2, zos::kErrNotEnoughMemory,
     WaitResult::kFailed, false,
     [](const std::string &) {
       // The first create makes the guard, so failing the second one hits the global mutex.
       return Lines{{"Error", "Create mutex FAILED"}};
     }},
    {"guard cannot be released", Call::kMutexRelease, 1, zos::kErrNotOwner, WaitResult::kFailed,
     true,
     [](const std::string &n) {
       // The release comes after the global mutex is made, so the call gives 0 and global_ is set
       // all the same.
       return Lines{{"Error", "Release " + n + " FAILED, Error 288"}};
     }},
};

TEST_F(GuardTest, FailuresGiveZeroAndTheirLines) {
  // Without XAT_V the line for creating the guard stays hidden, and the expected lists leave it
  // out.
  zortest::ScopedTrace trace(XAT_EVENT);
  for (const FailureCase &c : kFailures) {
    SCOPED_TRACE(c.what);
    if (global_) zos::handle_close(global_);
    global_ = nullptr;
    // Reading the lines empties the log, so nothing from the previous case is compared.
    lines();
    zos::os_fault_reset();
    // Must follow the reset, which would clear the fault again.
    zos::os_fault_set(c.call, c.nth, c.error, c.wait_result);

    EXPECT_EQ(_zor_xa_init_global_mutex(&global_), 0);
    EXPECT_EQ(global_ != nullptr, c.creates);
    Lines got = lines();
    // The open that fails first is the same in every case; keep only what the case is about.
    if (c.call != Call::kMutexCreate || c.nth != 0) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front().second, "Open " + name_ + " FAILED, Error 2");
      got.erase(got.begin());
    }
    EXPECT_EQ(got, c.expected(name_));
    zos::os_fault_reset();
    EXPECT_EQ(zos::mutex_open(name_.c_str()), nullptr) << "no guard handle left behind";
  }
}

}  // namespace
}  // namespace tmtest
