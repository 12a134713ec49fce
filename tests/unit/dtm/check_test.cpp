// The readiness check of new connections and its single-value queries.
#include "dtm/check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit/dtm/dtm_fixture.h"
#include "zorcli/testhook.h"

namespace {

using dtmtest::DtmTest;
using dtmtest::Items;
using dtmtest::Serial;
using qvs::cmd_done;
using qvs::status_result;

// Column description shared by the scripted answers in these tests: one four-byte integer.
const qvs::Column kIntCol{"value", qvs::Type::kInt4, 4};

// Builds a result of one column and one row. It holds the row result alone, so a complete reply
// still needs cmd_done() after it, as in {one_int(1), cmd_done()}.
qvs::Item one_int(int32_t v) {
  return qvs::row_result({kIntCol}, {{qvs::Value::Int(v)}});
}

class CheckTest : public DtmTest {
 protected:
  // Returns a std::string because the expected texts are built with +, which two plain character
  // pointers do not support.
  std::string server() const { return kServer; }
};

// With no options set, the check sends the table query and then the probe. Setting XA_LRM_OPT10
// beforehand leaves only the probe.
TEST_F(CheckTest, AHealthyServerPassesWithTheTableCheckOnly) {
  zortest::ScopedTrace trace(XAT_V);
  // The hook's call counter keeps running across the test, so requests are measured as a
  // difference from a value read just before the check.
  const int sends = zorcli_hook_calls("ct_send");
  EXPECT_EQ(xa__dtm_check(conn_), 0);
  EXPECT_EQ(zorcli_hook_calls("ct_send") - sends, 2);  // table query and probe
  // Finding the table leaves the LRM's options untouched; only a missing table sets bits there.
  EXPECT_EQ(lrm_.options, 0u);
  EXPECT_EQ(
      logged("xa__systran_check", "Misc trace"),
      std::vector<std::string>{"Server " + server() + " has systransactions table, ID = 5100"});
  EXPECT_TRUE(logged("Error").empty());
  // SetUp starts the mutex count at 1. A depth of 1 here shows that releases and takes were
  // balanced, and a maximum of 1 shows that the mutex was not taken again while still held.
  EXPECT_EQ(Serial::depth, 1);
  EXPECT_EQ(Serial::max_depth, 1);

  lrm_.options = XA_LRM_OPT10;
  const int before = zorcli_hook_calls("ct_send");
  EXPECT_EQ(xa__dtm_check(conn_), 0);
  EXPECT_EQ(zorcli_hook_calls("ct_send") - before, 1);  // the probe alone
}

// A missing table does not fail the check. The outcome is stored as two option bits in the LRM
// record, which its connections share, so the answer found through conn_ also decides what a later
// connection sends.
TEST_F(CheckTest, AMissingTransactionTableSwitchesTheHeuristicQueryOff) {
  engine_->set_systransactions(false);
  EXPECT_EQ(xa__dtm_check(conn_), 0);
  EXPECT_EQ(lrm_.options, XA_LRM_OPT10 | XA_LRM_OPT11);
  EXPECT_EQ(logged("xa__dtm_dosql", "Error"),
            std::vector<std::string>{"Confirming existence of systransactions -- No rows "
                                     "returned from " +
                                     server()});

  // The next connection of the same LRM does not ask again.
  XA_CONNECTION *c2 = open_conn();
  // An assertion rather than an expectation, because the check below would otherwise be given a
  // null connection.
  ASSERT_NE(c2, nullptr);
  const int sends = zorcli_hook_calls("ct_send");
  EXPECT_EQ(xa__dtm_check(c2), 0);
  EXPECT_EQ(zorcli_hook_calls("ct_send") - sends, 1);
}

// Follows the complete diagnosis of a refused probe. Both comparisons cover the whole list of
// lines that xa__dtm_check logged in that category, so an additional, missing or reordered line
// fails the test.
TEST_F(CheckTest, DtmDisabledIsDiagnosedWithTheConfigurationHint) {
  engine_->set_dtm_enabled(false);
  EXPECT_EQ(xa__dtm_check(conn_), XAER_RMERR);
  EXPECT_EQ(logged("xa__dtm_check", "Error"),
            (std::vector<std::string>{
                std::string("LRM ") + kLrm + " is not usable for XA DTM.",
                "Server " + server() +
                    " is not configured for XA DTM use (sp_configure \"enable DTM\", 1 )"}));
  EXPECT_EQ(logged("xa__dtm_check", "Note"),
            (std::vector<std::string>{
                "Connection unusable for DTM, user tm on server " + server(),
                "Connection check return values: ctlib return, retstat: 0 ([CS_FAIL]), dtm= -1, "
                "rpc = -2, status = 30008"}));
}

// Runs the check against scripted answers and compares the return code and one log line for each.
// For example, a probe status of -6 followed by a configuration value of 1 gives XAER_RMERR and
// the "not usable" error, while -6 followed by a failed configuration query gives XAER_RMFAIL.
TEST_F(CheckTest, ProbeAnswersAndTheirDiagnosis) {
  struct Case {
    const char *label;
    // Decides how many replies a case needs: with XA_LRM_OPT10 the first reply answers the probe,
    // while with 0 a table query comes first and needs its own reply, such as the one holding
    // 5100.
    uint32_t options;
    std::vector<Items> replies;  // table query (unless option 10), probe, configuration query
    int want;
    const char *category;
    std::string text;
  };
  const std::string srv = server();
  const Case cases[] = {
      {"duplicate",
       XA_LRM_OPT10,
       {{status_result(-3), cmd_done()}},
       0,
       "Warning",
       "Unexpected duplicate ID when checking " + srv + " for XA usability"},
      {"probe branch exists",
       XA_LRM_OPT10,
       {{status_result(2), cmd_done()}, {one_int(1), cmd_done()}},
       XAER_RMERR,
       "Error",
       "Unexpected return value  retstat: 0 ([XA_OK]) when checking " + srv + " for XA usability"},
      {"user without DTM, server configured",
       XA_LRM_OPT10,
       {{status_result(-6), cmd_done()}, {one_int(1), cmd_done()}},
       XAER_RMERR,
       "Error",
       std::string("LRM ") + kLrm + " is not usable for XA DTM."},
      {"configuration query without rows",
       XA_LRM_OPT10,
       {{status_result(-6), cmd_done()}, {qvs::row_result({kIntCol}, {}), cmd_done()}},
       XAER_RMERR,
       "Error",
       "determining DTM configuration status -- No rows returned from " + srv},
      {"configuration unknown, option 10",
       XA_LRM_OPT10,
       {{status_result(-6), cmd_done()}, {qvs::cmd_fail()}},
       XAER_RMFAIL,
       "Note",
       "Unable to determine configuration for " + srv + " (may not be QVS server)"},
      {"configuration unknown, table present",
       0,
       {{one_int(5100), cmd_done()}, {status_result(-6), cmd_done()}, {qvs::cmd_fail()}},
       XAER_RMFAIL,
       "Error",
       "determining DTM configuration status -- unexpected result returned from " + srv},
      {"multiple configuration rows",
       XA_LRM_OPT10,
       {{status_result(-6), cmd_done()},
        {qvs::row_result({kIntCol}, {{qvs::Value::Int(1)}, {qvs::Value::Int(1)}}), cmd_done()}},
       XAER_RMFAIL,
       "Warning",
       "determining DTM configuration status -- Multiple rows returned from " + srv},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case works on its own copy of the LRM record, because the check can set option bits in
    // it and those would change which requests the next case sends.
    XA_LRMINFO lrm = lrm_;
    lrm.options = c.options;
    XA_CONNECTION *conn = open_conn(&lrm);
    ASSERT_NE(conn, nullptr);
    script(conn, c.replies);
    // Discards what was logged while the connection was opened and scripted, so that the search
    // below sees only lines from the check.
    log_->take();
    EXPECT_EQ(xa__dtm_check(conn), c.want);
    bool found = false;
    bool noted = false;
    for (const zortest::LogLine &l : log_->take()) {
      // The expected line must match in category and text, but other lines may surround it, since
      // several cases log more than one.
      if (l.category == c.category && l.text == c.text) found = true;
      if (l.text.rfind("Unable to determine configuration", 0) == 0) noted = true;
    }
    EXPECT_TRUE(found) << c.text;
    // The "Unable to determine" line must appear in the case that expects a Note and be absent
    // from the others. This separates the two failed configuration queries: with option 10 the
    // note is logged, with options 0 it is not.
    EXPECT_EQ(noted, std::string(c.category) == "Note");
    EXPECT_EQ(Serial::depth, 1);
  }
}

// Names come from the open string, where a -P may sit inside another flag's value. Every trace
// is on, so no line that names them is left out.
TEST_F(CheckTest, NamesAreLoggedMasked) {
  // The names are changed after SetUp has connected, so the open session is unaffected and only
  // the texts built from the LRM record differ.
  std::strcpy(lrm_.user_name, "tm-Psecret");
  std::strcpy(lrm_.server_name, "S-Psecret");
  std::strcpy(lrm_.lrm_name, "L-Psecret");
  // Both features are switched off so that the table query and the probe each fail and log their
  // messages, which gives more lines that contain the names.
  engine_->set_dtm_enabled(false);
  engine_->set_systransactions(false);
  zortest::ScopedTrace trace(0xFFFFFFFFu);  // "all"
  EXPECT_EQ(xa__dtm_check(conn_), XAER_RMERR);
  int lines = 0;
  for (const zortest::LogLine &l : log_->take()) {
    // Checked on every captured line whatever its function or category, while the counter below
    // makes sure that masked names were logged at all and the loop did not pass on an empty log.
    EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
    if (l.text.find("-P********") != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, 4);  // table query, LRM, user and server, configuration hint
  EXPECT_TRUE(has_text("Connection unusable for DTM, user tm-P******** on server S-P********"));
}

// XA_LRM_OPT10 makes the probe the first request to meet the dropped connection. The result is
// XAER_RMFAIL, unlike the XAER_RMERR of a server that answers but refuses, and the mutex is held
// again even on this path.
TEST_F(CheckTest, ALostConnectionFailsTheCheck) {
  lrm_.options = XA_LRM_OPT10;
  zorcli_hook_drop_connection(conn_->xc_conn);
  EXPECT_EQ(xa__dtm_check(conn_), XAER_RMFAIL);
  EXPECT_EQ(Serial::depth, 1);
}

// Maps the shape of a reply to the return value of xa__dtm_dosql: 1 for exactly one value, 0 for
// no result, 3 for no row, 4 for a second result, 6 for a second row and -1 for a failed or
// unexpected result.
TEST_F(CheckTest, SingleValueQueriesReportTheShapeTheyFound) {
  struct Case {
    const char *label;
    Items reply;
    int want;
    const char *category;  // nullptr: nothing logged
    const char *words;
  };
  const Case cases[] = {
      {"one value", {one_int(17), cmd_done()}, 1, nullptr, nullptr},
      {"no result", {cmd_done()}, 0, "Error", "No results returned from %s, pre 12.0 QVS?"},
      {"no row",
       {qvs::row_result({kIntCol}, {}), cmd_done()},
       3,
       "Error",
       "No rows returned from %s"},
      {"two results",
       {one_int(17), one_int(18), cmd_done()},
       4,
       "Warning",
       "Multiple results returned from %s"},
      {"two rows",
       {qvs::row_result({kIntCol}, {{qvs::Value::Int(17)}, {qvs::Value::Int(18)}}), cmd_done()},
       6,
       "Warning",
       "Multiple rows returned from %s"},
      {"failed", {qvs::cmd_fail()}, -1, "Error", "unexpected result returned from %s"},
      {"status", {status_result(0), cmd_done()}, -1, "Error", "unexpected result returned from %s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    script(conn_, {c.reply});
    log_->take();
    CS_INT v = -1;
    EXPECT_EQ(xa__dtm_dosql(conn_, "select value from t", "reading t", CS_INT_TYPE, CS_FMT_UNUSED,
                            &v, sizeof v),
              c.want);
    // In these three outcomes a first value was read, and it must survive the discarding of what
    // follows: replies holding 17 and 18 leave 17 in v.
    if (c.want == 1 || c.want == 4 || c.want == 6) {
      EXPECT_EQ(v, 17);
    }
    std::vector<std::string> lines;
    for (const zortest::LogLine &l : log_->take()) {
      if (l.function == "xa__dtm_dosql") lines.push_back(l.category + ": " + l.text);
    }
    if (c.category == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      std::string words = c.words;
      words.replace(words.find("%s"), 2, server());
      // Comparing the whole list also proves that a problem is logged once. The "two rows" case
      // gives the single line "Warning: reading t -- Multiple rows returned from QVSD".
      EXPECT_EQ(lines,
                std::vector<std::string>{std::string(c.category) + ": reading t -- " + words});
    }
    // The cases share one command structure, so results left pending by one query would make the
    // next request on it fail.
    EXPECT_TRUE(exec(conn_, "select k")) << "results left behind";
    EXPECT_EQ(Serial::depth, 1);
  }
}

// Each hook makes the first following call of the named function fail. A failing ct_command gives
// -2 and a failing ct_send gives -3; the second query also shows that the command can be used
// again after the first failure.
TEST_F(CheckTest, SingleValueQueriesThatCannotBeSent) {
  CS_INT v = 0;
  zorcli_hook_fail("ct_command", 1, CS_FAIL);
  EXPECT_EQ(xa__dtm_dosql(conn_, "select 1", "probing", CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), -2);
  zorcli_hook_fail("ct_send", 1, CS_FAIL);
  EXPECT_EQ(xa__dtm_dosql(conn_, "select 1", "probing", CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), -3);
  EXPECT_EQ(logged("xa__dtm_dosql", "Error"),
            (std::vector<std::string>{
                "probing -- ct_command returned return, retstat: 0 ([CS_FAIL]) for " + server(),
                "probing -- ct_send returned return, retstat: 0 ([CS_FAIL]) for " + server()}));
}

}  // namespace
