// Shared set-up of the config tests: the active adapter and client version they run under,
// restored afterwards, and a log capture.
#ifndef ZORXA_TESTS_UNIT_CONFIG_FIXTURE_H
#define ZORXA_TESTS_UNIT_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/alloc.h"
#include "config/client_state.h"
#include "support/log_capture.h"
#include "tm/adapter.h"

namespace zortest {

// Puts an adapter and a client version in place for one scope.
class ScopedAdapter {
 public:
  ScopedAdapter(XA_TM_ADAPTER *adapter, int32_t version = 15001)
      : saved_adapter_(xa_active_adapter),
        saved_flags_(adapter->tm_flags),
        saved_version_(xal_client_version),
        adapter_(adapter) {
    xa_active_adapter = adapter;
    xal_client_version = version;
  }
  ~ScopedAdapter() {
    adapter_->tm_flags = saved_flags_;
    xa_active_adapter = saved_adapter_;
    xal_client_version = saved_version_;
  }
  ScopedAdapter(const ScopedAdapter &) = delete;
  ScopedAdapter &operator=(const ScopedAdapter &) = delete;

 private:
  XA_TM_ADAPTER *saved_adapter_;
  uint32_t saved_flags_;
  int32_t saved_version_;
  XA_TM_ADAPTER *adapter_;
};

// {category, text} of a log line, the part the config tests compare.
using Line = std::pair<std::string, std::string>;

inline std::vector<Line> category_and_text(const std::vector<LogLine> &lines) {
  std::vector<Line> out;
  for (const LogLine &l : lines) out.emplace_back(l.category, l.text);
  return out;
}

inline std::vector<Line> lines_of(const std::vector<LogLine> &lines, const std::string &fn) {
  std::vector<Line> out;
  for (const LogLine &l : lines)
    if (l.function == fn) out.emplace_back(l.category, l.text);
  return out;
}

struct AllocHookOff {
  ~AllocHookOff() { xal_test_fail_alloc(0); }
};

}  // namespace zortest

#endif
