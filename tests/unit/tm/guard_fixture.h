// What the global-mutex tests share: the guard's name, a clean log and OS hook state.
#ifndef ZORXA_TESTS_UNIT_TM_GUARD_FIXTURE_H
#define ZORXA_TESTS_UNIT_TM_GUARD_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "support/log_capture.h"
#include "tm/global_mutex.h"

namespace tmtest {

inline std::string guard_name() {
  return std::string(XA_GLOBAL_GUARD_BASE) + "_" + std::to_string(zos::process_id());
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zos::os_fault_reset();
    log_ = std::make_unique<zortest::LogCapture>();
    ASSERT_TRUE(log_->opened());
  }
  void TearDown() override {
    zos::os_fault_reset();
    if (global_) zos::handle_close(global_);
  }

  // The lines of the function under test, as {category, text}.
  std::vector<std::pair<std::string, std::string>> lines() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const zortest::LogLine &l : log_->take())
      if (l.function == "_zor_xa_init_global_mutex") out.emplace_back(l.category, l.text);
    return out;
  }

  std::unique_ptr<zortest::LogCapture> log_;
  zos::Mutex *global_ = nullptr;
  const std::string name_ = guard_name();
};

using Lines = std::vector<std::pair<std::string, std::string>>;

}  // namespace tmtest

#endif
