// What the connection-manager tests share: a fixture around the embedded server and a few
// helpers to drive the client library directly.
#ifndef ZORXA_TESTS_UNIT_CONN_UTIL_H
#define ZORXA_TESTS_UNIT_CONN_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conn/connection.h"
#include "qvs/engine.h"
#include "support/embedded_server.h"
#include "tm/adapter.h"
#include "zorcli/testhook.h"
#include "zorcli/zorcli.h"

namespace conntest {

// {function, category, text} of a log line.
using Line = std::vector<std::string>;

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(XA_TM_ADAPTER *adapter = &xa_tux_adapter) : adapter_(adapter) {}

  void SetUp() override {
    server_ = std::make_unique<zortest::EmbeddedServer>(adapter_);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void TearDown() override {
    for (CS_CONNECTION *c : handles_) {
      ct_close(c, CS_FORCE_CLOSE);
      ct_con_drop(c);
    }
    server_.reset();
  }

  zortest::EmbeddedServer &srv() { return *server_; }

  // A client connection logged in as the DTM user, dropped by TearDown.
  CS_CONNECTION *login() {
    CS_CONNECTION *c = nullptr;
    EXPECT_EQ(ct_con_alloc(srv().context(), &c), CS_SUCCEED);
    if (c == nullptr) return nullptr;
    handles_.push_back(c);
    ct_con_props(c, CS_SET, CS_USERNAME, const_cast<char *>(srv().dtm_user().c_str()), CS_NULLTERM,
                 nullptr);
    ct_con_props(c, CS_SET, CS_PASSWORD, const_cast<char *>(srv().password().c_str()), CS_NULLTERM,
                 nullptr);
    EXPECT_EQ(ct_connect(c, srv().server().c_str(), CS_NULLTERM), CS_SUCCEED);
    return c;
  }

  // The log lines written since the last call, as {function, category, text}.
  std::vector<Line> lines() {
    std::vector<Line> out;
    for (const zortest::LogLine &l : srv().log().take()) {
      out.push_back({l.function, l.category, l.text});
    }
    return out;
  }
  // The same, only those of one function.
  std::vector<Line> lines_of(const std::string &fn) {
    std::vector<Line> out;
    for (const Line &l : lines()) {
      if (l[0] == fn) out.push_back(l);
    }
    return out;
  }

  XA_TM_ADAPTER *adapter_;
  std::unique_ptr<zortest::EmbeddedServer> server_;
  std::vector<CS_CONNECTION *> handles_;
};

// Holds the serialization mutex as the verb around the code under test would.
class SerialHold {
 public:
  SerialHold() { EXPECT_EQ(xa_serial_take(), CS_SUCCEED); }
  ~SerialHold() { xa_serial_release(); }
  SerialHold(const SerialHold &) = delete;
  SerialHold &operator=(const SerialHold &) = delete;
};

// True when no thread holds the serialization mutex (it is replaced by a fresh one).
inline bool serial_mutex_free() {
  if (xa_active_adapter->delete_mutex(xa_serial_mutex) != CS_SUCCEED) return false;
  xa_serial_mutex = xa_active_adapter->create_mutex();
  return xa_serial_mutex != nullptr;
}

// The server sessions logged in under an application name (the LRM name for the library's
// connections).
inline std::vector<qvs::SessionInfo> sessions_of(const zortest::EmbeddedServer &s,
                                                 const std::string &application) {
  std::vector<qvs::SessionInfo> out;
  for (const qvs::SessionInfo &i : s.engine()->sessions()) {
    if (i.application == application) out.push_back(i);
  }
  return out;
}

// Sends a language command and reads all its results; the status that ended them.
inline CS_RETCODE run_language(CS_COMMAND *cmd, const char *text) {
  if (ct_command(cmd, CS_LANG_CMD, text, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED) return CS_FAIL;
  if (ct_send(cmd) != CS_SUCCEED) return CS_FAIL;
  CS_INT type = 0;
  CS_RETCODE rc;
  while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
  }
  return rc;
}

inline CS_INT stored_messages(CS_CONNECTION *c, CS_INT type) {
  CS_INT n = -1;
  ct__diag(c, CS_STATUS, type, CS_UNUSED, &n);
  return n;
}

template <typename F>
F callback_of(CS_CONNECTION *c, CS_INT type) {
  F f = nullptr;
  EXPECT_EQ(ct_callback(nullptr, c, CS_GET, type, &f), CS_SUCCEED);
  return f;
}

}  // namespace conntest

#endif
