// What the adapter tests share: the tables by family, recording fake primitives, and a
// fixture that leaves the process's adapter state as it was at load.
#ifndef ZORXA_TESTS_UNIT_TM_ADAPTER_FIXTURE_H
#define ZORXA_TESTS_UNIT_TM_ADAPTER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "tm/adapter.h"
#include "tm/thread_fns.h"
#include "zorcli/testhook.h"

namespace tmtest {

struct Family {
  const char *label;
  XA_TM_ADAPTER *table;
  CS_THREAD *record;   // the primitives record the table runs on
  const char *prefix;  // of its log names
};

// The four tables that run over a primitives record.
inline const Family kPrimitiveFamilies[] = {
    {"MTS", &xa_mts_adapter, &xa_mts_thread_fns, "_zormts_"},
    {"TXS", &xa_txs_adapter, &xa_txs_thread_fns, "_zortxs_"},
    {"TXS2", &xa_txs2_adapter, &xa_txs_thread_fns, "_zortxs_"},
    {"TUX", &xa_tux_adapter, &xa_tux_thread_fns, "_zortux_"},
};

// ---- recording fake primitives ------------------------------------------------------------

struct Fake {
  static inline std::vector<std::string> calls;  // "slot:handle-or-timeout"
  static inline CS_RETCODE status = CS_SUCCEED;
  static inline int made_storage = 0;
  static void *made() { return &made_storage; }

  static CS_RETCODE create(const char *slot, CS_VOID **out) {
    calls.push_back(slot);
    *out = status == CS_SUCCEED ? made() : nullptr;
    return status;
  }
  static CS_RETCODE pass(const char *slot, CS_VOID *h) {
    calls.push_back(std::string(slot) + (h == made() ? ":made" : ":other"));
    return status;
  }
  static const CS_THREAD record;
};

inline const CS_THREAD Fake::record = {
    [](CS_VOID **m) { return Fake::create("create_mutex", m); },
    [](CS_VOID *m) { return Fake::pass("delete_mutex", m); },
    [](CS_VOID *m) { return Fake::pass("take_mutex", m); },
    [](CS_VOID *m) { return Fake::pass("release_mutex", m); },
    [](CS_VOID **e) { return Fake::create("create_event", e); },
    [](CS_VOID *e) { return Fake::pass("delete_event", e); },
    [](CS_VOID *e) { return Fake::pass("signal_event", e); },
    [](CS_VOID *e) { return Fake::pass("reset_event", e); },
    [](CS_VOID *e, CS_INT ms) {
      return Fake::pass(("waitfor_event " + std::to_string(ms)).c_str(), e);
    },
    [](CS_VOID *, CS_INT, CS_INT *) { return CS_FAIL; },
};

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_records();
    Fake::calls.clear();
    Fake::status = CS_SUCCEED;
    zorcli_hook_reset();
    log_ = std::make_unique<zortest::LogCapture>();
    ASSERT_TRUE(log_->opened());
  }
  void TearDown() override {
    clear_records();
    zorcli_hook_reset();
    xa_active_adapter = &xa_none_adapter;
  }
  static void clear_records() {
    xa_mts_thread_fns = {};
    xa_txs_thread_fns = {};
    xa_tux_thread_fns = {};
  }

  // {function, category, text} of the lines written since the last call.
  std::vector<std::vector<std::string>> lines() {
    std::vector<std::vector<std::string>> out;
    for (const zortest::LogLine &l : log_->take()) out.push_back({l.function, l.category, l.text});
    return out;
  }

  std::unique_ptr<zortest::LogCapture> log_;
};

using Lines = std::vector<std::vector<std::string>>;

}  // namespace tmtest

#endif
