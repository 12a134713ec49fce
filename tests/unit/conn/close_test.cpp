// Closing and reopening connections: xc_close by connection status, and xc_reopen_conn.
#include <memory>
#include <string>
#include <vector>

#include "conn/callbacks.h"
#include "conn/connect.h"
#include "conn/lookup.h"
#include "log/xalog.h"
#include "support/serial_window.h"
#include "tm/thread_fns.h"
#include "unit/conn/conn_util.h"

namespace {

using conntest::Line;
using conntest::SerialHold;
using conntest::sessions_of;

constexpr int32_t kRmid = 21;

CS_RETCODE app_client(CS_CONTEXT *, CS_CONNECTION *, CS_CLIENTMSG *) {
  return CS_SUCCEED;
}
CS_RETCODE app_server(CS_CONTEXT *, CS_CONNECTION *, CS_SERVERMSG *) {
  return CS_SUCCEED;
}

class CloseTest : public conntest::ServerTest {
 protected:
  explicit CloseTest(XA_TM_ADAPTER *adapter = &xa_tux_adapter) : ServerTest(adapter) {}

  void SetUp() override {
    ServerTest::SetUp();
    std::string open_info = srv().open_string();
    if (adapter_ == &xa_mts_adapter) open_info += " -Kapp";
    lrm_ = srv().add_lrm(kRmid, open_info);
    ASSERT_NE(lrm_, nullptr);
    serial_ = std::make_unique<SerialHold>();
    ASSERT_EQ(xc_get(kRmid, nullptr, &conn_, 0xc), XCRET_CONN);
    lines();
    zorcli_hook_reset();
  }
  void TearDown() override {
    serial_.reset();
    ServerTest::TearDown();
  }

  size_t sessions() const { return sessions_of(*server_, server_->lrm()).size(); }

  struct Calls {
    int cancel, cmd_drop, close, con_drop;
    bool operator==(const Calls &) const = default;
  };
  static Calls calls() {
    return {zorcli_hook_calls("ct_cancel"), zorcli_hook_calls("ct_cmd_drop"),
            zorcli_hook_calls("ct_close"), zorcli_hook_calls("ct_con_drop")};
  }

  XA_LRMINFO *lrm_ = nullptr;
  XA_CONNECTION *conn_ = nullptr;
  std::unique_ptr<SerialHold> serial_;
};

TEST_F(CloseTest, ALiveConnectionIsCancelledClosedNormallyAndDropped) {
  ASSERT_EQ(ct_cmd_alloc(conn_->xc_conn, &conn_->xc_reccmd), CS_SUCCEED);
  ASSERT_EQ(sessions(), 1u);
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(calls(), (Calls{1, 2, 1, 1}));
  EXPECT_EQ(conn_->xc_state, XC_CLOSED);
  EXPECT_EQ(conn_->xc_conn, nullptr);
  EXPECT_EQ(conn_->xc_cmd, nullptr);
  EXPECT_EQ(conn_->xc_reccmd, nullptr);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_TRUE(lines_of("xc_close").empty());

  // The record waits in the list for the next lookup, which frees it once it is given back.
  EXPECT_EQ(lrm_->connections.xc_next, conn_);
  XA_CONNECTION *next = nullptr;
  EXPECT_EQ(xc_get(kRmid, nullptr, &next, XC_GET_ANY), XCRET_NOCONN);
  EXPECT_EQ(lrm_->connections.xc_next, conn_) << "still held: not freed";
  xc_release(conn_);
  EXPECT_EQ(xc_get(kRmid, nullptr, &next, XC_GET_ANY), XCRET_NOCONN);
  EXPECT_TRUE(xa_lrm_list_empty(lrm_));
}

TEST_F(CloseTest, ADeadConnectionIsForcedClosedWithoutCancel) {
  zorcli_hook_drop_connection(conn_->xc_conn);
  EXPECT_EQ(xc_close(conn_), XA_OK);
  // One close only: the forced one, not a normal one that fails first.
  EXPECT_EQ(calls(), (Calls{0, 1, 1, 1}));
  EXPECT_EQ(conn_->xc_state, XC_CLOSED);
  EXPECT_EQ(conn_->xc_cmd, nullptr);
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(CloseTest, AConnectionWhoseStatusCannotBeReadIsOnlyDropped) {
  CS_CONNECTION *handle = conn_->xc_conn;
  CS_COMMAND *cmd = conn_->xc_cmd;
  zorcli_hook_fail("ct_con_props", 1, CS_FAIL);
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(calls(), (Calls{0, 0, 0, 1}));
  EXPECT_EQ(conn_->xc_state, XC_CLOSED);
  EXPECT_EQ(conn_->xc_conn, nullptr);
  EXPECT_EQ(conn_->xc_cmd, cmd);  // not dropped
  // Still logged in, the drop is refused: both are reported, and the handle is kept aside
  // until the next connect drops it.
  EXPECT_EQ(lines_of("xc_close"),
            (std::vector<Line>{{"xc_close", "Error", "unable to get connection status, 0"},
                               {"xc_close", "Error", "unable to drop connection, 0"}}));
  EXPECT_EQ(sessions(), 1u);
  (void)handle;
  xc_drop_undropped();
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(CloseTest, AStatusUnreadableAfterTheCancelAlsoOnlyDrops) {
  CS_CONNECTION *handle = conn_->xc_conn;
  zorcli_hook_fail("ct_con_props", 2, CS_FAIL);
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(calls(), (Calls{1, 0, 0, 1}));
  EXPECT_EQ(conn_->xc_state, XC_CLOSED);
  (void)handle;
  xc_drop_undropped();
  EXPECT_EQ(sessions(), 0u);
}

// Connections whose close fails keep their slots of the client context only until the next
// connect: however many fail, the connection limit is never reached by them.
TEST_F(CloseTest, AConnectionWhoseCloseFailedGivesItsSlotBack) {
  xc_release(conn_);
  for (int round = 0; round < 40; ++round) {  // the context allows 25 connections
    SCOPED_TRACE(round);
    XA_CONNECTION *c = nullptr;
    ASSERT_EQ(xc_get(kRmid, nullptr, &c, XC_GET_OPEN), XCRET_CONN);
    zorcli_hook_fail("ct_close", 0, CS_FAIL);  // the normal close and the forced one
    EXPECT_EQ(xc_close(c), XA_OK);
    zorcli_hook_reset();
    xc_release(c);
  }
  XA_CONNECTION *c = nullptr;
  EXPECT_EQ(xc_get(kRmid, nullptr, &c, XC_GET_OPEN), XCRET_CONN);
  EXPECT_EQ(sessions(), 2u) << "the fixture's and the new one: those not closed are gone";
  xc_release(c);
}

TEST_F(CloseTest, AFailedNormalCloseIsFollowedByAForcedOne) {
  zortest::ScopedTrace event(XAT_EVENT);
  zorcli_hook_fail("ct_close", 1, CS_FAIL);
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(calls(), (Calls{1, 1, 2, 1}));
  EXPECT_EQ(lines_of("xc_close"),
            (std::vector<Line>{{"xc_close", "Event trace", "close failure (NORMAL), 0"}}));
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(CloseTest, FailuresOfTheCancelAndTheDropsAreReportedAndTheCloseGoesOn) {
  zortest::ScopedTrace event(XAT_EVENT);
  conn_->xc_reccmd = nullptr;
  zorcli_hook_fail("ct_cancel", 1, CS_FAIL);
  zorcli_hook_fail("ct_cmd_drop", 1, CS_BUSY);
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(
      lines_of("xc_close"),
      (std::vector<Line>{{"xc_close", "Event trace", "unable to cancel results (CS_CANCEL_ALL), 0"},
                         {"xc_close", "Event trace", "unable to drop command, fffffffc"}}));
  EXPECT_EQ(conn_->xc_cmd, nullptr);
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(CloseTest, ARecordWithoutCommandSaysSo) {
  ct_cmd_drop(conn_->xc_cmd);
  conn_->xc_cmd = nullptr;
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(lines_of("xc_close"),
            (std::vector<Line>{{"xc_close", "Error", "xc_cmd NULL, no command to drop"}}));
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(CloseTest, ClosingAClosedRecordChangesNothing) {
  ASSERT_EQ(xc_close(conn_), XA_OK);
  conn_->xc_state = XC_CLOSING;  // whatever state it is in now stays
  zortest::ScopedTrace event(XAT_EVENT);
  zorcli_hook_reset();
  EXPECT_EQ(xc_close(conn_), XA_OK);
  EXPECT_EQ(conn_->xc_state, XC_CLOSING);
  EXPECT_EQ(calls(), (Calls{0, 0, 0, 0}));
  EXPECT_EQ(lines_of("xc_close"),
            (std::vector<Line>{{"xc_close", "Event trace", "connection already closed"}}));
}

TEST_F(CloseTest, TheSerializationMutexIsGivenUpAroundTheNetworkWork) {
  {
    zortest::ScopedTrace trace(XAT_MISC | XAT_XC);
    xc_close(conn_);
  }
  std::vector<std::string> order;
  for (const Line &l : lines()) {
    if (l[2] == "Enter") order.push_back(l[0]);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"xc_close", "_zortux_cs_obj_clear", "_zortux_release_mutex",
                                      "_zortux_xa_conn_free", "_zortux_take_mutex"}));
  serial_.reset();
  EXPECT_TRUE(conntest::serial_mutex_free());
}

TEST_F(CloseTest, ReopenGivesTheRecordANewConnectionWithTheLibraryCallbacks) {
  const uint32_t old_session = sessions_of(srv(), srv().lrm())[0].id;
  conn_->xc_state = XC_COMMITTING;
  conn_->xc_climsg_cb = &app_client;  // as an install before the failure left them
  conn_->xc_srvmsg_cb = &app_server;
  XA_CONNECTION *out = nullptr;
  ASSERT_EQ(xc_reopen_conn(kRmid, conn_, &out), XA_OK);
  EXPECT_EQ(out, conn_);
  EXPECT_EQ(conn_->xc_state, XC_RESERVED);
  EXPECT_NE(conn_->xc_conn, nullptr);
  EXPECT_NE(conn_->xc_cmd, nullptr);
  EXPECT_EQ(conn_->xc_climsg_cb, &app_client);
  EXPECT_EQ(conn_->xc_srvmsg_cb, &app_server);
  EXPECT_EQ(conntest::callback_of<CS_CLIENTMSG_FUNC>(conn_->xc_conn, CS_CLIENTMSG_CB),
            &xaclientmsg_cb);
  EXPECT_EQ(conntest::callback_of<CS_SERVERMSG_FUNC>(conn_->xc_conn, CS_SERVERMSG_CB),
            &xaservermsg_cb);
  const auto now = sessions_of(srv(), srv().lrm());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].id, old_session);
  EXPECT_EQ(lrm_->connections.xc_next, conn_);  // still linked, in its place

  // A later deinstall gives back what was saved before the reopen.
  xc_deinstall_callbacks(conn_);
  EXPECT_EQ(conntest::callback_of<CS_CLIENTMSG_FUNC>(conn_->xc_conn, CS_CLIENTMSG_CB), &app_client);
}

// Another thread's lookups in every window of a reopen (the close of the old connection and
// the readiness check of the new one) neither take nor free the record.
TEST_F(CloseTest, AReopeningRecordStaysOutOfOtherThreadsReach) {
  conn_->xc_state = XC_COMMITTING;
  zortest::SerialWindow window(&xa_tux_thread_fns);
  std::vector<int32_t> seen;
  window.each([&] {
    for (uint32_t mode : {XC_GET_UNUSED, XC_GET_ANY | XC_GET_UNUSED}) {
      XA_CONNECTION *c = nullptr;
      seen.push_back(xc_get(kRmid, nullptr, &c, mode));
      if (c != nullptr) xc_release(c);
    }
  });
  XA_CONNECTION *out = nullptr;
  ASSERT_EQ(xc_reopen_conn(kRmid, conn_, &out), XA_OK);
  EXPECT_GE(window.windows(), 2) << "the close and the readiness check give the mutex up";
  EXPECT_EQ(seen, std::vector<int32_t>(seen.size(), XCRET_NOCONN));
  EXPECT_EQ(lrm_->connections.xc_next, conn_);
  EXPECT_EQ(conn_->xc_next, &lrm_->connections);
  EXPECT_EQ(conn_->xc_state, XC_RESERVED);
}

TEST_F(CloseTest, AFailedReopenLeavesTheRecordClosedForTheNextLookup) {
  srv().engine()->refuse_logins(true);
  XA_CONNECTION *out = reinterpret_cast<XA_CONNECTION *>(0x1);
  EXPECT_EQ(xc_reopen_conn(kRmid, conn_, &out), XAER_RMERR);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(conn_->xc_state, XC_CLOSED);
  EXPECT_EQ(conn_->xc_conn, nullptr);
  EXPECT_EQ(sessions(), 0u);
  srv().engine()->refuse_logins(false);
  XA_CONNECTION *next = nullptr;
  EXPECT_EQ(xc_get(kRmid, nullptr, &next, XC_GET_ANY), XCRET_NOCONN);
  EXPECT_TRUE(xa_lrm_list_empty(lrm_));
}

// Every client call of a close made to fail in turn: the close still ends with a closed
// record and the serialization mutex held once again, as it found it.
TEST_F(CloseTest, EachFailingClientCallStillEndsClosed) {
  XA_CONNECTION *c = conn_;
  for (const char *call :
       {"cs__objects", "ct_con_props", "ct_cancel", "ct_cmd_drop", "ct_close", "ct_con_drop"}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
      if (c == nullptr) {
        ASSERT_EQ(xc_get(kRmid, nullptr, &c, 0xc), XCRET_CONN);
      }
      CS_CONNECTION *handle = c->xc_conn;
      zorcli_hook_reset();
      zorcli_hook_fail(call, nth, CS_FAIL);
      EXPECT_EQ(xc_close(c), XA_OK);
      const bool fired = zorcli_hook_calls(call) >= nth;
      zorcli_hook_reset();
      EXPECT_EQ(c->xc_state, XC_CLOSED);
      EXPECT_EQ(c->xc_conn, nullptr);
      serial_.reset();
      EXPECT_TRUE(conntest::serial_mutex_free());
      serial_ = std::make_unique<SerialHold>();
      // What a failed drop leaves is still the client library's handle: put it away.
      CS_INT status = 0;
      if (ct_con_props(handle, CS_GET, CS_CON_STATUS, &status, CS_UNUSED, nullptr) == CS_SUCCEED) {
        handles_.push_back(handle);
      }
      c = nullptr;
      if (!fired || HasFailure()) break;
    }
  }
}

class MtsCloseTest : public CloseTest {
 protected:
  MtsCloseTest() : CloseTest(&xa_mts_adapter) {}
};

TEST_F(MtsCloseTest, TheStatementCounterLivesAsLongAsTheClientConnection) {
  ASSERT_NE(conn_->xc_stmtnr, nullptr);
  EXPECT_EQ(*conn_->xc_stmtnr, 1);
  *conn_->xc_stmtnr = 9;
  XA_CONNECTION *out = nullptr;
  ASSERT_EQ(xc_reopen_conn(kRmid, conn_, &out), XA_OK);
  ASSERT_NE(conn_->xc_stmtnr, nullptr);
  EXPECT_EQ(*conn_->xc_stmtnr, 1);  // a new connection counts from 1
  xc_close(conn_);
  EXPECT_EQ(conn_->xc_stmtnr, nullptr);
}

}  // namespace
