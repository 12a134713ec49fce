// The library's message callbacks: what they log, and how install and deinstall leave a
// connection's own message handling.
#include "conn/callbacks.h"

#include <cstring>
#include <string>
#include <vector>

#include "log/xalog.h"
#include "unit/conn/conn_util.h"

namespace {

using conntest::callback_of;
using conntest::Line;
using conntest::run_language;
using conntest::stored_messages;

// Callbacks are plain functions with no place for test data, so they count in globals. A test that
// reads the counters has to zero them first.
int app_client_calls = 0;
int app_server_calls = 0;

CS_RETCODE app_client(CS_CONTEXT *, CS_CONNECTION *, CS_CLIENTMSG *) {
  ++app_client_calls;
  return CS_SUCCEED;
}
CS_RETCODE app_server(CS_CONTEXT *, CS_CONNECTION *, CS_SERVERMSG *) {
  ++app_server_calls;
  return CS_SUCCEED;
}

// The length is passed apart from the text so that a case can claim fewer bytes than it copies, or
// too many. The copy is cut at the size of the field, and no terminator is added when the text
// fills it.
CS_CLIENTMSG client_message(CS_INT severity, CS_INT number, const std::string &text, CS_INT len) {
  CS_CLIENTMSG m;
  std::memset(&m, 0, sizeof m);
  m.severity = severity;
  m.msgnumber = number;
  std::memcpy(m.msgstring, text.data(), std::min(text.size(), sizeof m.msgstring));
  m.msgstringlen = len;
  return m;
}

// Sets the server name but leaves its length at zero, so the "QVS7" expected in the log has to
// come from the terminated string.
CS_SERVERMSG server_message(CS_INT severity, CS_INT number, const std::string &text, CS_INT len) {
  CS_SERVERMSG m;
  std::memset(&m, 0, sizeof m);
  m.severity = severity;
  m.msgnumber = number;
  std::memcpy(m.text, text.data(), std::min(text.size(), sizeof m.text));
  m.textlen = len;
  std::strcpy(m.svrname, "QVS7");
  return m;
}

class CallbacksTest : public conntest::ServerTest {};

// The severity field alone decides whether a message is logged, while the printed Sev comes from
// the message number. 0x04030201 splits from its lowest byte up into Nr=1, Sev=2, O=3 and L=4.
// With severity 0 it is dropped, with severity 1 it is logged as Sev=2. Likewise 0x163 gives 0x63
// = 99 and Sev=1.
TEST_F(CallbacksTest, ClientMessagesAreLoggedUnlessInformational) {
  // Used on both sides of the limit: a length of CS_MAX_MSG - 1 is logged whole, and CS_MAX_MSG is
  // replaced by a fixed text.
  const std::string full(CS_MAX_MSG, 'x');
  struct Case {
    const char *label;
    CS_CLIENTMSG msg;
    std::vector<Line> want;
  };
  const Case cases[] = {
      {"severity 0", client_message(0, 0x04030201, "note", 4), {}},
      // Number bytes: number, severity, layer, origin.
      {"plain",
       client_message(1, 0x04030201, "ct_send(): busy", 15),
       {{"xaclientmsg_cb", "Message", "Nr=1, Sev=2, L=4, O=3; Msg: ct_send(): busy\n"}}},
      {"only the counted bytes",
       client_message(5, 0x00000163, "abcdef", 3),
       {{"xaclientmsg_cb", "Message", "Nr=99, Sev=1, L=0, O=0; Msg: abc\n"}}},
      {"no text",
       client_message(2, 7, "", 0),
       {{"xaclientmsg_cb", "Message", "Nr=7, Sev=0, L=0, O=0; Msg: No Client message\n"}}},
      {"longest text",
       client_message(2, 7, full, CS_MAX_MSG - 1),
       {{"xaclientmsg_cb", "Message",
         "Nr=7, Sev=0, L=0, O=0; Msg: " + full.substr(0, CS_MAX_MSG - 1) + "\n"}}},
      {"too long",
       client_message(2, 7, full, CS_MAX_MSG),
       {{"xaclientmsg_cb", "Message", "Nr=7, Sev=0, L=0, O=0; Msg: Client message too long\n"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CS_CLIENTMSG m = c.msg;
    EXPECT_EQ(xaclientmsg_cb(nullptr, nullptr, &m), CS_SUCCEED);
    // Reading the lines also empties the log, so each case is compared with its own output only.
    EXPECT_EQ(lines(), c.want);
  }
}

// Unlike client messages, severity 0 is logged here too, and Sev and Nr are printed straight from
// the message's fields.
TEST_F(CallbacksTest, EveryServerMessageIsLogged) {
  const std::string full(CS_MAX_MSG, 'y');
  struct Case {
    const char *label;
    CS_SERVERMSG msg;
    std::string want;
  };
  const Case cases[] = {
      {"severity 0", server_message(0, 5701, "context changed", 15),
       "Server QVS7, Sev=0, Nr=5701; Msg: context changed\n"},
      {"no text", server_message(16, 30003, "", 0),
       "Server QVS7, Sev=16, Nr=30003; Msg: No Server message\n"},
      {"too long", server_message(16, 30003, full, CS_MAX_MSG),
       "Server QVS7, Sev=16, Nr=30003; Msg: Server message too long\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CS_SERVERMSG m = c.msg;
    EXPECT_EQ(xaservermsg_cb(nullptr, nullptr, &m), CS_SUCCEED);
    EXPECT_EQ(lines(), (std::vector<Line>{{"xaservermsg_cb", "Message", c.want}}));
  }
}

TEST_F(CallbacksTest, CallbacksTraceUnderMisc) {
  zortest::ScopedTrace misc(XAT_MISC);
  // Severity 0 produces no message line, which leaves just the trace of entry and return.
  CS_CLIENTMSG m = client_message(0, 1, "quiet", 5);
  xaclientmsg_cb(nullptr, nullptr, &m);
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {"xaclientmsg_cb", "Misc trace", "Enter"},
                         {"xaclientmsg_cb", "Misc trace", "return, retstat: 1 ([CS_SUCCEED])"},
                     }));
}

TEST_F(CallbacksTest, ApplicationCallbacksComeBackAfterTheLibraryHadTheConnection) {
  CS_CONNECTION *c = login();
  ASSERT_EQ(
      ct_callback(nullptr, c, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<CS_VOID *>(&app_client)),
      CS_SUCCEED);
  ASSERT_EQ(
      ct_callback(nullptr, c, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<CS_VOID *>(&app_server)),
      CS_SUCCEED);
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(c, &cmd), CS_SUCCEED);
  XA_CONNECTION rec{};
  rec.xc_conn = c;
  app_client_calls = app_server_calls = 0;

  // Install saves the connection's two callbacks in the record before it puts the library's own in
  // their place.
  ASSERT_EQ(xc_install_callbacks(&rec), CS_SUCCEED);
  EXPECT_EQ(rec.xc_climsg_cb, &app_client);
  EXPECT_EQ(rec.xc_srvmsg_cb, &app_server);
  EXPECT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), &xaclientmsg_cb);
  EXPECT_EQ(callback_of<CS_SERVERMSG_FUNC>(c, CS_SERVERMSG_CB), &xaservermsg_cb);
  // Discards what was logged so far, so that only the messages of the next command are counted.
  lines();
  run_language(cmd, "bogus words");
  std::vector<Line> logged = lines_of("xaservermsg_cb");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0][2].find("Nr=30010"), std::string::npos) << logged[0][2];
  // While the library holds the connection, the application's callback must not see its messages.
  EXPECT_EQ(app_server_calls, 0);

  // Deinstall puts the saved callbacks back and clears them in the record. The same bad command
  // then reaches the application and no longer the log.
  ASSERT_EQ(xc_deinstall_callbacks(&rec), CS_SUCCEED);
  EXPECT_EQ(rec.xc_climsg_cb, nullptr);
  EXPECT_EQ(rec.xc_srvmsg_cb, nullptr);
  EXPECT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), &app_client);
  EXPECT_EQ(callback_of<CS_SERVERMSG_FUNC>(c, CS_SERVERMSG_CB), &app_server);
  run_language(cmd, "bogus words");
  EXPECT_EQ(app_server_calls, 1);
  EXPECT_TRUE(lines_of("xaservermsg_cb").empty());
}

TEST_F(CallbacksTest, SavedInlineHandlingComesBackWithoutItsStoredMessages) {
  CS_CONNECTION *c = login();
  ASSERT_EQ(ct__diag(c, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
  CS_INT v = 0;
  ct_con_props(c, CS_GET, 1, &v, CS_UNUSED, nullptr);  // an unknown property: a client message
  // Makes sure that a message is stored; otherwise the count of 0 after the deinstall would prove
  // nothing.
  ASSERT_GT(stored_messages(c, CS_CLIENTMSG_TYPE), 0);
  XA_CONNECTION rec{};
  rec.xc_conn = c;

  ASSERT_EQ(xc_install_callbacks(&rec), CS_SUCCEED);
  ASSERT_NE(xc_diag_climsg_cb, nullptr);
  ASSERT_NE(xc_diag_srvmsg_cb, nullptr);
  // The saved callbacks are the library's known inline handlers. Deinstall can tell from this that
  // it has to restore inline handling and not an application's callback.
  EXPECT_EQ(rec.xc_climsg_cb, xc_diag_climsg_cb);
  EXPECT_EQ(rec.xc_srvmsg_cb, xc_diag_srvmsg_cb);

  // Zeroes the call counts, so the numbers below belong to the deinstall alone.
  zorcli_hook_reset();
  ASSERT_EQ(xc_deinstall_callbacks(&rec), CS_SUCCEED);
  EXPECT_EQ(zorcli_hook_calls("ct_callback"), 0);
  EXPECT_EQ(zorcli_hook_calls("ct__diag"), 4);  // init and clear, client and server
  EXPECT_EQ(stored_messages(c, CS_ALLMSG_TYPE), 0);
  EXPECT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), xc_diag_climsg_cb);
  EXPECT_EQ(callback_of<CS_SERVERMSG_FUNC>(c, CS_SERVERMSG_CB), xc_diag_srvmsg_cb);
  EXPECT_EQ(rec.xc_climsg_cb, nullptr);
  EXPECT_EQ(rec.xc_srvmsg_cb, nullptr);
}

// With nothing saved, deinstall makes the same four ct__diag calls and then two ct_callback calls,
// which empty the client and server slots again.
TEST_F(CallbacksTest, NoSavedCallbacksEndWithInlineStorageAndEmptySlots) {
  CS_CONNECTION *c = login();  // the context has no callbacks: both slots empty
  ASSERT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), nullptr);
  XA_CONNECTION rec{};
  rec.xc_conn = c;
  ASSERT_EQ(xc_install_callbacks(&rec), CS_SUCCEED);
  EXPECT_EQ(rec.xc_climsg_cb, nullptr);
  ASSERT_NE(xc_diag_climsg_cb, nullptr);

  zorcli_hook_reset();
  ASSERT_EQ(xc_deinstall_callbacks(&rec), CS_SUCCEED);
  EXPECT_EQ(zorcli_hook_calls("ct__diag"), 4);
  EXPECT_EQ(zorcli_hook_calls("ct_callback"), 2);
  EXPECT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), nullptr);
  EXPECT_EQ(callback_of<CS_SERVERMSG_FUNC>(c, CS_SERVERMSG_CB), nullptr);
}

TEST_F(CallbacksTest, DeinstallOfNoRecordSucceeds) {
  EXPECT_EQ(xc_deinstall_callbacks(nullptr), CS_SUCCEED);
}

TEST_F(CallbacksTest, InstallStopsAtTheFirstFailingCall) {
  CS_CONNECTION *c = login();
  XA_CONNECTION rec{};
  rec.xc_conn = c;
  // The second call reads the server callback.
  zorcli_hook_fail("ct_callback", 2, CS_MEM_ERROR);
  EXPECT_EQ(xc_install_callbacks(&rec), CS_MEM_ERROR);
  // Both callbacks are read before either is set. Stopping at the second read therefore leaves the
  // connection unchanged, as the empty client slot shows.
  EXPECT_EQ(zorcli_hook_calls("ct_callback"), 2);
  EXPECT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), nullptr);
}

TEST_F(CallbacksTest, InlineHandlersNotLearnedAreTriedAgainAtTheNextInstall) {
  // These pointers are global and may have been learned in an earlier test. Clearing them makes
  // the install below try to learn them.
  xc_diag_climsg_cb = nullptr;
  xc_diag_srvmsg_cb = nullptr;
  CS_CONNECTION *c = login();
  XA_CONNECTION rec{};
  rec.xc_conn = c;
  zorcli_hook_fail("ct__diag", 1, CS_FAIL);
  EXPECT_EQ(xc_install_callbacks(&rec), CS_SUCCEED);  // learning is not the install's result
  EXPECT_EQ(xc_diag_climsg_cb, nullptr);
  EXPECT_EQ(xc_diag_srvmsg_cb, nullptr);
  EXPECT_EQ(callback_of<CS_CLIENTMSG_FUNC>(c, CS_CLIENTMSG_CB), &xaclientmsg_cb);
  // Gives the connection its own handling back, so the second install starts from that and not
  // from the library's callbacks.
  xc_deinstall_callbacks(&rec);

  EXPECT_EQ(xc_install_callbacks(&rec), CS_SUCCEED);
  EXPECT_NE(xc_diag_climsg_cb, nullptr);
  EXPECT_NE(xc_diag_srvmsg_cb, nullptr);
  xc_deinstall_callbacks(&rec);
}

}  // namespace
