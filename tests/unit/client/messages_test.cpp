// Client and server messages: callbacks, inline handling, the handlers ct_callback reports.
#include <cstring>
#include <string>
#include <vector>

#include "unit/client/server_fixture.h"

namespace {

// Both recording callbacks append here through g_seen. conns gets one entry per message of either
// kind, so conns[i] lines up with server[i] or client[i] only while a test records a single kind,
// as these tests do.
struct Seen {
  std::vector<CS_SERVERMSG> server;
  std::vector<CS_CLIENTMSG> client;
  std::vector<CS_CONNECTION *> conns;
  // Starts at -1 so that a callback that never ran, or never got to its inner call, cannot pass
  // for CS_SUCCEED.
  CS_INT inner_status = -1;  // what a call made from inside the callback returned
};
// The callbacks take no user-data argument, so this global is their way to the running test's
// Seen. They use it unchecked: they may fire only between MessagesTest::SetUp and TearDown.
Seen *g_seen = nullptr;

// Stores the message before calling back into the library, so the message is on record whatever
// the inner call does. Each message overwrites inner_status, which therefore speaks for the last
// one.
CS_RETCODE record_server(CS_CONTEXT *, CS_CONNECTION *conn, CS_SERVERMSG *m) {
  g_seen->server.push_back(*m);
  g_seen->conns.push_back(conn);
  // Callbacks may call the library again.
  CS_INT n = 0;
  // Only the return status matters here; the count written to n is thrown away.
  g_seen->inner_status = ct__diag(conn, CS_STATUS, CS_ALLMSG_TYPE, CS_UNUSED, &n);
  return CS_SUCCEED;
}

// conn is null for a message raised on a context, and that null is recorded as well.
CS_RETCODE record_client(CS_CONTEXT *, CS_CONNECTION *conn, CS_CLIENTMSG *m) {
  g_seen->client.push_back(*m);
  g_seen->conns.push_back(conn);
  return CS_SUCCEED;
}

class MessagesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    g_seen = &seen_;
  }
  // g_seen goes null before the base class tears down, so no recording callback may run during
  // that teardown.
  void TearDown() override {
    g_seen = nullptr;
    ServerTest::TearDown();
  }
  // Runs a command that the server refuses with one message.
  static void failing_command(CS_CONNECTION *conn) {
    // An ASSERT that fails here returns from this helper only; the calling test goes on.
    CS_COMMAND *cmd = nullptr;
    ASSERT_EQ(ct_cmd_alloc(conn, &cmd), CS_SUCCEED);
    ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, "frobnicate dup", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
    ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
    // The results are read to their end and the command dropped, so the same connection can take
    // the next failing_command.
    EXPECT_EQ(drain_results(cmd), "fail");
    ASSERT_EQ(ct_cmd_drop(cmd), CS_SUCCEED);
  }
  static void *installed(CS_CONNECTION *conn, CS_INT type) {
    // A marker that is neither null nor a function: if CS_GET succeeded without writing fn, a test
    // expecting nullptr would fail instead of passing by accident.
    void *fn = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(ct_callback(nullptr, conn, CS_GET, type, &fn), CS_SUCCEED);
    return fn;
  }
  Seen seen_;
};

TEST_F(MessagesTest, ServerMessagesGoToTheInstalledCallback) {
  CS_CONNECTION *conn = connect();
  ASSERT_EQ(
      ct_callback(nullptr, conn, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<void *>(&record_server)),
      CS_SUCCEED);
  failing_command(conn);
  ASSERT_EQ(seen_.server.size(), 1u);
  const CS_SERVERMSG &m = seen_.server[0];
  EXPECT_GT(m.msgnumber, 0);
  EXPECT_GT(m.severity, 10);
  // The string is built from textlen, so the check covers the reported length and does not rely on
  // a terminator.
  EXPECT_NE(std::string(m.text, static_cast<size_t>(m.textlen)).find("frobnicate"),
            std::string::npos);
  EXPECT_STREQ(m.svrname, "QVS1");
  EXPECT_EQ(m.svrnlen, 4);
  EXPECT_EQ(seen_.conns[0], conn);
  EXPECT_EQ(seen_.inner_status, CS_SUCCEED);
  EXPECT_EQ(count(conn, CS_SERVERMSG_TYPE), 0);  // delivered, not stored
}

TEST_F(MessagesTest, InlineMessagesAreHeldReadAndCleared) {
  CS_CONNECTION *conn = connect();
  // One message per refusal gives indexes 1 to 3. Below, 3 reads the last one, 4 is past the end
  // and answers CS_NOMSG, and 0 is an invalid index and fails.
  for (int i = 0; i < 3; ++i) failing_command(conn);
  EXPECT_EQ(count(conn, CS_SERVERMSG_TYPE), 3);
  CS_SERVERMSG m;
  ASSERT_EQ(ct__diag(conn, CS_GET, CS_SERVERMSG_TYPE, 3, &m), CS_SUCCEED);
  EXPECT_STREQ(m.svrname, "QVS1");
  EXPECT_EQ(ct__diag(conn, CS_GET, CS_SERVERMSG_TYPE, 4, &m), CS_NOMSG);
  EXPECT_EQ(ct__diag(conn, CS_GET, CS_SERVERMSG_TYPE, 0, &m), CS_FAIL);

  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 1);  // the refused index is reported too
  CS_INT v = 0;
  // An unknown property is a cheap way to raise exactly one client message without the server.
  EXPECT_EQ(ct_con_props(conn, CS_GET, 4711, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 2);
  CS_INT all = 0;
  ASSERT_EQ(ct__diag(conn, CS_STATUS, CS_ALLMSG_TYPE, CS_UNUSED, &all), CS_SUCCEED);
  // Three server messages plus two client messages, one from index 0 and one from the unknown
  // property.
  EXPECT_EQ(all, 5);
  ASSERT_EQ(ct__diag(conn, CS_CLEAR, CS_SERVERMSG_TYPE, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(count(conn, CS_SERVERMSG_TYPE), 0);
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 2);
  ASSERT_EQ(ct__diag(conn, CS_CLEAR, CS_ALLMSG_TYPE, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 0);

  // A limit keeps the first messages and drops the rest.
  CS_INT limit = 2;
  // The limit is set while no messages are held, so of the five failures that follow the first two
  // fill it and three are dropped.
  ASSERT_EQ(ct__diag(conn, CS_MSGLIMIT, CS_CLIENTMSG_TYPE, CS_UNUSED, &limit), CS_SUCCEED);
  for (int i = 0; i < 5; ++i) ct_con_props(conn, CS_GET, 4711, &v, CS_UNUSED, nullptr);
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 2);
  EXPECT_EQ(ct__diag(conn, 4711, CS_CLIENTMSG_TYPE, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct__diag(conn, CS_CLEAR, 4711, CS_UNUSED, nullptr), CS_FAIL);
}

TEST_F(MessagesTest, ClientMessagesCarryTheirNumberBytes) {
  CS_CONNECTION *conn = nullptr;
  ASSERT_EQ(ct_con_alloc(ctx_, &conn), CS_SUCCEED);
  conns_.push_back(conn);
  ASSERT_EQ(
      ct_callback(nullptr, conn, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<void *>(&record_client)),
      CS_SUCCEED);
  EXPECT_EQ(ct_connect(conn, "NOSUCH", CS_NULLTERM), CS_FAIL);
  ASSERT_EQ(seen_.client.size(), 1u);
  const CS_CLIENTMSG &m = seen_.client[0];
  // The number is packed in bytes: with 0x01000205, shifting by 8 and masking gives severity 2,
  // the low byte is 5 and the top byte is 1.
  EXPECT_EQ((m.msgnumber >> 8) & 0xff, m.severity);  // the severity byte
  EXPECT_NE(m.msgnumber & 0xff, 0);
  EXPECT_NE((m.msgnumber >> 24) & 0xff, 0);  // the layer byte
  EXPECT_EQ(m.severity, CS_SV_CONFIG_FAIL);
  const std::string text(m.msgstring, static_cast<size_t>(m.msgstringlen));
  EXPECT_EQ(text, "ct_connect(): server NOSUCH is not in the interfaces file.");
  EXPECT_EQ(seen_.conns[0], conn);

  // Context-level messages go to the context's callback.
  ASSERT_EQ(
      ct_callback(ctx_, nullptr, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<void *>(&record_client)),
      CS_SUCCEED);
  CS_INT v = 0;
  // No connection is involved, so the callback gets a null one. The recorder already holds the
  // failed connect, which makes this message the second.
  EXPECT_EQ(ct_config(ctx_, CS_GET, 4711, &v, CS_UNUSED, nullptr), CS_FAIL);
  ASSERT_EQ(seen_.client.size(), 2u);
  EXPECT_EQ(seen_.conns[1], nullptr);
}

TEST_F(MessagesTest, CallbackReportsTheInstalledFunctionAndInlineHandlers) {
  // A context with inline handling gives connections that start inline.
  ASSERT_EQ(cs_diag(ctx_, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
  CS_CONNECTION *conn = nullptr;
  ASSERT_EQ(ct_con_alloc(ctx_, &conn), CS_SUCCEED);
  conns_.push_back(conn);
  // Nothing was installed by hand, so these are the library's own inline handlers. They are kept
  // to compare with what CS_INIT installs on the other connection.
  void *inline_client = installed(conn, CS_CLIENTMSG_CB);
  void *inline_server = installed(conn, CS_SERVERMSG_CB);
  ASSERT_NE(inline_client, nullptr);
  ASSERT_NE(inline_server, nullptr);
  EXPECT_NE(inline_client, reinterpret_cast<void *>(&record_client));

  // ct__diag CS_INIT installs the same handlers on a connection that had other ones.
  CS_CONNECTION *app = nullptr;
  // Must come before ct_con_alloc: the new connection takes over the context's callbacks when it
  // is allocated.
  ASSERT_EQ(
      ct_callback(ctx_, nullptr, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<void *>(&record_server)),
      CS_SUCCEED);
  ASSERT_EQ(ct_con_alloc(ctx_, &app), CS_SUCCEED);
  conns_.push_back(app);
  EXPECT_EQ(installed(app, CS_SERVERMSG_CB), reinterpret_cast<void *>(&record_server));
  ASSERT_EQ(ct__diag(app, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(installed(app, CS_SERVERMSG_CB), inline_server);
  EXPECT_EQ(installed(app, CS_CLIENTMSG_CB), inline_client);

  // Installing a function, then putting the application's one back: messages follow.
  ct_con_props(app, CS_SET, CS_USERNAME, const_cast<char *>("tm"), CS_NULLTERM, nullptr);
  ct_con_props(app, CS_SET, CS_PASSWORD, const_cast<char *>("secret"), CS_NULLTERM, nullptr);
  ASSERT_EQ(ct_connect(app, kServer, CS_NULLTERM), CS_SUCCEED);
  failing_command(app);
  EXPECT_EQ(seen_.server.size(), 0u);
  EXPECT_EQ(count(app, CS_SERVERMSG_TYPE), 1);  // held by the inline handler
  ASSERT_EQ(
      ct_callback(nullptr, app, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<void *>(&record_server)),
      CS_SUCCEED);
  failing_command(app);
  EXPECT_EQ(seen_.server.size(), 1u);
  // No function, inline handling on: held again.
  ASSERT_EQ(ct_callback(nullptr, app, CS_SET, CS_SERVERMSG_CB, nullptr), CS_SUCCEED);
  EXPECT_EQ(installed(app, CS_SERVERMSG_CB), nullptr);
  // Drops the message held from the first refusal, so the count of 1 below can only be the new
  // one.
  ASSERT_EQ(ct__diag(app, CS_CLEAR, CS_ALLMSG_TYPE, CS_UNUSED, nullptr), CS_SUCCEED);
  failing_command(app);
  EXPECT_EQ(count(app, CS_SERVERMSG_TYPE), 1);

  // Four refusals: an unknown callback type, an unknown action, a CS_GET with nowhere to write,
  // and neither a context nor a connection.
  EXPECT_EQ(ct_callback(nullptr, app, CS_SET, 77, nullptr), CS_FAIL);
  EXPECT_EQ(ct_callback(nullptr, app, 77, CS_SERVERMSG_CB, nullptr), CS_FAIL);
  EXPECT_EQ(ct_callback(nullptr, app, CS_GET, CS_SERVERMSG_CB, nullptr), CS_FAIL);
  EXPECT_EQ(ct_callback(nullptr, nullptr, CS_GET, CS_SERVERMSG_CB, nullptr), CS_FAIL);
}

TEST_F(MessagesTest, WithoutCallbackOrInlineMessagesAreDropped) {
  CS_CONNECTION *conn = nullptr;
  ASSERT_EQ(ct_con_alloc(ctx_, &conn), CS_SUCCEED);
  conns_.push_back(conn);
  CS_INT v = 0;
  EXPECT_EQ(ct_con_props(conn, CS_GET, 4711, &v, CS_UNUSED, nullptr), CS_FAIL);  // no crash
  // Inline handling starts only after the failure above; the order matters, because the test shows
  // that CS_INIT does not bring earlier messages back.
  ASSERT_EQ(ct__diag(conn, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 0);  // the earlier one was not kept
}

}  // namespace
