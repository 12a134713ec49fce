// The adapter opens and xa_open/xa_close through the switch tables: the one-time set-up per
// adapter family, the TM type chosen for the process, and closing an rmid.
#include "tm/open.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/xa_config.h"
#include "tm/adapter.h"
#include "xa_process.h"
#include "zorcli/testhook.h"

namespace zortest {
namespace {

// Drives the first xa_open of a process, later opens and xa_close through the switch tables, and
// checks what they leave behind: the return code, the active adapter, the records of the rmid and
// the exact log lines. An XaProcess supplies the server, the configuration and the switch for one
// TM type. The first successful open fixes the adapter and the serial mutex for the process, so
// the order of opens inside a test is part of what it checks. Faults are armed before the open
// they should hit, and a second open then shows whether the failure left anything in the way.
int count_lines(const std::vector<LogLine> &lines, const std::string &category,
                const std::string &text) {
  int n = 0;
  // Both fields must match in full, so a text logged with a trailing newline counts only when the
  // caller spells the newline too.
  for (const LogLine &l : lines)
    if (l.category == category && l.text == text) ++n;
  return n;
}

TEST(AdapterOpen, TwoThreadsOpeningAtOnceInitialiseOnce) {
  XaProcess p(Tm::kMts);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  std::atomic<int> ready{0};
  // Neither start value is an XA code the test expects, so a thread that stored no result cannot
  // pass as XA_OK.
  int rc[2] = {-100, -100};
  auto run = [&](int i) {
    // A start barrier: a thread counts itself in and yields until the count is 2, so the opens
    // overlap. Without it the first could finish before the second begins, and the one-time set-up
    // would not be contended.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    rc[i] = p.open();
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  // The plain ints in rc may be read only after both joins, which make the threads' writes visible
  // here.
  a.join();
  b.join();
  EXPECT_EQ(rc[0], XA_OK);
  EXPECT_EQ(rc[1], XA_OK);
  EXPECT_EQ(p.states().size(), 1u) << "the second open found the rmid open";
  EXPECT_EQ(count_lines(p.srv().log().lines(), "Message",
                        "Using Zorlex QVS XA switch zorlex_MTS_xa_switch"),
            1);
}

TEST(AdapterOpen, AFailedConfigurationLetsTheNextOpenConfigureAgain) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed.
  const std::string config = getenv("XACONFIGFILE");
  unsetenv("XACONFIGFILE");
  xal_test_reset_config_path();
  EXPECT_EQ(p.open(), XAER_INVAL);
  EXPECT_EQ(xa_active_adapter, &xa_none_adapter);
  // The family state is -1 after the failed set-up and 1 after the good one below. The failure
  // also puts the none adapter back, so the next open chooses afresh.
  EXPECT_EQ(xa_tm_family_state(&xa_tux_adapter), -1);

  setenv("XACONFIGFILE", config.c_str(), 1);
  // The thread functions fetched by the failed open are not fetched again: threads that
  // waited for that open may still be calling through them.
  zorcli_hook_fail("cs_config", 1, CS_FAIL);
  // Were the thread functions fetched again, the armed cs_config failure would turn this into
  // XAER_RMFAIL, as it does in the ThreadFns tests.
  EXPECT_EQ(p.open(), XA_OK);
  EXPECT_EQ(xa_active_adapter, &xa_tux_adapter);
  EXPECT_EQ(xa_tm_family_state(&xa_tux_adapter), 1);
  EXPECT_EQ(count_lines(p.srv().log().lines(), "Message",
                        "Using Zorlex QVS XA switch zorlex_TUX_xa_switch"),
            1);
}

TEST(AdapterOpen, AsyncFirstOpenChoosesNothing) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  std::string info = p.info();
  // Calls the switch entry itself to pass TMASYNC. The refusal must come before an adapter is
  // chosen, or the plain open below would find a half-made choice.
  EXPECT_EQ(p.sw().xa_open_entry(info.data(), 1, TMASYNC), XAER_INVAL);
  EXPECT_EQ(xa_active_adapter, &xa_none_adapter);
  EXPECT_EQ(p.open(), XA_OK);
}

TEST(AdapterOpen, TxsAndTxs2ShareTheirFamily) {
  XaProcess p(Tm::kTxs);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(1), XA_OK);
  std::string info = p.info();
  // A different switch on a second rmid, yet not a second TM type: both switches lead to
  // xa_txs_adapter. The family is already set up, so only the TXS switch is named in the log.
  EXPECT_EQ(zorlex_TXS2_xa_switch.xa_open_entry(info.data(), 2, TMNOFLAGS), XA_OK);
  EXPECT_EQ(xa_active_adapter, &xa_txs_adapter);
  const std::vector<LogLine> lines = p.srv().log().lines();
  EXPECT_EQ(count_lines(lines, "Message", "Using Zorlex QVS XA switch zorlex_TXS_xa_switch"), 1);
  EXPECT_EQ(count_lines(lines, "Message", "Using Zorlex QVS XA switch zorlex_TXS2_xa_switch"), 0);
  EXPECT_EQ(p.states(2).size(), 1u);
}

TEST(AdapterOpen, TuxedoWithoutThreadPrimitives) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  // Must come before the first open, since that is when the adapter is picked.
  zorcli_hook_thread_record(1);
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(xa_active_adapter, &xa_tux_nothr_adapter);
  EXPECT_EQ(xa_serial_mutex, nullptr);
  // A whole branch is run to show that the verbs work while xa_serial_mutex is null.
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_OK);
}

// Exactly one of the two texts is set in each case. A null log_text still checks something: the
// open must then log no Error line at all.
struct ThreadFnsCase {
  Tm tm;
  const char *log_text;     // Error line of the open, or null
  const char *stderr_text;  // what goes to standard error instead, or null
};

class ThreadFns : public ::testing::TestWithParam<ThreadFnsCase> {};

TEST_P(ThreadFns, FailureIsReportedAndTheNextOpenTriesAgain) {
  const ThreadFnsCase c = GetParam();
  XaProcess p(c.tm);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  zorcli_hook_fail("cs_config", 1, CS_FAIL);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.open(), XAER_RMFAIL);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> errors;
  for (const LogLine &l : p.srv().log().take())
    if (l.category == "Error") errors.push_back(l.text);
  // Compares the whole list, so an additional Error line fails the test as well as a missing one.
  EXPECT_EQ(errors, c.log_text ? std::vector<std::string>{c.log_text} : std::vector<std::string>{});
  if (c.stderr_text != nullptr) {
    EXPECT_NE(err.find(c.stderr_text), std::string::npos) << err;
  }
  // The failed fetch must not be remembered: the same process opens normally on the next try.
  EXPECT_EQ(p.open(), XA_OK);
}

// The leading space in the MTS text matters, because the log texts are compared whole. The
// standard error text is only searched for.
INSTANTIATE_TEST_SUITE_P(
    Tms, ThreadFns,
    ::testing::Values(ThreadFnsCase{Tm::kMts, " unable to get thread functions", nullptr},
                      ThreadFnsCase{Tm::kTxs, nullptr,
                                    "zor_txs_xa_open: unable to get thread functions\n"},
                      ThreadFnsCase{Tm::kTux, "unable to get thread functions", nullptr}),
    [](const ::testing::TestParamInfo<ThreadFnsCase> &i) { return tm_name(i.param.tm); });

TEST(TmType, OneTypeOfTransactionManagerPerProcess) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  // Kept for comparison: if the refused open replaced the mutex, threads using the old and the new
  // one would no longer exclude each other.
  const XA_MUTEX serial = xa_serial_mutex;
  p.srv().log().take();
  std::string info = p.info() + " -Kapp";
  EXPECT_EQ(zorlex_MTS_xa_switch.xa_open_entry(info.data(), 2, TMNOFLAGS), XAER_INVAL);
  const std::vector<LogLine> lines = p.srv().log().take();
  EXPECT_EQ(count_lines(lines, "Error", "Only one type of Transaction Manager can be used"), 1);
  // TUX opened first and MTS came second, so here 1 is the TUX type and 10 the MTS type.
  EXPECT_EQ(count_lines(lines, "Message", "Previous TM type 1, new TM type 10\n"), 1);
  EXPECT_EQ(xa_serial_mutex, serial) << "the MTS initialisation kept the existing mutex";
  EXPECT_EQ(xa_active_adapter, &xa_tux_adapter);
  EXPECT_TRUE(p.states(2).empty());

  // The refused open must not disturb the TM type already in use, so a branch is taken from start
  // to commit on rmid 1.
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  ASSERT_EQ(p.end(x), XA_OK);
  EXPECT_EQ(p.commit(x, TMONEPHASE), XA_OK);
}

// ---- xa_close ---------------------------------------------------------------------------

class CloseAssociated : public ::testing::TestWithParam<Tm> {};

// MTS may close an rmid with a branch still associated, and the close ends the branch. TUX gets
// XAER_PROTO and must end it first. Both paths leave an ended branch on the server for the
// rollback at the bottom.
TEST_P(CloseAssociated, BranchIsEndedUnderMtsOnly) {
  const Tm tm = GetParam();
  XaProcess p(tm);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(), XA_OK);
  const XID x = make_xid(1);
  ASSERT_EQ(p.start(x), XA_OK);
  if (tm == Tm::kMts) {
    EXPECT_EQ(p.close(), XA_OK);
    EXPECT_TRUE(p.states().empty());
    ASSERT_EQ(p.branches().size(), 1u);
    // Detached, not rolled back: closing ends the association but leaves the outcome to the TM.
    EXPECT_EQ(p.branches()[0].state, qvs::BranchState::kDetached);
  } else {
    EXPECT_EQ(p.close(), XAER_PROTO);
    // The refused close changes nothing, which is why the end and the second close then succeed.
    EXPECT_EQ(p.states(), (std::vector<int32_t>{XC_ASSOC}));
    ASSERT_EQ(p.end(x), XA_OK);
    EXPECT_EQ(p.close(), XA_OK);
  }
  // The rollback of the ended branch needs the rmid open again.
  ASSERT_EQ(p.open(), XA_OK);
  EXPECT_EQ(p.rollback(x), XA_OK);
  EXPECT_TRUE(p.branches().empty());
}

INSTANTIATE_TEST_SUITE_P(Tms, CloseAssociated, ::testing::Values(Tm::kMts, Tm::kTux),
                         [](const ::testing::TestParamInfo<Tm> &i) { return tm_name(i.param); });

TEST(Close, RmidNeverOpened) {
  XaProcess p(Tm::kTux);
  ASSERT_TRUE(p.srv().ok()) << p.srv().error();
  ASSERT_EQ(p.open(1), XA_OK);
  EXPECT_EQ(p.close(5), XA_OK) << "the thread has other rmids registered";
  EXPECT_EQ(p.close(1), XA_OK);
  // By now the thread has no rmid open, and closing the same one again is still XA_OK.
  EXPECT_EQ(p.close(1), XA_OK);
}

}  // namespace
}  // namespace zortest
