// An embedded server in a private directory, a context whose CS_IFILE names it, and helpers
// to read what the client library reported.
#ifndef TESTS_UNIT_CLIENT_SERVER_FIXTURE_H
#define TESTS_UNIT_CLIENT_SERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qvs/engine.h"
#include "unit/client/temp_dir.h"
#include "zorcli/embedded.h"
#include "zorcli/testhook.h"
#include "zorcli/zorcli.h"

class ServerTest : public ::testing::Test {
 protected:
  static constexpr const char *kServer = "QVS1";

  void SetUp() override {
    zorcli_hook_reset();
    ASSERT_FALSE(dir_.path().empty());
    dir_.write("interfaces",
               "# test servers\n"
               "QVS1  embedded  qvs1.db  lock_wait_ms=100 attach_wait_ms=100\n"
               "QVS9  tcp       127.0.0.1 4100\n"
               "BAD1  embedded\n");
    ASSERT_EQ(cs_ctx_alloc(CS_VERSION_150, &ctx_), CS_SUCCEED);
    const std::string ifile = dir_.file("interfaces");
    ASSERT_EQ(
        ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(ifile.c_str()), CS_NULLTERM, nullptr),
        CS_SUCCEED);
    ASSERT_EQ(ct_init(ctx_, CS_VERSION_150), CS_SUCCEED);
    ASSERT_EQ(zorcli_embedded_add_user(ctx_, kServer, "tm", "secret", CS_TRUE), CS_SUCCEED);
    engine_ = zorcli::embedded_engine(ctx_, kServer);
    ASSERT_NE(engine_, nullptr);
  }

  void TearDown() override {
    for (CS_CONNECTION *c : conns_) {
      CS_INT status = 0;
      if (ct_con_props(c, CS_GET, CS_CON_STATUS, &status, CS_UNUSED, nullptr) == CS_SUCCEED &&
          (status & CS_CONSTAT_CONNECTED) != 0) {
        ct_close(c, CS_FORCE_CLOSE);
      }
      ct_con_drop(c);
    }
    engine_.reset();
    zorcli::embedded_close(ctx_, kServer, false);
    cs_ctx_drop(ctx_);
    zorcli_hook_reset();
  }

  // A connection with inline messages, not yet connected.
  CS_CONNECTION *alloc(const char *user = "tm", const char *password = "secret") {
    CS_CONNECTION *c = nullptr;
    EXPECT_EQ(ct_con_alloc(ctx_, &c), CS_SUCCEED);
    if (c == nullptr) return nullptr;
    conns_.push_back(c);
    EXPECT_EQ(ct__diag(c, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
    EXPECT_EQ(ct_con_props(c, CS_SET, CS_USERNAME, const_cast<char *>(user), CS_NULLTERM, nullptr),
              CS_SUCCEED);
    EXPECT_EQ(
        ct_con_props(c, CS_SET, CS_PASSWORD, const_cast<char *>(password), CS_NULLTERM, nullptr),
        CS_SUCCEED);
    return c;
  }

  // A connected connection with inline messages.
  CS_CONNECTION *connect() {
    CS_CONNECTION *c = alloc();
    EXPECT_EQ(ct_connect(c, kServer, CS_NULLTERM), CS_SUCCEED);
    return c;
  }

  static CS_INT count(CS_CONNECTION *c, CS_INT type) {
    CS_INT n = -1;
    EXPECT_EQ(ct__diag(c, CS_STATUS, type, CS_UNUSED, &n), CS_SUCCEED);
    return n;
  }

  static std::string last_client_text(CS_CONNECTION *c) {
    const CS_INT n = count(c, CS_CLIENTMSG_TYPE);
    CS_CLIENTMSG m;
    if (n < 1 || ct__diag(c, CS_GET, CS_CLIENTMSG_TYPE, n, &m) != CS_SUCCEED) return "";
    return std::string(m.msgstring, static_cast<size_t>(m.msgstringlen));
  }

  static CS_INT status_of(CS_CONNECTION *c) {
    CS_INT s = -1;
    EXPECT_EQ(ct_con_props(c, CS_GET, CS_CON_STATUS, &s, CS_UNUSED, nullptr), CS_SUCCEED);
    return s;
  }

  // The session id of the only session of user "tm" logged in with this application name.
  uint32_t session_of(const std::string &app) {
    for (const qvs::SessionInfo &s : engine_->sessions()) {
      if (s.application == app) return s.id;
    }
    return 0;
  }

  TempDir dir_;
  CS_CONTEXT *ctx_ = nullptr;
  std::shared_ptr<qvs::Engine> engine_;
  std::vector<CS_CONNECTION *> conns_;
};

// Results of a command as text: one token per ct_results, rows as (v,v,...), so a whole
// exchange compares in one expectation.
std::string drain_results(CS_COMMAND *cmd);

// Adds an input parameter.
CS_RETCODE add_char_param(CS_COMMAND *cmd, const char *name, const std::string &value);
CS_RETCODE add_int_param(CS_COMMAND *cmd, const char *name, CS_INT value);

#endif
