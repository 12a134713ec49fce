// The OS layer: kernel-style mutex semantics over pthreads, named handles, and the hooks.
#include "platform/os/os.h"

#include <gtest/gtest.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <string>
#include <thread>

namespace {

using zos::Call;
using zos::WaitResult;

// Faults are armed through free functions with no object to own them, so they outlast a test that
// stops early on a failed assertion. Clearing them at both ends keeps one test's fault out of the
// next test's calls.
class OsTest : public ::testing::Test {
 protected:
  void SetUp() override { zos::os_fault_reset(); }
  void TearDown() override { zos::os_fault_reset(); }
};

// What another thread sees when it tries the mutex without waiting.
WaitResult try_from_other_thread(zos::Mutex *m) {
  // The thread writes this by reference. The join below comes before the read, so it needs no
  // lock.
  WaitResult r = WaitResult::kFailed;
  std::thread t([&] {
    r = zos::mutex_wait(m, 0);
    // An abandoned mutex is owned by its waiter just as an obtained one is, so both results need a
    // release. Without it this thread would end as owner and the next waiter would see kAbandoned.
    if (r == WaitResult::kObtained || r == WaitResult::kAbandoned) zos::mutex_release(m);
  });
  t.join();
  return r;
}

// The hold count goes 1, 2, then 1 after the first release, so another thread still times out.
// Only the second release brings it to 0 and lets the other thread in.
TEST_F(OsTest, OwnerTakesAgainAndReleasesAsOften) {
  zos::Mutex *m = zos::mutex_create(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(zos::mutex_wait(m, zos::kInfinite), WaitResult::kObtained);
  ASSERT_EQ(zos::mutex_wait(m, 0), WaitResult::kObtained);
  EXPECT_TRUE(zos::mutex_release(m));
  EXPECT_EQ(try_from_other_thread(m), WaitResult::kTimeout) << "still held once";
  EXPECT_TRUE(zos::mutex_release(m));
  EXPECT_EQ(try_from_other_thread(m), WaitResult::kObtained);
  EXPECT_FALSE(zos::mutex_release(m)) << "one release too many";
  EXPECT_EQ(zos::last_error(), zos::kErrNotOwner);
  EXPECT_TRUE(zos::handle_close(m));
}

TEST_F(OsTest, OnlyTheOwnerReleasesAndOthersTimeOut) {
  zos::Mutex *m = zos::mutex_create(nullptr);
  ASSERT_EQ(zos::mutex_wait(m, zos::kInfinite), WaitResult::kObtained);
  // Plants a known error in this thread before the other one fails with kErrNotOwner. If the value
  // were shared between threads, the check after the join would read the wrong one.
  zos::handle_close(nullptr);  // this thread's last error: kErrInvalidHandle
  bool released = true;
  uint32_t error = 0;
  WaitResult waited = WaitResult::kObtained;
  std::thread t([&] {
    released = zos::mutex_release(m);
    // Read before the wait that follows, which could replace the error.
    error = zos::last_error();
    waited = zos::mutex_wait(m, 20);
  });
  t.join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, zos::kErrNotOwner);
  EXPECT_EQ(waited, WaitResult::kTimeout);
  EXPECT_EQ(zos::last_error(), zos::kErrInvalidHandle)
      << "last error belongs to the thread that failed";
  EXPECT_TRUE(zos::mutex_release(m));
  zos::handle_close(m);
}

TEST_F(OsTest, ThreadEndingWhileHoldingHandsAbandonedToNextWaiter) {
  zos::Mutex *m = zos::mutex_create(nullptr);
  std::thread t([&] {
    // Held twice: the next waiter still owns it only once.
    zos::mutex_wait(m, zos::kInfinite);
    zos::mutex_wait(m, zos::kInfinite);
  });
  // The thread has ended with the mutex still held before the wait begins. The bound of 1000 ms
  // turns a lost hand-over into a failed test instead of a hang.
  t.join();
  EXPECT_EQ(zos::mutex_wait(m, 1000), WaitResult::kAbandoned);
  EXPECT_EQ(try_from_other_thread(m), WaitResult::kTimeout) << "the waiter owns it now";
  EXPECT_TRUE(zos::mutex_release(m));
  // The dead thread's count of two is not inherited: one release has already emptied it.
  EXPECT_FALSE(zos::mutex_release(m));
  // Abandonment is reported once. The release cleared it, so this wait gets kObtained and not
  // kAbandoned again.
  EXPECT_EQ(zos::mutex_wait(m, 0), WaitResult::kObtained) << "usable again afterwards";
  EXPECT_TRUE(zos::mutex_release(m));
  zos::handle_close(m);
}

TEST_F(OsTest, NamedMutexSharedByHandlesUntilLastClose) {
  // The process id keeps test processes running at the same time from using one name, so the first
  // open can expect to find nothing.
  const std::string name = "os_test_named_" + std::to_string(zos::process_id());
  EXPECT_EQ(zos::mutex_open(name.c_str()), nullptr);
  EXPECT_EQ(zos::last_error(), zos::kErrFileNotFound);

  zos::Mutex *a = zos::mutex_create(name.c_str());
  zos::Mutex *b = zos::mutex_open(name.c_str());
  zos::Mutex *c = zos::mutex_create(name.c_str());  // an existing name opens it
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(zos::mutex_wait(a, 0), WaitResult::kObtained);
  // The tries must come from another thread. This thread owns the mutex through a, so its own wait
  // on b or c would simply raise the hold count.
  EXPECT_EQ(try_from_other_thread(b), WaitResult::kTimeout);
  EXPECT_EQ(try_from_other_thread(c), WaitResult::kTimeout);
  EXPECT_TRUE(zos::mutex_release(b)) << "ownership is the mutex's, not the handle's";

  EXPECT_TRUE(zos::handle_close(a));
  EXPECT_TRUE(zos::handle_close(b));
  // With a and b closed, c alone keeps the name alive. d is a second handle again, so the name
  // goes only after both c and d are closed.
  zos::Mutex *d = zos::mutex_open(name.c_str());
  EXPECT_NE(d, nullptr) << "one handle left keeps the name";
  EXPECT_TRUE(zos::handle_close(c));
  EXPECT_TRUE(zos::handle_close(d));
  EXPECT_EQ(zos::mutex_open(name.c_str()), nullptr) << "last close removes the name";

  zos::Mutex *fresh = zos::mutex_create(name.c_str());
  EXPECT_EQ(zos::mutex_wait(fresh, 0), WaitResult::kObtained) << "a new mutex, not held";
  zos::mutex_release(fresh);
  zos::handle_close(fresh);
}

TEST_F(OsTest, LastCloseWhileAnotherThreadOwnsIt) {
  // The owner ends after the mutex's last handle is gone: nothing may touch freed memory.
  const std::string name = "os_test_orphan_" + std::to_string(zos::process_id());
  // The mutex has two handles, this one and the one the thread opens. The thread takes ownership,
  // closes both without releasing, and then ends, so whatever is done for an ending owner runs
  // after the last close.
  zos::Mutex *mine = zos::mutex_create(name.c_str());
  std::thread t([&] {
    zos::Mutex *theirs = zos::mutex_open(name.c_str());
    zos::mutex_wait(theirs, zos::kInfinite);
    zos::handle_close(theirs);
    zos::handle_close(mine);
  });
  t.join();
  EXPECT_EQ(zos::mutex_open(name.c_str()), nullptr);
}

TEST_F(OsTest, BadHandles) {
  EXPECT_EQ(zos::mutex_wait(nullptr, 0), WaitResult::kFailed);
  EXPECT_EQ(zos::last_error(), zos::kErrInvalidHandle);
  EXPECT_FALSE(zos::mutex_release(nullptr));
  EXPECT_FALSE(zos::handle_close(nullptr));
  zos::Mutex *m = zos::mutex_create("");  // an empty name is no name
  ASSERT_NE(m, nullptr);
  // m was created with the same empty name and is still open, yet nothing is found: it was made as
  // an unnamed mutex.
  EXPECT_EQ(zos::mutex_open(""), nullptr);
  EXPECT_TRUE(zos::handle_close(m));
  EXPECT_FALSE(zos::handle_close(m)) << "closed twice";
  EXPECT_EQ(zos::last_error(), zos::kErrInvalidHandle);
}

TEST_F(OsTest, FaultHookFailsTheNthCallOnly) {
  // The 2 picks the second create after this line, so the first and third succeed. The failed call
  // is counted too, which is why the count ends at 3.
  zos::os_fault_set(Call::kMutexCreate, 2, zos::kErrNotEnoughMemory);
  zos::Mutex *first = zos::mutex_create(nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(zos::mutex_create(nullptr), nullptr);
  EXPECT_EQ(zos::last_error(), zos::kErrNotEnoughMemory);
  zos::Mutex *third = zos::mutex_create(nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(zos::os_call_count(Call::kMutexCreate), 3);

  // A failed wait reports the chosen outcome without touching the mutex.
  zos::os_fault_set(Call::kMutexWait, 1, zos::kErrInjected, WaitResult::kTimeout);
  // The mutex is free, so a real wait would return kObtained at once. The kTimeout can only come
  // from the hook.
  EXPECT_EQ(zos::mutex_wait(first, zos::kInfinite), WaitResult::kTimeout);
  EXPECT_EQ(zos::last_error(), zos::kErrInjected);
  EXPECT_FALSE(zos::mutex_release(first)) << "the failed wait took nothing";
  EXPECT_EQ(zos::mutex_wait(first, 0), WaitResult::kObtained);

  // The test has already called release once, yet 1 means the next call: numbering starts when the
  // fault is armed.
  zos::os_fault_set(Call::kMutexRelease, 1, zos::kErrInjected);
  EXPECT_FALSE(zos::mutex_release(first));
  EXPECT_EQ(try_from_other_thread(first), WaitResult::kTimeout) << "a failed release keeps it";
  EXPECT_TRUE(zos::mutex_release(first));

  zos::os_fault_set(Call::kHandleClose, 1, zos::kErrInjected);
  EXPECT_FALSE(zos::handle_close(first));
  EXPECT_TRUE(zos::handle_close(first)) << "the failed close left the handle open";
  zos::handle_close(third);
}

TEST_F(OsTest, FaultHookEveryCallUntilReset) {
  const std::string name = "os_test_every_" + std::to_string(zos::process_id());
  zos::Mutex *m = zos::mutex_create(name.c_str());
  // A call number of 0 makes each open fail, not one chosen call. The name does exist, so the
  // failures come from the hook alone.
  zos::os_fault_set(Call::kMutexOpen, 0, zos::kErrInjected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zos::mutex_open(name.c_str()), nullptr);
  EXPECT_EQ(zos::last_error(), zos::kErrInjected);
  zos::os_fault_reset();
  // Reset clears the counters as well as the faults; three opens had been counted.
  EXPECT_EQ(zos::os_call_count(Call::kMutexOpen), 0);
  zos::Mutex *again = zos::mutex_open(name.c_str());
  EXPECT_NE(again, nullptr);
  zos::handle_close(again);
  zos::handle_close(m);
}

// The guard's name carries this number; it must be the one the C library knows the process by.
TEST_F(OsTest, ProcessIdIsTheSystemsOwn) {
  EXPECT_EQ(zos::process_id(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(zos::process_id(), 0u);
}

// A TM sets variables for the library in its own process before it loads it. On Windows that
// is the kernel's block (SetEnvironmentVariable), which the C library's copy never sees.
void set_for_the_process(const char *name, const char *value) {
#if defined(_WIN32)
  ASSERT_TRUE(SetEnvironmentVariableA(name, value));
#else
  // setenv needs a real string, so a null value takes the separate path that removes the variable.
  // SetEnvironmentVariableA does the same by itself when given null.
  if (value == nullptr) {
    ASSERT_EQ(unsetenv(name), 0);
  } else {
    // The last argument allows overwriting, which is needed because the test sets one name several
    // times in a row.
    ASSERT_EQ(setenv(name, value, 1), 0);
  }
#endif
}

TEST_F(OsTest, EnvironmentIsWhatTheProcessSetForItself) {
  const char *name = "ZOR_OS_TEST_VARIABLE";
  const std::string long_value(5000, 'v');  // longer than any first guess at its size
  // The empty value must be seen as set, with a non-null result. Only a removed variable gives
  // null, as checked after the loop.
  const char *values[] = {"C:\\zorlex", "", long_value.c_str()};
  for (const char *value : values) {
    // Cut to 20 characters so that a failure does not print the 5000-character value.
    SCOPED_TRACE(std::string(value).substr(0, 20));
    set_for_the_process(name, value);
    const char *seen = zos::environment_value(name);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::string(seen), value);
  }
  set_for_the_process(name, nullptr);
  EXPECT_EQ(zos::environment_value(name), nullptr);
  EXPECT_EQ(zos::environment_value(""), nullptr);
  EXPECT_EQ(zos::environment_value(nullptr), nullptr);
}

// The hooks below are lambdas without captures, so they can only report through variables like
// these.
uint32_t g_slept = 0;
std::string g_box;

TEST_F(OsTest, SleepAndMessageBoxHooks) {
  g_slept = 0;
  // Adds up instead of assigning, so the total is right even if the sleep reaches the hook in
  // parts. With the hook in place the test does not really wait ten seconds.
  zos::os_set_sleep_hook([](uint32_t ms) { g_slept += ms; });
  zos::sleep_ms(10000);
  zos::os_set_sleep_hook(nullptr);
  EXPECT_EQ(g_slept, 10000u);

  zos::os_set_message_box_hook(
      [](const char *caption, const char *text) { g_box = std::string(caption) + "|" + text; });
  zos::message_box("Caption", "text");
  zos::os_set_message_box_hook(nullptr);
  EXPECT_EQ(g_box, "Caption|text");

  // With the hook removed the text goes to stderr, one line per message: a newline at the end of
  // the text is not doubled, and a missing one is added.
  testing::internal::CaptureStderr();
  zos::message_box("Caption", "line one\n");
  zos::message_box("Caption", "line two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption: line one\nCaption: line two\n");
}

}  // namespace
