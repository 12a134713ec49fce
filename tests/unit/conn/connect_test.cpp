// Opening connections: xc_get with XC_GET_OPEN, xc_open, xc_connect and the login.
#include "conn/connect.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/alloc.h"
#include "config/registry.h"
#include "conn/callbacks.h"
#include "conn/lookup.h"
#include "log/xalog.h"
#include "unit/conn/conn_util.h"

namespace {

using conntest::Line;
using conntest::SerialHold;
using conntest::sessions_of;

// Opens connections through xc_get against an embedded server and checks the record, the log and
// the server's sessions, after success and after injected failures. ConnectTest registers one LRM
// under this rmid and holds the serialization mutex for the whole test, as the lookups expect.
// LoginTest builds on it but calls xa__conn_connect directly on a record of its own, and the last
// test sweeps failures over both adapters with its own servers. Failures are armed with
// zorcli_hook_fail, where an nth of 0 fails every call, and a call to lines() before the action
// throws away earlier log lines.
constexpr int32_t kRmid = 11;

CS_INT con_prop(CS_CONNECTION *c, CS_INT code) {
  // Preset to -1 so that a failed read cannot pass for CS_FALSE, which is 0.
  CS_INT v = -1;
  EXPECT_EQ(ct_con_props(c, CS_GET, code, &v, CS_UNUSED, nullptr), CS_SUCCEED) << code;
  return v;
}
CS_INT option(CS_CONNECTION *c, CS_INT code) {
  CS_INT v = -1;
  EXPECT_EQ(ct_options(c, CS_GET, code, &v, CS_UNUSED, nullptr), CS_SUCCEED) << code;
  return v;
}

// The mutex is taken last in SetUp and given up first in TearDown, so the server starts and stops
// without it.
class ConnectTest : public conntest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    lrm_ = srv().add_lrm(kRmid);
    // Returns before the mutex is taken; serial_ is then still null and the reset in TearDown does
    // nothing.
    ASSERT_NE(lrm_, nullptr);
    serial_ = std::make_unique<SerialHold>();
  }
  void TearDown() override {
    serial_.reset();
    ServerTest::TearDown();
  }

  // xc_get as xa_start asks for a connection: the match, an unused one, or a new one.
  int32_t open(XA_CONNECTION **conn) { return xc_get(kRmid, nullptr, conn, 0xc); }

  // Counts logins as the server sees them, so a client handle dropped without a proper close would
  // still show up here.
  std::vector<qvs::SessionInfo> sessions() const { return sessions_of(*server_, srv_lrm()); }
  std::string srv_lrm() const { return server_->lrm(); }

  // Error lines of the connect, as {function, text}.
  std::vector<std::vector<std::string>> errors() {
    // Reading takes the lines out of the log, so a second call sees only newer ones. Keep the
    // result when it is checked more than once.
    std::vector<std::vector<std::string>> out;
    for (const Line &l : lines()) {
      if (l[1] == "Error") out.push_back({l[0], l[2]});
    }
    return out;
  }

  // Not owned by the fixture: the registry frees it by rmid, and a test that does so clears this
  // pointer first.
  XA_LRMINFO *lrm_ = nullptr;
  std::unique_ptr<SerialHold> serial_;
};

// Follows a new connection from an empty list, then opens a second one while the first is still
// reserved.
TEST_F(ConnectTest, OpenOnAnEmptyListGivesAReservedHeldConnection) {
  XA_CONNECTION *c = nullptr;
  ASSERT_EQ(open(&c), XCRET_CONN);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->xc_state, XC_RESERVED);
  EXPECT_EQ(c->xc_lrm, lrm_);
  // A formatID of -1 is the null XID: the connection belongs to no transaction branch yet.
  EXPECT_EQ(c->xc_xid.formatID, -1);
  EXPECT_NE(c->xc_conn, nullptr);
  EXPECT_NE(c->xc_cmd, nullptr);
  EXPECT_EQ(c->xc_reccmd, nullptr);
  EXPECT_EQ(c->xc_mutex, -1);
  EXPECT_EQ(lrm_->connections.xc_next, c);
  // The list is circular and the LRM holds its head, so the last record points back to that head
  // and not to null.
  EXPECT_EQ(c->xc_next, &lrm_->connections);
  // Own message handling again, and the server sees the LRM as the application.
  EXPECT_EQ(c->xc_climsg_cb, nullptr);
  // Callbacks are saved here only while the library's own are installed; null shows that they were
  // taken out again after the connect.
  EXPECT_EQ(c->xc_srvmsg_cb, nullptr);
  EXPECT_NE(conntest::callback_of<CS_CLIENTMSG_FUNC>(c->xc_conn, CS_CLIENTMSG_CB), &xaclientmsg_cb);
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].user, srv().dtm_user());

  // A second open while the first is reserved: a new record, seen first from the head.
  XA_CONNECTION *d = nullptr;
  ASSERT_EQ(open(&d), XCRET_CONN);
  EXPECT_NE(d, c);
  EXPECT_EQ(lrm_->connections.xc_next, d);
  // New records go in at the head, so the ring now reads head, d, c, head.
  EXPECT_EQ(d->xc_next, c);
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(ConnectTest, ARefusedConnectLeavesTheListEmptyAndReturnsItsCode) {
  struct Case {
    const char *label;
    const char *fail_call;
    int nth;
    CS_RETCODE status;
    int32_t result;
  };
  const std::string server = srv().server();
  // The nth of 0 refuses both the login and its retry. With CS_PENDING only the first login is
  // made to fail, and since that is not retried, the open still ends in an error.
  const Case cases[] = {
      {"no client connection", "ct_con_alloc", 1, CS_FAIL, XAER_RMERR},
      {"login refused twice", "ct_connect", 0, CS_FAIL, XAER_RMERR},
      {"login pending: not retried", "ct_connect", 1, CS_PENDING, XAER_RMERR},
      {"no command", "ct_cmd_alloc", 1, CS_FAIL, XAER_RMERR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    zorcli_hook_reset();
    zorcli_hook_fail(c.fail_call, c.nth, c.status);
    lines();
    // A non-null start value proves that a failed xc_get writes null to the output itself.
    XA_CONNECTION *conn = reinterpret_cast<XA_CONNECTION *>(0x1);
    EXPECT_EQ(open(&conn), c.result);
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(xa_lrm_list_empty(lrm_));
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(errors().empty());
  }
  zorcli_hook_reset();
  // Repeats the double refusal to pin down its details: two login attempts but a single error
  // line, whose rc=0 is CS_FAIL.
  zorcli_hook_fail("ct_connect", 0, CS_FAIL);
  lines();
  XA_CONNECTION *conn = nullptr;
  EXPECT_EQ(open(&conn), XAER_RMERR);
  EXPECT_EQ(zorcli_hook_calls("ct_connect"), 2);
  EXPECT_EQ(errors(), (std::vector<std::vector<std::string>>{
                          {"xc_connect", "Connect(" + server + ") failed, rc=0"}}));
}

TEST_F(ConnectTest, AUserWithoutDtmFailsTheReadinessCheck) {
  // The LRM is replaced under the same rmid, so open() needs no change and logs in as the user
  // without the DTM right.
  lrm_ = nullptr;
  ASSERT_EQ(xal_freelrm(kRmid), 1);
  ASSERT_NE(srv().add_lrm(kRmid, srv().open_string(srv().plain_user(), srv().password())), nullptr);
  XA_CONNECTION *conn = nullptr;
  EXPECT_EQ(open(&conn), XAER_INVAL);
  EXPECT_EQ(conn, nullptr);
  // The refusal comes with its own code, XAER_INVAL, and the login made for the check must be gone
  // from the server.
  EXPECT_TRUE(sessions().empty());
}

TEST_F(ConnectTest, APlainRefusalIsRetriedOnceWithoutFailover) {
  zorcli_hook_fail("ct_connect", 1, CS_FAIL);
  lines();
  XA_CONNECTION *c = nullptr;
  ASSERT_EQ(open(&c), XCRET_CONN);
  // One refused attempt plus one retry; the caller sees only success, and the warning below is the
  // only sign of the lost failover.
  EXPECT_EQ(zorcli_hook_calls("ct_connect"), 2);
  EXPECT_EQ(lines_of("xa__conn_connect"),
            (std::vector<Line>{{"xa__conn_connect", "Warning",
                                "Connected without failover to serv: " + srv().server() +
                                    ", user: " + srv().dtm_user()}}));
}

// The login alone, on a handle with failover on as the built-in settings leave it.
class LoginTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    ASSERT_EQ(ct_con_alloc(srv().context(), &rec_.xc_conn), CS_SUCCEED);
    // TearDown closes and drops the handle, because rec_ is never linked into the LRM's list and
    // no lookup or xc_close reaches it.
    handles_.push_back(rec_.xc_conn);
    rec_.xc_lrm = lrm_;
    CS_INT on = CS_TRUE;
    ct_con_props(rec_.xc_conn, CS_SET, CS_HAFAILOVER, &on, CS_UNUSED, nullptr);
    // Clears the counts, so that the property calls made above do not shift the expected numbers
    // in the tests.
    zorcli_hook_reset();
  }
  XA_CONNECTION rec_{};
};

TEST_F(LoginTest, FailoverIsTurnedOffOnlyForTheRetry) {
  ASSERT_EQ(xa__conn_connect(&rec_), CS_SUCCEED);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_HAFAILOVER), CS_TRUE);
  // The same handle is used for each login in this test and has to be closed before it can connect
  // again.
  ct_close(rec_.xc_conn, CS_FORCE_CLOSE);

  zorcli_hook_fail("ct_connect", 1, CS_FAIL);
  ASSERT_EQ(xa__conn_connect(&rec_), CS_SUCCEED);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_HAFAILOVER), CS_FALSE);
  ct_close(rec_.xc_conn, CS_FORCE_CLOSE);

  // The call after the refused login is the one that turns failover off.
  zorcli_hook_reset();
  zorcli_hook_fail("ct_connect", 1, CS_FAIL);
  zorcli_hook_fail("ct_con_props", 4, CS_FAIL);  // name, user, password, failover
  lines();
  EXPECT_EQ(xa__conn_connect(&rec_), CS_FAIL);
  // When failover cannot be cleared, the retry is not attempted: the refused login stays the only
  // one.
  EXPECT_EQ(zorcli_hook_calls("ct_connect"), 1);
  EXPECT_EQ(
      lines_of("xa__conn_connect"),
      (std::vector<Line>{{"xa__conn_connect", "Error", "unable to clear failover for retry"}}));
}

TEST_F(LoginTest, OnlyTheGivenLoginFieldsAreSet) {
  struct Case {
    const char *user;
    const char *password;
    int props;  // ct_con_props calls before the login
  };
  // The application name is set each time, and each non-empty field adds one call: u1 with p1
  // gives 1 + 1 + 1 = 3, both empty gives 1.
  const Case cases[] = {{"", "", 1}, {"u1", "", 2}, {"", "p1", 2}, {"u1", "p1", 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    // The login reads its fields from the LRM, so changing them there is enough; no new
    // registration is needed.
    std::strcpy(lrm_->user_name, c.user);
    std::strcpy(lrm_->password, c.password);
    zorcli_hook_reset();
    zorcli_hook_fail("ct_connect", 1, CS_PENDING);  // ends the login there: no retry
    EXPECT_EQ(xa__conn_connect(&rec_), CS_PENDING);
    EXPECT_EQ(zorcli_hook_calls("ct_con_props"), c.props);
    char user[64] = "?";
    CS_INT len = -1;
    ASSERT_EQ(ct_con_props(rec_.xc_conn, CS_GET, CS_USERNAME, user, sizeof user, &len), CS_SUCCEED);
    // A user that was not set may come back with a length of zero or less, which has to read as an
    // empty string.
    EXPECT_EQ(std::string(user, static_cast<size_t>(len > 0 ? len : 0)), c.user);
    // Properties stay on the handle between cases. Without this, the third case, which gives no
    // user, would still read u1 from the second.
    ct_con_props(rec_.xc_conn, CS_CLEAR, CS_USERNAME, nullptr, CS_UNUSED, nullptr);
  }
}

TEST_F(LoginTest, AFailedUserOrPasswordEndsTheLogin) {
  struct Case {
    int nth;  // of ct_con_props: name, user, password
    CS_RETCODE result;
    std::vector<Line> lines;
  };
  // A failed application name is only reported and the login goes on; a failed user or password
  // ends it with the client library's status, before ct_connect is called.
  const Case cases[] = {
      {1,
       CS_SUCCEED,
       {{"xa__conn_connect", "Message", "xa_conn_connect: failed to set application name"}}},
      {2,
       CS_MEM_ERROR,
       {{"xa__conn_connect", "Error", "xa_conn_connect: failed to set user name\n"}}},
      {3, CS_MEM_ERROR, {{"xa__conn_connect", "Error", "xa_conn_connect: failed to set password"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nth);
    zorcli_hook_reset();
    zorcli_hook_fail("ct_con_props", c.nth, CS_MEM_ERROR);
    lines();
    EXPECT_EQ(xa__conn_connect(&rec_), c.result);
    EXPECT_EQ(lines_of("xa__conn_connect"), c.lines);
    EXPECT_EQ(zorcli_hook_calls("ct_connect"), c.result == CS_SUCCEED ? 1 : 0);
    // The first case leaves the handle logged in, and the next one uses it again.
    ct_close(rec_.xc_conn, CS_FORCE_CLOSE);
  }
}

TEST_F(ConnectTest, ThePasswordNeverReachesTheLog) {
  lines();
  {
    // Turns on every trace bit, so that whatever a connect and a close can log is searched.
    zortest::ScopedTrace all(0xFFFFFFFFu);
    XA_CONNECTION *c = nullptr;
    ASSERT_EQ(open(&c), XCRET_CONN);
    xc_close(c);
  }
  const std::string raw = srv().log().raw();
  EXPECT_EQ(raw.find(srv().password()), std::string::npos);
  // Shows that the connect was really traced; with an empty log the search for the password would
  // pass without proving anything.
  EXPECT_NE(raw.find("xc__open: Connecting to serv: " + srv().server() +
                     ", user: " + srv().dtm_user() + "\n"),
            std::string::npos);
}

TEST_F(ConnectTest, RequiredOptionsFailTheConnectOthersAreOnlyTraced) {
  ASSERT_TRUE(srv().write_xa_section("options = CS_OPT_ROWCOUNT=5\n"));
  struct Case {
    int nth;  // of ct_options: 7 built in, then the configured one
    int32_t result;
    const char *error;
  };
  // Of the four calls tried, the 5th and 7th set options the library depends on and fail the
  // connect. The 1st and the configured 8th may fail without an error line.
  const Case cases[] = {
      {1, XCRET_CONN, nullptr},
      {5, XAER_RMERR, "ct_options(CS_SET, CS_OPT_ISOLATION) failed!\n"},
      {7, XAER_RMERR, "ct_options(CS_SET, CS_OPT_CURCLOSEONXACT) failed!\n"},
      {8, XCRET_CONN, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nth);
    zorcli_hook_reset();
    zorcli_hook_fail("ct_options", c.nth, CS_FAIL);
    lines();
    XA_CONNECTION *conn = nullptr;
    EXPECT_EQ(open(&conn), c.result);
    const auto errs = errors();
    if (c.error != nullptr) {
      ASSERT_FALSE(errs.empty());
      // Only the first error is compared, since callers further up may add lines of their own.
      EXPECT_EQ(errs[0], (std::vector<std::string>{"xc_set_values", c.error}));
      EXPECT_TRUE(sessions().empty());
    } else {
      EXPECT_TRUE(errs.empty());
      ASSERT_NE(conn, nullptr);
      // Logs the connection out, so that the check for no sessions in a following case sees only
      // that case's login.
      xc_close(conn);
    }
  }
}

TEST_F(ConnectTest, ConfiguredSettingsApplyBetweenTheBuiltInOnes) {
  ASSERT_TRUE(
      srv().write_xa_section("properties = CS_EXTRA_INF=CS_FALSE, CS_PACKETSIZE=1024\n"
                             "options = CS_OPT_ANSINULL=CS_FALSE, CS_OPT_ROWCOUNT=5\n"
                             "capabilities = CS_DATA_NOINT8=CS_TRUE\n"));
  XA_CONNECTION *c = nullptr;
  ASSERT_EQ(open(&c), XCRET_CONN);
  EXPECT_EQ(con_prop(c->xc_conn, CS_PACKETSIZE), 1024);
  EXPECT_EQ(con_prop(c->xc_conn, CS_EXTRA_INF), CS_TRUE);    // a built-in applied after it
  EXPECT_EQ(option(c->xc_conn, CS_OPT_ANSINULL), CS_FALSE);  // a built-in applied before it
  EXPECT_EQ(option(c->xc_conn, CS_OPT_ROWCOUNT), 5);
  EXPECT_EQ(con_prop(c->xc_conn, CS_HAFAILOVER), CS_FALSE);
  EXPECT_EQ(con_prop(c->xc_conn, CS_ABORT_CONDITION), 5000);
  // Starts as the opposite of the expected value, so a read that fills in nothing makes the check
  // fail.
  CS_BOOL cap = CS_FALSE;
  ct_capability(c->xc_conn, CS_GET, CS_CAP_RESPONSE, CS_DATA_NOINT8, &cap);
  EXPECT_EQ(cap, CS_TRUE);
}

TEST_F(ConnectTest, NoMemoryForTheRecord) {
  // The destructor disarms the allocation failure on every way out of the test, so it cannot reach
  // later ones.
  struct AllocHookOff {
    ~AllocHookOff() { xal_test_fail_alloc(0); }
  } off;
  // Fails the next allocation, which in an open is the one for the record.
  xal_test_fail_alloc(1);
  lines();
  XA_CONNECTION *c = nullptr;
  EXPECT_EQ(open(&c), XAER_RMERR);
  EXPECT_EQ(errors(), (std::vector<std::vector<std::string>>{
                          {"xc_open", "malloc() failed for the XA_CONNECTION!"}}));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(ConnectTest, TracedUnderXc) {
  lines();
  zortest::ScopedTrace xc(XAT_XC);
  XA_CONNECTION *c = nullptr;
  ASSERT_EQ(open(&c), XCRET_CONN);
  std::vector<Line> opens;
  for (const Line &l : lines()) {
    // Other functions trace under the same category; keeping these two shows that xc_connect runs
    // nested inside xc_open.
    if (l[0] == "xc_open" || l[0] == "xc_connect") opens.push_back(l);
  }
  EXPECT_EQ(opens, (std::vector<Line>{
                       {"xc_open", "Connection trace", "Enter"},
                       {"xc_connect", "Connection trace", "Enter"},
                       {"xc_connect", "Connection trace", " retstat: 0 ([XA_OK])"},
                       {"xc_open", "Connection trace", " retstat: 0 ([XA_OK])"},
                   }));
}

// Every client call of a connect made to fail in turn: a failed connect leaves nothing
// behind (no record, no login on the server, no adapter state: the leak check sees the
// MTS statement counter) and the serialization mutex as it found it.
TEST(ConnectFaults, EachFailingClientCallIsUndone) {
  const char *const calls[] = {"ct_con_alloc",  "ct_con_props", "ct_config", "ct_capability",
                               "ct_options",    "ct_callback",  "ct__diag",  "ct_connect",
                               "ct_cmd_alloc",  "ct_command",   "ct_send",   "ct_results",
                               "ct_res_info",   "ct__describe", "ct__bind",  "ct_fetch",
                               "cs_ctx_global", "intl_open"};
  for (XA_TM_ADAPTER *adapter : {&xa_tux_adapter, &xa_mts_adapter}) {
    // Each adapter gets a fresh server, which is torn down at the end of the pass before the other
    // adapter starts.
    zortest::EmbeddedServer s(adapter);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_NE(s.add_lrm(kRmid), nullptr);
    for (const char *call : calls) {
      // Raises nth until the connect no longer reaches that many calls. If a connect makes a call
      // once, round 1 fails it, and round 2 runs through undisturbed and ends the loop.
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
        zorcli_hook_reset();
        zorcli_hook_fail(call, nth, CS_FAIL);
        int32_t rc;
        XA_CONNECTION *c = nullptr;
        {
          // The inner scope gives the mutex up before serial_mutex_free, which deletes it and
          // would report a mutex still held.
          SerialHold serial;
          rc = xc_get(kRmid, nullptr, &c, 0xc);
        }
        // Has to be read before the reset, which clears the counts.
        const bool fired = zorcli_hook_calls(call) >= nth;
        zorcli_hook_reset();
        EXPECT_TRUE(conntest::serial_mutex_free());
        // Some failures are tolerated and still give a connection; it is closed here so that both
        // outcomes meet the same checks below.
        if (rc == XCRET_CONN) {
          ASSERT_NE(c, nullptr);
          SerialHold serial;
          xc_close(c);
        } else {
          EXPECT_TRUE(rc == XAER_RMERR || rc == XAER_INVAL) << rc;
          EXPECT_EQ(c, nullptr);
        }
        XA_CONNECTION *left = nullptr;
        // Even a lookup for any connection finds nothing, whether the connect failed or its
        // connection was closed.
        EXPECT_EQ(xc_get(kRmid, nullptr, &left, XC_GET_ANY), XCRET_NOCONN);
        EXPECT_TRUE(sessions_of(s, s.lrm()).empty());
        // Stopping at the first failed check keeps one fault from being reported again in every
        // later round.
        if (!fired || HasFailure()) break;
      }
    }
  }
}

}  // namespace
