// Statement numbers for MTS applications: ZorXA_GetStatementNr on the connection associated
// with the rmid.
#include <cstdlib>
#include <thread>
#include <vector>

#include "conn/lookup.h"
#include "log/xalog.h"
#include "unit/conn/conn_util.h"
#include "zorxa/zorxa.h"

namespace {

using conntest::Line;
using conntest::SerialHold;

constexpr int32_t kRmid = 41;

class StmtNrTest : public conntest::ServerTest {
 protected:
  explicit StmtNrTest(XA_TM_ADAPTER *adapter = &xa_mts_adapter) : ServerTest(adapter) {}

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_NE(srv().add_lrm(kRmid, srv().open_string() + " -Kapp_key"), nullptr);
    SerialHold serial;  // as xa_start would
    ASSERT_EQ(xc_get(kRmid, nullptr, &conn_, 0xc), XCRET_CONN);
    conn_->xc_state = XC_ASSOC;
    conn_->xc_thread = xc_thread_token();  // as this thread's xa_start leaves it
    xc_release(conn_);
  }

  XA_CONNECTION *conn_ = nullptr;
};

TEST_F(StmtNrTest, ConsecutiveNumbersFromTheAssociatedConnection) {
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), 1);
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), 2);
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), 3);
  // Any application thread: under MTS every thread sees the same registrations, and a branch
  // may have moved to a thread that did not start it.
  int from_thread = 0;
  std::thread t([&] { from_thread = ZorXA_GetStatementNr(kRmid); });
  t.join();
  EXPECT_EQ(from_thread, 4);
  EXPECT_EQ(*conn_->xc_stmtnr, 5);
  EXPECT_TRUE(conntest::serial_mutex_free());
}

// Two threads' branches on one rmid: each thread counts on its own connection, although the
// other thread's is the newer one in the list.
TEST_F(StmtNrTest, EachThreadDrawsFromItsOwnBranchConnection) {
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), 1);
  XA_CONNECTION *other = nullptr;
  std::vector<int> drawn;
  std::thread t([&] {
    {
      SerialHold serial;
      ASSERT_EQ(xc_get(kRmid, nullptr, &other, 0xc), XCRET_CONN);
      other->xc_state = XC_ASSOC;
      other->xc_thread = xc_thread_token();
      xc_release(other);
    }
    drawn.push_back(ZorXA_GetStatementNr(kRmid));
    drawn.push_back(ZorXA_GetStatementNr(kRmid));
  });
  t.join();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(drawn, (std::vector<int>{1, 2}));
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), 2);
  EXPECT_EQ(*other->xc_stmtnr, 3);
  // A thread with no branch of its own cannot tell which of the two is its application's.
  int third = 0;
  std::thread t3([&] { third = ZorXA_GetStatementNr(kRmid); });
  t3.join();
  EXPECT_EQ(third, XAER_PROTO);
  EXPECT_TRUE(conntest::serial_mutex_free());
}

TEST_F(StmtNrTest, WithoutAnAssociatedConnectionTheCallIsOutOfProtocol) {
  for (int32_t state : {XC_UNUSED, XC_SUSPEND, XC_ENDING}) {
    SCOPED_TRACE(state);
    conn_->xc_state = state;
    EXPECT_EQ(ZorXA_GetStatementNr(kRmid), XAER_PROTO);
  }
  conn_->xc_state = XC_ASSOC;
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid + 1), XAER_PROTO);
  EXPECT_EQ(*conn_->xc_stmtnr, 1);
  EXPECT_TRUE(conntest::serial_mutex_free());
}

TEST_F(StmtNrTest, AConnectionWithoutCounterIsInvalid) {
  int32_t *counter = conn_->xc_stmtnr;
  conn_->xc_stmtnr = nullptr;
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), XAER_INVAL);
  conn_->xc_stmtnr = counter;
  EXPECT_EQ(*counter, 1);
  EXPECT_TRUE(conntest::serial_mutex_free());
}

TEST_F(StmtNrTest, TracedUnderXa) {
  lines();
  zortest::ScopedTrace xa(XAT_XA);
  ZorXA_GetStatementNr(kRmid);
  ZorXA_GetStatementNr(kRmid + 1);
  EXPECT_EQ(
      lines_of("ZorXA_GetStatementNr"),
      (std::vector<Line>{{"ZorXA_GetStatementNr", "XA trace", "Enter"},
                         {"ZorXA_GetStatementNr", "XA trace", "value: 1 "},
                         {"ZorXA_GetStatementNr", "XA trace", "Enter"},
                         {"ZorXA_GetStatementNr", "XA trace", " retstat: -6 ([XAER_PROTO])"}}));
}

class TuxStmtNrTest : public StmtNrTest {
 protected:
  TuxStmtNrTest() : StmtNrTest(&xa_tux_adapter) {}
};

TEST_F(TuxStmtNrTest, OtherTransactionManagersHaveNoStatementNumbers) {
  EXPECT_EQ(conn_->xc_stmtnr, nullptr);
  int32_t counter = 7;
  conn_->xc_stmtnr = &counter;  // even a counter does not make it MTS
  EXPECT_EQ(ZorXA_GetStatementNr(kRmid), XAER_INVAL);
  EXPECT_EQ(counter, 7);
  conn_->xc_stmtnr = nullptr;
  EXPECT_TRUE(conntest::serial_mutex_free());
}

}  // namespace
