// A guard handle that cannot be closed is only a warning: the global mutex is there.
#include "guard_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tmtest {
namespace {

TEST_F(GuardTest, CloseFailureWarnsAndSucceeds) {
  zos::os_fault_set(zos::Call::kHandleClose, 1, zos::kErrInvalidHandle);
  {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler leaks_on_purpose;  // the handle that could not be closed
#endif
    EXPECT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  }
  EXPECT_NE(global_, nullptr);
  EXPECT_EQ(lines(), (Lines{{"Warning", "Close " + name_ + " FAILED, Error 6"}}));

  // The leaked handle keeps the guard, given back, for the next call to open.
  zortest::ScopedTrace trace(XAT_EVENT | XAT_V);
  zos::Mutex *first = global_;
  EXPECT_EQ(_zor_xa_init_global_mutex(&global_), 1);
  EXPECT_EQ(global_, first);
  EXPECT_EQ(lines(), (Lines{{"Event trace", "Open " + name_ + " Succeeded"}}));
}

}  // namespace
}  // namespace tmtest
