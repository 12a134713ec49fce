// Connections: server names, logins, properties, options, capabilities, close and drop,
// dead connections, and calls on handles that are gone.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unit/client/server_fixture.h"

namespace {

using ConnectionTest = ServerTest;

// Each case takes a new handle, so the last client message can only come from its own connect.
// Status 0 afterwards means that a failed connect leaves neither the connected nor the dead bit
// behind.
TEST_F(ConnectionTest, ServerNamesThatDoNotConnect) {
  struct Case {
    const char *what;
    const char *server;
    const char *message;  // part of the client message
  };
  const Case cases[] = {
      {"unknown name", "NOSUCH", "server NOSUCH is not in the interfaces file"},
      {"tcp server not listening (4100 lies below the ephemeral ports tests bind)", "QVS9",
       "transport tcp (to 127.0.0.1 port 4100) is not available"},
      {"entry without address", "BAD1", "the entry for BAD1"},
      {"no name", "", "no server name given"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CS_CONNECTION *conn = alloc();
    EXPECT_EQ(ct_connect(conn, c.server, CS_NULLTERM), CS_FAIL);
    EXPECT_NE(last_client_text(conn).find(c.message), std::string::npos) << last_client_text(conn);
    EXPECT_EQ(status_of(conn), 0);
  }
  // A missing interfaces file.
  const char missing[] = "/nonexistent/interfaces";
  // The interfaces path is set on the fixture's own context, not on one connection, which is why
  // it has to be put back before the test ends.
  ASSERT_EQ(ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(missing), CS_NULLTERM, nullptr),
            CS_SUCCEED);
  CS_CONNECTION *conn = alloc();
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_FAIL);
  EXPECT_NE(last_client_text(conn).find("cannot read /nonexistent/interfaces"), std::string::npos);
  // Back to the fixture's file, so that the tear-down finds its server to close (a database
  // left open keeps its folder from being removed on some systems).
  const std::string ifile = dir_.file("interfaces");
  EXPECT_EQ(
      ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(ifile.c_str()), CS_NULLTERM, nullptr),
      CS_SUCCEED);
}

// Windows editors begin a UTF-8 file with a byte-order mark; the server on the first line
// must still be found by its name.
TEST_F(ConnectionTest, ByteOrderMarkBeforeTheFirstServerIsSkipped) {
  // If the three bytes stayed, they would be part of the first name and a lookup of QVS1 would
  // miss it. The escape \xBF ends at Q only because Q is no hex digit; a name starting with A to F
  // would have to be split off into its own literal. The line ends in CRLF, as such editors write
  // it.
  dir_.write("interfaces",
             "\xEF\xBB\xBFQVS1  embedded  qvs1.db  lock_wait_ms=100 attach_wait_ms=100\r\n");
  CS_CONNECTION *conn = connect();
  EXPECT_EQ(status_of(conn) & CS_CONSTAT_CONNECTED, CS_CONSTAT_CONNECTED) << last_client_text(conn);
}

TEST_F(ConnectionTest, DefaultInterfacesLocation) {
  // Without CS_IFILE the file named by $QVS_INTERFACES is read.
  CS_CONTEXT *ctx = nullptr;
  // A new context is used because no CS_IFILE has been set on it, so the search for a default
  // location is what gets tested.
  ASSERT_EQ(cs_ctx_alloc(CS_VERSION_150, &ctx), CS_SUCCEED);
  ASSERT_EQ(ct_init(ctx, CS_VERSION_150), CS_SUCCEED);
  setenv("QVS_INTERFACES", dir_.file("interfaces").c_str(), 1);
  CS_CONNECTION *conn = nullptr;
  ASSERT_EQ(ct_con_alloc(ctx, &conn), CS_SUCCEED);
  ct_con_props(conn, CS_SET, CS_USERNAME, const_cast<char *>("tm"), CS_NULLTERM, nullptr);
  ct_con_props(conn, CS_SET, CS_PASSWORD, const_cast<char *>("secret"), CS_NULLTERM, nullptr);
  // The name is passed with its length, 4, instead of CS_NULLTERM, so the counted form is covered
  // too.
  EXPECT_EQ(ct_connect(conn, kServer, 4), CS_SUCCEED);
  EXPECT_EQ(ct_close(conn, CS_UNUSED), CS_SUCCEED);
  // The variable belongs to the whole process and would reach later tests if it stayed set. The
  // same handle then fails to connect, which shows that the file is looked up at each connect and
  // not remembered from the first one.
  unsetenv("QVS_INTERFACES");
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_FAIL);  // now ./interfaces, absent
  EXPECT_EQ(ct_con_drop(conn), CS_SUCCEED);
  EXPECT_EQ(cs_ctx_drop(ctx), CS_SUCCEED);
}

TEST_F(ConnectionTest, RefusedLoginGivesServerAndClientMessages) {
  CS_CONNECTION *conn = alloc("tm", "wrong");
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_FAIL);
  // A refused login leaves a message of each kind: one from the server, carrying the server's
  // name, and one from the client library, checked further down.
  EXPECT_EQ(count(conn, CS_SERVERMSG_TYPE), 1);
  CS_SERVERMSG m;
  ASSERT_EQ(ct__diag(conn, CS_GET, CS_SERVERMSG_TYPE, 1, &m), CS_SUCCEED);
  EXPECT_STREQ(m.svrname, "QVS1");
  EXPECT_GT(m.textlen, 0);
  EXPECT_NE(last_client_text(conn).find("refused the login"), std::string::npos);
  EXPECT_EQ(status_of(conn), 0);
  // The same handle logs in once the password is right.
  ASSERT_EQ(
      ct_con_props(conn, CS_SET, CS_PASSWORD, const_cast<char *>("secret"), CS_NULLTERM, nullptr),
      CS_SUCCEED);
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
  // Compared for equality, not masked, so a dead bit left over from the refused login would fail
  // here.
  EXPECT_EQ(status_of(conn), CS_CONSTAT_CONNECTED);
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_FAIL);  // already open
}

TEST_F(ConnectionTest, ApplicationNameAndConnectionLimit) {
  CS_CONNECTION *a = alloc();
  ASSERT_EQ(
      ct_con_props(a, CS_SET, CS_APPNAME, const_cast<char *>("lrm_one"), CS_NULLTERM, nullptr),
      CS_SUCCEED);
  ASSERT_EQ(ct_connect(a, kServer, CS_NULLTERM), CS_SUCCEED);
  EXPECT_NE(session_of("lrm_one"), 0u);  // the server sees the application name

  CS_INT limit = 1;
  // The limit is lowered to 1 while a is already open, so a alone uses it up.
  ASSERT_EQ(ct_config(ctx_, CS_SET, CS_MAX_CONNECT, &limit, CS_UNUSED, nullptr), CS_SUCCEED);
  CS_CONNECTION *b = alloc();
  EXPECT_EQ(ct_connect(b, kServer, CS_NULLTERM), CS_FAIL);
  EXPECT_NE(last_client_text(b).find("connection limit (1)"), std::string::npos);
  // Closing a, without dropping it, is enough to let b in: the limit counts open connections, not
  // allocated handles. b was allocated while a existed and was refused only at its connect.
  ASSERT_EQ(ct_close(a, CS_UNUSED), CS_SUCCEED);
  EXPECT_EQ(ct_connect(b, kServer, CS_NULLTERM), CS_SUCCEED);
}

TEST_F(ConnectionTest, PropertiesTable) {
  struct Case {
    CS_INT property;
    CS_INT good;
    CS_INT bad;
    bool after_connect;  // may change while connected
  };
  // Each row holds a value that must be taken and one that must be refused. The last column is
  // false for the seven properties that are fixed once the login is done.
  const Case cases[] = {
      {CS_NETIO, CS_SYNC_IO, CS_ASYNC_IO, true}, {CS_EXTRA_INF, CS_TRUE, 2, true},
      {CS_ANSI_BINDS, CS_TRUE, -1, true},        {CS_HAFAILOVER, CS_TRUE, 5, true},
      {CS_ABORT_CONDITION, 5000, -1, true},      {CS_TEXTLIMIT, 32768, 0, true},
      {CS_ASYNC_NOTIFS, CS_TRUE, 3, true},       {CS_DIAG_TIMEOUT, CS_TRUE, 3, true},
      {CS_DISABLE_POLL, CS_TRUE, 3, true},       {CS_TDS_VERSION, CS_TDS_46, 7365, false},
      {CS_PACKETSIZE, 4096, 100, false},         {CS_HIDDEN_KEYS, CS_TRUE, 2, false},
      {CS_SEC_ENCRYPTION, CS_TRUE, 2, false},    {CS_SEC_CHALLENGE, CS_TRUE, 2, false},
      {CS_SEC_NEGOTIATE, CS_TRUE, 2, false},     {CS_SEC_APPDEFINED, CS_TRUE, 2, false},
  };
  CS_CONNECTION *conn = alloc();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    CS_INT v = c.good;
    ASSERT_EQ(ct_con_props(conn, CS_SET, c.property, &v, CS_UNUSED, nullptr), CS_SUCCEED);
    v = c.bad;
    EXPECT_EQ(ct_con_props(conn, CS_SET, c.property, &v, CS_UNUSED, nullptr), CS_FAIL);
    // Reading back after the refused set proves that it left the good value in place; -1 is no
    // row's good value, so a get that wrote nothing would show.
    CS_INT got = -1;
    ASSERT_EQ(ct_con_props(conn, CS_GET, c.property, &got, CS_UNUSED, nullptr), CS_SUCCEED);
    EXPECT_EQ(got, c.good);
  }
  ASSERT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    CS_INT v = c.good;
    // The value set here is the one the property already has. A row with after_connect false must
    // still fail, so the refusal depends on the open connection and not on the value.
    EXPECT_EQ(ct_con_props(conn, CS_SET, c.property, &v, CS_UNUSED, nullptr),
              c.after_connect ? CS_SUCCEED : CS_FAIL);
  }
  // Login texts: readable back, except the password; fixed while connected.
  char buf[64];
  CS_INT len = 0;
  ASSERT_EQ(ct_con_props(conn, CS_GET, CS_USERNAME, buf, sizeof buf, &len), CS_SUCCEED);
  // The string is built from the returned length, so the test does not depend on a terminator in
  // buf.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "tm");
  // One byte cannot hold "tm", and the call must fail instead of returning a cut-off name.
  EXPECT_EQ(ct_con_props(conn, CS_GET, CS_USERNAME, buf, 1, &len), CS_FAIL);
  EXPECT_EQ(ct_con_props(conn, CS_GET, CS_PASSWORD, buf, sizeof buf, &len), CS_FAIL);
  EXPECT_EQ(ct_con_props(conn, CS_SET, CS_USERNAME, const_cast<char *>("x"), CS_NULLTERM, nullptr),
            CS_FAIL);
  // The status can only be read; a caller must not be able to mark a live connection dead.
  CS_INT status = CS_CONSTAT_DEAD;
  EXPECT_EQ(ct_con_props(conn, CS_SET, CS_CON_STATUS, &status, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_con_props(conn, CS_GET, 4711, &status, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_con_props(conn, 99, CS_NETIO, &status, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_con_props(conn, CS_GET, CS_NETIO, nullptr, CS_UNUSED, nullptr), CS_FAIL);
  // Every refusal leaves exactly one client message: 16 for the bad values of the table, 7 for the
  // login properties set while connected, and 7 for the refused calls since then, from the
  // one-byte buffer to the null buffer. A new row or refused call has to be added to this sum.
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 16 + 7 + 7);
  // The password never appears in any message.
  for (CS_INT i = 1; i <= count(conn, CS_CLIENTMSG_TYPE); ++i) {
    CS_CLIENTMSG m;
    // Messages are numbered from 1, so the loop runs up to and including the count.
    ASSERT_EQ(ct__diag(conn, CS_GET, CS_CLIENTMSG_TYPE, i, &m), CS_SUCCEED);
    EXPECT_EQ(std::string(m.msgstring).find("secret"), std::string::npos);
  }
}

// CS_REPLY_POLL: off by default, bounded, set on the context for the connections allocated
// after it, and on a connection at any time (the link takes it at once).
TEST_F(ConnectionTest, ReplyPollValuesAndRefusals) {
  struct Case {
    CS_INT value;
    bool taken;
  };
  // Values from 0 to 2000 are taken, and 2001 is the first one past the limit. The order matters:
  // 250 is the last value taken and INT32_MIN is refused after it, so both passes must end at 250,
  // which the checks below rely on.
  constexpr Case kCases[] = {{0, true},     {1, true},         {2000, true},
                             {2001, false}, {-1, false},       {CS_NO_LIMIT, false},
                             {250, true},   {INT32_MIN, false}};
  CS_INT got = -1;
  ASSERT_EQ(ct_config(ctx_, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(got, 0);
  // Allocated while the context still has 0, and read again at the end to show that later changes
  // of the context do not reach it.
  CS_CONNECTION *before = alloc();
  CS_CONNECTION *conn = nullptr;
  // The first pass sets the context and the second the connection. conn is null during the first
  // pass and is allocated at its end, when the context holds 250.
  for (int on_connection = 0; on_connection < 2; ++on_connection) {
    // Both passes begin with the accepted 0, so last is right before the first refusal, although
    // the connection enters the second pass with 250.
    CS_INT last = 0;
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::to_string(on_connection) + ": " + std::to_string(c.value));
      CS_INT v = c.value;
      const CS_RETCODE rc = on_connection
                                ? ct_con_props(conn, CS_SET, CS_REPLY_POLL, &v, CS_UNUSED, nullptr)
                                : ct_config(ctx_, CS_SET, CS_REPLY_POLL, &v, CS_UNUSED, nullptr);
      EXPECT_EQ(rc, c.taken ? CS_SUCCEED : CS_FAIL);
      if (c.taken) last = c.value;
      got = -1;
      ASSERT_EQ(on_connection ? ct_con_props(conn, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr)
                              : ct_config(ctx_, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr),
                CS_SUCCEED);
      EXPECT_EQ(got, last);  // a refused value changed nothing
    }
    if (!on_connection) {
      conn = alloc();  // starts with the context's 250
      ASSERT_EQ(ct_con_props(conn, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr), CS_SUCCEED);
      EXPECT_EQ(got, 250);
    }
  }
  // One allocated before keeps what it started with.
  ASSERT_EQ(ct_con_props(before, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(got, 0);
  // It changes while connected, and a cleared one is off again.
  ASSERT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
  CS_INT v = 40;
  EXPECT_EQ(ct_con_props(conn, CS_SET, CS_REPLY_POLL, &v, CS_UNUSED, nullptr), CS_SUCCEED);
  // Clearing goes back to the default of 0, not to the context's value, which is still 250 at this
  // point.
  EXPECT_EQ(ct_con_props(conn, CS_CLEAR, CS_REPLY_POLL, nullptr, CS_UNUSED, nullptr), CS_SUCCEED);
  ASSERT_EQ(ct_con_props(conn, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ct_config(ctx_, CS_CLEAR, CS_REPLY_POLL, nullptr, CS_UNUSED, nullptr), CS_SUCCEED);
  ASSERT_EQ(ct_config(ctx_, CS_GET, CS_REPLY_POLL, &got, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(got, 0);
  // Four rows are refused: 2001, -1, CS_NO_LIMIT and INT32_MIN. Only the second pass counts here,
  // as the first one set the context and left no message on this connection.
  EXPECT_EQ(count(conn, CS_CLIENTMSG_TYPE), 4);  // each refusal says so
}

TEST_F(ConnectionTest, OptionsAndCapabilities) {
  CS_CONNECTION *conn = connect();
  struct Case {
    CS_INT option;
    CS_INT good;
    CS_INT bad;
  };
  // Where an option has a numeric range, the bad value lies just outside it: isolation 4 after
  // level 3, first weekday 8 after 7, row count -1 below 0.
  const Case cases[] = {
      {CS_OPT_ANSINULL, CS_TRUE, 2},
      {CS_OPT_ARITHABORT, CS_FALSE, -1},
      {CS_OPT_TRUNCIGNORE, CS_TRUE, 9},
      {CS_OPT_ARITHIGNORE, CS_FALSE, 9},
      {CS_OPT_ISOLATION, CS_OPT_LEVEL3, 4},
      {CS_OPT_CHAINXACTS, CS_FALSE, 9},
      {CS_OPT_CURCLOSEONXACT, CS_TRUE, 9},
      {CS_OPT_DATEFIRST, 1, 8},
      {CS_OPT_DATEFORMAT, 6, 0},
      {CS_OPT_ROWCOUNT, 100, -1},
      {CS_OPT_TEXTSIZE, 65536, -5},
      {CS_OPT_QUOTED_IDENT, CS_TRUE, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    CS_INT v = c.good;
    ASSERT_EQ(ct_options(conn, CS_SET, c.option, &v, CS_UNUSED, nullptr), CS_SUCCEED);
    v = c.bad;
    EXPECT_EQ(ct_options(conn, CS_SET, c.option, &v, CS_UNUSED, nullptr), CS_FAIL);
    // The get follows the refused set, so it must still find the good value.
    CS_INT got = -1;
    ASSERT_EQ(ct_options(conn, CS_GET, c.option, &got, CS_UNUSED, nullptr), CS_SUCCEED);
    EXPECT_EQ(got, c.good);
  }
  CS_INT v = 1;
  EXPECT_EQ(ct_options(conn, CS_SET, 4711, &v, CS_UNUSED, nullptr), CS_FAIL);
  ASSERT_EQ(ct_options(conn, CS_CLEAR, CS_OPT_ROWCOUNT, nullptr, CS_UNUSED, nullptr), CS_SUCCEED);
  // v holds 1 and the option was 100 before the clear, so a 0 here can only come from the cleared
  // option.
  ASSERT_EQ(ct_options(conn, CS_GET, CS_OPT_ROWCOUNT, &v, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(v, 0);

  // Response capabilities are set before the login; request capabilities are only read.
  CS_CONNECTION *fresh = alloc();
  CS_BOOL on = CS_TRUE;
  EXPECT_EQ(ct_capability(fresh, CS_SET, CS_CAP_RESPONSE, CS_RES_NOSTRIPBLANKS, &on), CS_SUCCEED);
  EXPECT_EQ(ct_capability(fresh, CS_SET, CS_CAP_RESPONSE, CS_DATA_NOINT8, &on), CS_SUCCEED);
  CS_BOOL got = CS_FALSE;
  ASSERT_EQ(ct_capability(fresh, CS_GET, CS_CAP_RESPONSE, CS_DATA_NOINT8, &got), CS_SUCCEED);
  EXPECT_EQ(got, CS_TRUE);
  // got is still CS_TRUE from the read before, so CS_FALSE must come from this call. It shows that
  // setting two capabilities did not turn on a third.
  ASSERT_EQ(ct_capability(fresh, CS_GET, CS_CAP_RESPONSE, CS_RES_NOEED, &got), CS_SUCCEED);
  EXPECT_EQ(got, CS_FALSE);
  EXPECT_EQ(ct_capability(fresh, CS_SET, CS_CAP_RESPONSE, 8, &on), CS_FAIL);  // no such one
  // 3 is neither CS_TRUE nor CS_FALSE, and a capability takes only those two.
  CS_BOOL odd = 3;
  EXPECT_EQ(ct_capability(fresh, CS_SET, CS_CAP_RESPONSE, CS_RES_NOEED, &odd), CS_FAIL);
  EXPECT_EQ(ct_capability(fresh, CS_SET, CS_CAP_REQUEST, 1, &on), CS_FAIL);
  ASSERT_EQ(ct_capability(fresh, CS_GET, CS_CAP_REQUEST, 1, &got), CS_SUCCEED);
  EXPECT_EQ(got, CS_TRUE);
  EXPECT_EQ(ct_capability(conn, CS_SET, CS_CAP_RESPONSE, CS_RES_NOEED, &on), CS_FAIL);  // open
  EXPECT_EQ(ct_capability(fresh, CS_GET, CS_CAP_RESPONSE, CS_RES_NOEED, nullptr), CS_FAIL);
}

TEST_F(ConnectionTest, CloseAndDrop) {
  CS_CONNECTION *conn = connect();
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn, &cmd), CS_SUCCEED);
  ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  // Nothing reads the results after this send, so they are still pending when the closes below are
  // tried.
  ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
  EXPECT_EQ(ct_close(conn, CS_UNUSED), CS_FAIL);  // results pending
  EXPECT_EQ(ct_close(conn, 4711), CS_FAIL);
  EXPECT_EQ(ct_con_drop(conn), CS_FAIL);  // still open
  // A forced close gives up the pending results, where the plain close refused to. The command
  // handle outlives it, but its request is gone, so ct_results and ct_send must fail until a new
  // login and a new ct_command.
  EXPECT_EQ(ct_close(conn, CS_FORCE_CLOSE), CS_SUCCEED);
  EXPECT_EQ(status_of(conn), 0);
  EXPECT_EQ(ct_close(conn, CS_UNUSED), CS_FAIL);  // not open
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd, &type), CS_FAIL);
  EXPECT_EQ(ct_send(cmd), CS_FAIL);
  // The same handle and command work again after a new login.
  ASSERT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
  ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd), "row[key,value] done");
  EXPECT_EQ(ct_close(conn, CS_UNUSED), CS_SUCCEED);
  // Looks at the engine itself: a close that only reset the client's handle would leave a session
  // here.
  EXPECT_EQ(engine_->sessions().size(), 0u);  // logged out on the server
}

// Stale pointers are passed on purpose, and each call must answer CS_FAIL. The commands come
// first, while conn is still open, so those failures can only be due to the dropped command.
TEST_F(ConnectionTest, CallsOnDroppedHandlesFailWithoutTouchingThem) {
  CS_CONNECTION *conn = connect();
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn, &cmd), CS_SUCCEED);
  CS_COMMAND *dropped_cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn, &dropped_cmd), CS_SUCCEED);
  ASSERT_EQ(ct_cmd_drop(dropped_cmd), CS_SUCCEED);
  CS_INT type = 0;
  CS_INT v = 0;
  CS_DATAFMT fmt;
  std::memset(&fmt, 0, sizeof fmt);
  EXPECT_EQ(ct_command(dropped_cmd, CS_LANG_CMD, "x", CS_NULLTERM, CS_UNUSED), CS_FAIL);
  EXPECT_EQ(ct_send(dropped_cmd), CS_FAIL);
  EXPECT_EQ(ct_results(dropped_cmd, &type), CS_FAIL);
  EXPECT_EQ(ct_cmd_drop(dropped_cmd), CS_FAIL);
  EXPECT_EQ(ct_cancel(nullptr, dropped_cmd, CS_CANCEL_ALL), CS_FAIL);
  EXPECT_EQ(ct_cmd_props(dropped_cmd, CS_GET, CS_CUR_STATUS, &v, CS_UNUSED, nullptr), CS_FAIL);

  ASSERT_EQ(ct_close(conn, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_con_drop(conn), CS_SUCCEED);
  // Empties the fixture's list so that it does not keep the pointer just dropped.
  conns_.clear();
  // The connection and the command it owned are both gone.
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_FAIL);
  EXPECT_EQ(ct_con_props(conn, CS_GET, CS_CON_STATUS, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_con_drop(conn), CS_FAIL);
  EXPECT_EQ(ct_close(conn, CS_FORCE_CLOSE), CS_FAIL);
  EXPECT_EQ(ct_cmd_alloc(conn, &cmd), CS_FAIL);
  // The failed ct_cmd_alloc also wrote null through its out parameter. From here on cmd is null
  // and no longer the old command, so the last two calls of the test run on a null handle.
  EXPECT_EQ(cmd, nullptr);
  EXPECT_EQ(ct__diag(conn, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_callback(nullptr, conn, CS_GET, CS_CLIENTMSG_CB, &v), CS_FAIL);
  EXPECT_EQ(ct_options(conn, CS_GET, CS_OPT_ROWCOUNT, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_cancel(conn, nullptr, CS_CANCEL_ALL), CS_FAIL);
  EXPECT_EQ(ct__param(cmd, &fmt, &v, 4, 0), CS_FAIL);
  EXPECT_EQ(ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &v), CS_FAIL);
}

TEST_F(ConnectionTest, DroppedConnectionIsSeenAsDead) {
  CS_CONNECTION *conn = connect();
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn, &cmd), CS_SUCCEED);
  ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
  // The link is cut with a request sent and its results unread, so the next ct_results is the
  // first call to need it.
  zorcli_hook_drop_connection(conn);
  // Dead is added to connected, not put in its place: the handle counts as open until it is closed
  // by force, and only then does the status fall to 0.
  EXPECT_EQ(status_of(conn), CS_CONSTAT_CONNECTED | CS_CONSTAT_DEAD);
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd, &type), CS_FAIL);
  EXPECT_NE(last_client_text(conn).find("dead"), std::string::npos);
  EXPECT_EQ(ct_send(cmd), CS_FAIL);
  EXPECT_EQ(ct_cancel(conn, nullptr, CS_CANCEL_ALL), CS_FAIL);
  EXPECT_EQ(ct_close(conn, CS_UNUSED), CS_FAIL);  // a dead connection needs a forced close
  EXPECT_EQ(ct_cmd_drop(cmd), CS_SUCCEED);        // its results are gone with it
  EXPECT_EQ(ct_close(conn, CS_FORCE_CLOSE), CS_SUCCEED);
  EXPECT_EQ(status_of(conn), 0);
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
  // Equality again: the dead bit must not survive into the new login.
  EXPECT_EQ(status_of(conn), CS_CONSTAT_CONNECTED);
}

TEST_F(ConnectionTest, ServerSideDropsAreSeenAtTheNextResults) {
  struct Case {
    const char *what;
    qvs::DropWhen when;
    bool scripted;
  };
  // The first two cases have the engine drop the session, at once or at the next request. The
  // third scripts a reply that ends in a drop, and its when value is not used.
  const Case cases[] = {
      {"dropped now", qvs::DropWhen::kNow, false},
      {"dropped at the next request", qvs::DropWhen::kNextRequest, false},
      {"a reply that ends in a drop", qvs::DropWhen::kNow, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CS_CONNECTION *conn = alloc();
    ASSERT_EQ(
        ct_con_props(conn, CS_SET, CS_APPNAME, const_cast<char *>(c.what), CS_NULLTERM, nullptr),
        CS_SUCCEED);
    ASSERT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
    // Each case logs in under its own text as the application name, so the lookup finds this
    // connection's session and not one left by an earlier case.
    const uint32_t id = session_of(c.what);
    if (c.scripted) {
      // Queues the reply to the next request: a status result of 0, then the drop.
      ASSERT_TRUE(engine_->script_next(id, {qvs::status_result(0), qvs::dropped()}));
    } else {
      ASSERT_TRUE(engine_->drop_session(id, c.when));
    }
    CS_COMMAND *cmd = nullptr;
    ASSERT_EQ(ct_cmd_alloc(conn, &cmd), CS_SUCCEED);
    ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
    // The send must succeed even when the session was dropped before it; the loss is reported only
    // by ct_results.
    ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
    CS_INT type = 0;
    if (c.scripted) {
      // A result that arrived before the drop is still delivered, so the scripted case fails at
      // its second ct_results and the others at their first.
      EXPECT_EQ(ct_results(cmd, &type), CS_SUCCEED);  // what came before the drop
      EXPECT_EQ(type, CS_STATUS_RESULT);
    }
    EXPECT_EQ(ct_results(cmd, &type), CS_FAIL);
    EXPECT_EQ(status_of(conn), CS_CONSTAT_CONNECTED | CS_CONSTAT_DEAD);
  }
}

TEST_F(ConnectionTest, HookFailsConnectThenLetsItThrough) {
  CS_CONNECTION *conn = alloc();
  // With a count of 1 the hook fails one call and lets the next through, on the same handle. The
  // failed call must leave the status at 0, as a real refusal does.
  zorcli_hook_fail("ct_connect", 1, CS_FAIL);
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_FAIL);
  EXPECT_EQ(status_of(conn), 0);
  EXPECT_EQ(ct_connect(conn, kServer, CS_NULLTERM), CS_SUCCEED);
  zorcli_hook_fail("ct_con_props", 0, CS_FAIL);
  CS_INT s = 0;
  EXPECT_EQ(ct_con_props(conn, CS_GET, CS_CON_STATUS, &s, CS_UNUSED, nullptr), CS_FAIL);
  // The call that the hook made fail is counted as well, hence 2.
  EXPECT_EQ(zorcli_hook_calls("ct_connect"), 2);
  // Hooks left armed would also fail calls made after this test's checks, so they are cleared
  // before it returns.
  zorcli_hook_reset();
}

}  // namespace

namespace {

TEST_F(ConnectionTest, ConnectionsOfManyThreadsShareOneEmbeddedServer) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // This connection stores the row that the threads read and stays open to the end, so it is part
  // of the session count checked last.
  CS_CONNECTION *setup = connect();
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(setup, &cmd), CS_SUCCEED);
  ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, "insert shared 42", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
  ASSERT_EQ(drain_results(cmd), "done");

  std::vector<CS_CONNECTION *> conns;
  // The handles are allocated here, before any thread starts, so the fixture's alloc is never
  // called by two threads at once.
  for (int t = 0; t < kThreads; ++t) conns.push_back(alloc());
  // One int for each thread: they write to different elements and need no lock. -1 means that the
  // login or the command allocation failed; otherwise it is the number of rounds with a wrong
  // reply.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because all threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      CS_CONNECTION *c = conns[static_cast<size_t>(t)];
      CS_COMMAND *mine = nullptr;
      if (ct_connect(c, kServer, CS_NULLTERM) != CS_SUCCEED ||
          ct_cmd_alloc(c, &mine) != CS_SUCCEED) {
        wrong[static_cast<size_t>(t)] = -1;
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        // Even rounds make the RPC and odd ones the select, 25 of each in 50 rounds. The two
        // replies differ, so one delivered to the wrong request or thread is likely to be noticed.
        const bool rpc = r % 2 == 0;
        if (rpc) {
          ct_command(mine, CS_RPC_CMD, "$statusZorDtmXact", CS_NULLTERM, CS_NO_RECOMPILE);
          // The name differs by thread, "none0" to "none3", and the expected status is -2 for each
          // of them.
          add_char_param(mine, "@name", "none" + std::to_string(t));
          add_int_param(mine, "@status", 0);
          add_int_param(mine, "@flags", 0);
        } else {
          ct_command(mine, CS_LANG_CMD, "select shared", CS_NULLTERM, CS_UNUSED);
        }
        if (ct_send(mine) != CS_SUCCEED ||
            drain_results(mine) != (rpc ? "status[(-2)] done" : "row[key,value(shared,42)] done")) {
          ++wrong[static_cast<size_t>(t)];
        }
      }
    });
  }
  // The counters are read only after the joins, which make the threads' writes visible here.
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << t;
  // No thread closes its connection, so four sessions and the one of setup are still logged in: 5.
  EXPECT_EQ(engine_->sessions().size(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
