// The configuration file: its search, the [all] section and LRM lookups, as files in and
// settings and lines out.
#include "config/xa_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/values.h"
#include "config_files.h"
#include "config_fixture.h"
#include "zorcli/testhook.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// A reader whose close fails keeps its file: what it holds is not the caller's to free.
#define READER_LEAK_EXPECTED_BEGIN __lsan_disable()
#define READER_LEAK_EXPECTED_END __lsan_enable()
#else
#define READER_LEAK_EXPECTED_BEGIN
#define READER_LEAK_EXPECTED_END
#endif

namespace {

using zortest::Line;
using Settings = std::vector<std::pair<int32_t, int32_t>>;

// Passes on the result of the open and closes the reader only after a 1. The recorded path
// outlives the close, so tests can still check xal_config_path() once this returns.
int open_and_close() {
  INTL_STATE state{};
  int ok = xa_config_open(&state);
  if (ok == 1) intl_close(&state);
  return ok;
}

// ---- search ---------------------------------------------------------------------------

class ConfigSearch : public ::testing::Test {
 protected:
  // The tests need XACONFIGFILE and ZORLEX unset and no recorded path when they start, because a
  // recorded path would make the open skip the search.
  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::ScopedAdapter adapter{&xa_tux_adapter};

  // Taking the log also empties it, so each call returns only the lines logged since the previous
  // one. A test that opens twice can therefore check each open on its own.
  std::vector<Line> search_lines() { return zortest::lines_of(log.take(), "xa_config_open"); }
  static Line searched(const std::string &path) {
    return {"Error", "Configuration file search path " + path};
  }
};

// A set XACONFIGFILE rules out every other candidate, even when the file it names does not exist.
TEST_F(ConfigSearch, ExplicitFileIsTheOnlyCandidate) {
  const std::string z = files.dir() + "/z";
  files.write("z/xa_config", "[all]\n");
  // ZORLEX holds a readable xa_config, so falling back to it would turn the expected 0 into a 1.
  setenv("ZORLEX", z.c_str(), 1);
  const std::string missing = files.dir() + "/missing";
  setenv("XACONFIGFILE", missing.c_str(), 1);
  EXPECT_EQ(open_and_close(), 0);
  EXPECT_EQ(search_lines(), std::vector<Line>{searched(missing)});
  // A failed open records no path. The second half depends on this: with a path recorded, the new
  // XACONFIGFILE would not be looked at.
  EXPECT_STREQ(xal_config_path(), "");

  const std::string there = files.write("elsewhere.cfg", "[all]\n");
  setenv("XACONFIGFILE", there.c_str(), 1);
  EXPECT_EQ(open_and_close(), 1);
  EXPECT_STREQ(xal_config_path(), there.c_str());
  EXPECT_TRUE(search_lines().empty());
}

// With neither variable set there is no candidate to list, so a single line names the missing
// variables in place of the search path lines.
TEST_F(ConfigSearch, NoVariables) {
  EXPECT_EQ(open_and_close(), 0);
  EXPECT_EQ(search_lines(), (std::vector<Line>{{"Error", "No $XACONFIGFILE or $ZORLEX found"}}));
}

// The order is ZORLEX/ZORLEX_RWL/config, ZORLEX/ZORLEX_RWL, ZORLEX/config, then ZORLEX itself. An
// unset ZORLEX_RWL drops out of the first two paths but not their turns, so config/xa_config and
// xa_config are each tried and logged twice. Lines appear only when no candidate opens: in the
// cases where a later candidate is chosen, the earlier misses stay unreported.
TEST_F(ConfigSearch, CandidatesInOrder) {
  struct Case {
    const char *rwl;                 // nullptr: ZORLEX_RWL unset
    std::vector<std::string> exist;  // files made below ZORLEX
    std::string chosen;              // "" when none opens
    std::vector<std::string> tried;  // the search lines when none opens
  } cases[] = {
      {nullptr, {}, "", {"config/xa_config", "xa_config", "config/xa_config", "xa_config"}},
      {"client",
       {},
       "",
       {"client/config/xa_config", "client/xa_config", "config/xa_config", "xa_config"}},
      {"client", {"client/xa_config", "config/xa_config"}, "client/xa_config", {}},
      {"client",
       {"xa_config", "config/xa_config", "client/config/xa_config"},
       "client/config/xa_config",
       {}},
      {"client", {"xa_config"}, "xa_config", {}},
      {nullptr, {"xa_config", "config/xa_config"}, "config/xa_config", {}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    // The recorded path has to be empty again as well, or the open would go back to the file
    // chosen by the previous case and not search this tree.
    zortest::ConfigDir scratch;  // a fresh tree for each case
    setenv("ZORLEX", scratch.dir().c_str(), 1);
    if (c.rwl) setenv("ZORLEX_RWL", c.rwl, 1);
    for (const std::string &rel : c.exist) scratch.write(rel, "[all]\n");
    // Drops whatever was logged before the open, so that the comparison below sees this case's
    // lines alone.
    log.take();
    EXPECT_EQ(open_and_close(), c.chosen.empty() ? 0 : 1);
    // The right side is a std::string, so this compares the characters of the path and not
    // pointers.
    EXPECT_EQ(xal_config_path(), c.chosen.empty() ? "" : scratch.dir() + "/" + c.chosen);
    std::vector<Line> expected;
    for (const std::string &rel : c.tried) expected.push_back(searched(scratch.dir() + "/" + rel));
    EXPECT_EQ(search_lines(), expected);
    ++n;
  }
}

// An adapter with optional configuration silences the search lines only. The open still returns 0,
// and it is for the caller to accept that.
TEST_F(ConfigSearch, OptionalConfigurationSearchesQuietly) {
  zortest::ScopedAdapter mts(&xa_mts_adapter);
  setenv("ZORLEX", files.dir().c_str(), 1);
  EXPECT_EQ(open_and_close(), 0);
  EXPECT_TRUE(search_lines().empty());
}

TEST_F(ConfigSearch, RecordedPathIsReopenedWithoutSearching) {
  const std::string path = files.write("xa_config", "[all]\n");
  setenv("XACONFIGFILE", path.c_str(), 1);
  ASSERT_EQ(open_and_close(), 1);
  // Names a file that cannot be opened, so the 1 below can only come from the recorded path.
  setenv("XACONFIGFILE", "/nonexistent/elsewhere", 1);
  EXPECT_EQ(open_and_close(), 1);
  EXPECT_STREQ(xal_config_path(), path.c_str());
  std::remove(path.c_str());
  // With its file gone, the recorded path fails without a fresh search: the result is 0 and no
  // search line is logged.
  EXPECT_EQ(open_and_close(), 0);
  EXPECT_TRUE(search_lines().empty());
}

// Over-long candidates are never tried and never overrun the recorded path.
TEST_F(ConfigSearch, OverlongCandidates) {
  // This is 2001 characters, well past the 1023 that a recorded path can hold. The candidate is
  // still reported, with its full text.
  const std::string huge = "/" + std::string(2000, 'x');
  setenv("XACONFIGFILE", huge.c_str(), 1);
  EXPECT_EQ(open_and_close(), 0);
  EXPECT_EQ(search_lines(), std::vector<Line>{searched(huge)});
  unsetenv("XACONFIGFILE");

  // ZORLEX/xa_config is 1023 characters and fits; ZORLEX/config/xa_config does not.
  std::string z = files.dir() + "/";
  // Pads ZORLEX to exactly 1013 characters. Adding "/xa_config" (10) gives 1023, while
  // "/config/xa_config" (17) gives 1030. The directory made by the fixture must be shorter than
  // 1013, or the unsigned subtraction wraps round to a huge count.
  z += std::string(1013 - z.size(), 'd');
  setenv("ZORLEX", z.c_str(), 1);
  EXPECT_EQ(open_and_close(), 0);
  // ZORLEX_RWL is unset, so the four turns are config/xa_config, xa_config and the same two again.
  // The config ones are over-long and leave no line, which is why xa_config appears twice. An
  // over-long XACONFIGFILE, by contrast, does get its line.
  EXPECT_EQ(search_lines(),
            (std::vector<Line>{searched(z + "/xa_config"), searched(z + "/xa_config")}));
  EXPECT_STREQ(xal_config_path(), "");
}

// Directories that are null are skipped without leaving a double slash, and a null file name gives
// no result at all. The result belongs to the caller, who frees it.
TEST(BuildConfigPath, JoinsPresentPartsWithinTheLimit) {
  struct Case {
    const char *file, *d1, *d2, *d3, *path;  // path nullptr: no result
  } cases[] = {
      {"xa_config", "/opt/zx", "client", "config", "/opt/zx/client/config/xa_config"},
      {"xa_config", "/opt/zx", nullptr, "config", "/opt/zx/config/xa_config"},
      {"xa_config", "/opt/zx", nullptr, nullptr, "/opt/zx/xa_config"},
      {"xa_config", nullptr, nullptr, nullptr, "xa_config"},
      {nullptr, "/opt", nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "none");
    char *p = xal_build_config_path(c.file, c.d1, c.d2, c.d3);
    if (c.path == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_STREQ(p, c.path);
    }
    // Also reached with a null p in the case without a result, where free does nothing.
    free(p);
  }
  // The 2 stands for the "/f" that is appended: 1021 + 2 = 1023 is the longest path accepted, and
  // 1022 + 2 = 1024 is refused.
  const std::string fits(1023 - 2, 'a'), over(1024 - 2, 'a');  // "<dir>/f"
  char *p = xal_build_config_path("f", fits.c_str(), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::strlen(p), 1023u);
  free(p);
  EXPECT_EQ(xal_build_config_path("f", over.c_str(), nullptr, nullptr), nullptr);
  // The limit holds for a file name with no directory too: 1024 characters are one too many.
  EXPECT_EQ(xal_build_config_path(std::string(1024, 'f').c_str(), nullptr, nullptr, nullptr),
            nullptr);
}

TEST(GetenvCopy, CopiesOrNull) {
  zortest::ConfigDir env;  // restores ZORLEX
  EXPECT_EQ(xal_getenv_copy("ZORLEX"), nullptr);
  setenv("ZORLEX", "/opt/zx", 1);
  char *copy = xal_getenv_copy("ZORLEX");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "/opt/zx");
  // The copy must have its own storage, since the caller frees it and a later setenv may change or
  // move what getenv returned.
  EXPECT_NE(copy, getenv("ZORLEX"));
  free(copy);
  zortest::AllocHookOff off;
  // Makes the next allocation fail. ZORLEX is still set, so the null below comes from the failed
  // copy and not from a missing variable.
  xal_test_fail_alloc(1);
  EXPECT_EQ(xal_getenv_copy("ZORLEX"), nullptr);
  EXPECT_EQ(xal_getenv_copy(nullptr), nullptr);
}

// ---- the [all] section ----------------------------------------------------------------

struct AllCase {
  const char *what;
  XA_TM_ADAPTER *adapter;
  std::string file;
  // Rejected values and unknown entries are logged and still give 1. The one 0 in this table comes
  // from a malformed line ahead of [all].
  int ret;
  // Become 1 when an entry took effect. A traceflags or logfile entry that is refused leaves its
  // flag at 0.
  int log_set, trace_set;
  uint32_t trace_mask;
  uint32_t tm_flags;  // the adapter's flags afterwards
  // The property and value pairs that were accepted. In "properties, one rejected" the list runs
  // on to a second line after a comma, and CS_TIMEOUT=abc is dropped while its neighbours 9118 =
  // 50 and 9116 = 5 are kept.
  Settings ctx;
  std::vector<Line> lines;  // of xal_read_all_section and xacmn_get_val; "@" stands for the path
};

// Some rows rest on an absence. "only the first [all]" expects mask 0x2 for xl, where reading the
// second section as well would bring in xc, 0x4. "maxoutconn" expects the traceflags entry after
// the refused one to work, so an error does not end the section. "malformed before [all]" expects
// mask 0, since reading stops at the bad line and never reaches traceflags.
std::vector<AllCase> all_cases() {
  // The XA_RB rows differ in bit 0x10 of the adapter's flags: ok ends at 0x11 and NG at 0x1. Their
  // values are matched without regard to case, while "yes" is refused with an error.
  XA_TM_ADAPTER *tux = &xa_tux_adapter, *txs = &xa_txs_adapter, *txs2 = &xa_txs2_adapter;
  return {
      {"empty file", tux, "", 1, 0, 0, 0, 0x0, {}, {}},
      {"no [all] section", tux, "[xa]\nlrm = x\n", 1, 0, 0, 0, 0x0, {}, {}},
      {"trace flag", tux, "[all]\ntraceflags = xl\n", 1, 0, 1, 0x2, 0x0, {}, {}},
      {"names ignore case", tux, "[ALL]\nTraceFlags = xc\n", 1, 0, 1, 0x4, 0x0, {}, {}},
      {"only the first [all]",
       tux,
       "[all]\ntraceflags = xl\n[all]\ntraceflags = xc\n",
       1,
       0,
       1,
       0x2,
       0x0,
       {},
       {}},
      {"[all] after another section",
       tux,
       "[xa]\nlrm = x\n[all]\ntraceflags = os\n",
       1,
       0,
       1,
       0x8,
       0x0,
       {},
       {}},
      {"trace flag without value",
       tux,
       "[all]\ntraceflags =\n",
       1,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "invalid traceflag specification in @!"}}},
      {"log file without value",
       tux,
       "[all]\nlogfile =\n",
       1,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "invalid logfile specification in @!"}}},
      {"log file too long",
       tux,
       "[all]\nlogfile = /" + std::string(1024, 'l') + "\n",
       1,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "invalid logfile specification in @!"}}},
      {"date format", tux, "[all]\ncs_dt_info = CS_DATES_LONG\n", 1, 0, 0, 0, 0x0, {{7345, 9}}, {}},
      {"date format without value",
       tux,
       "[all]\ncs_dt_info =\n",
       1,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "invalid cs_dt_info specification in @!"}}},
      {"date format rejected",
       tux,
       "[all]\ncs_dt_info = CS_DATES_LONG=1\n",
       1,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "Unknown value 1 for cs_dt_info setting: CS_DATES_LONG, ignored"}}},
      {"properties, one rejected",
       tux,
       "[all]\nproperties = CS_MAX_CONNECT=50, CS_TIMEOUT=abc,\n CS_LOGIN_TIMEOUT=5\n",
       1,
       0,
       0,
       0,
       0x0,
       {{9118, 50}, {9116, 5}},
       {{"Error", "Unknown value abc for Context Property: CS_TIMEOUT, ignored"}}},
      {"maxoutconn",
       tux,
       "[all]\nmaxoutconn = 5\ntraceflags = xa\n",
       1,
       0,
       1,
       0x1,
       0x0,
       {},
       {{"Error", "Invalid maxoutconn entry in @, use properties=CS_MAX_CONNECT=<nr>"}}},
      {"rollback ok",
       txs,
       "[all]\nXA_RB = ok\n",
       1,
       0,
       0,
       0,
       0x11,
       {},
       {{"Warning", "Setting XA_RB returns as OK!"}}},
      {"rollback not ok",
       txs2,
       "[all]\nxa_rb = NG\n",
       1,
       0,
       0,
       0,
       0x1,
       {},
       {{"Warning", "Setting XA_RB returns as not OK!"}}},
      {"rollback yes",
       txs2,
       "[all]\nXA_RB = yes\n",
       1,
       0,
       0,
       0,
       0x11,
       {},
       {{"Error", "invalid XA_RB specification in @!"}}},
      {"rollback without value",
       txs,
       "[all]\nXA_RB =\n",
       1,
       0,
       0,
       0,
       0x1,
       {},
       {{"Error", "invalid XA_RB specification in @!"}}},
      {"unknown entry",
       tux,
       "[all]\nlrm = x\n",
       1,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "Invalid entry in [all] section of @"}}},
      {"malformed before [all]",
       tux,
       "[xa]\nno equals sign\n[all]\ntraceflags = xa\n",
       0,
       0,
       0,
       0,
       0x0,
       {},
       {{"Error", "[all] section not found in config file @"}}},
  };
}

// Each case runs in its own directory, so the table cannot know the path and writes "@" for it.
// Only the first "@" of a line is replaced, and lines without one stay as they are.
std::vector<Line> with_path(std::vector<Line> lines, const std::string &path) {
  for (Line &l : lines) {
    size_t at = l.second.find('@');
    if (at != std::string::npos) l.second.replace(at, 1, path);
  }
  return lines;
}

TEST(ReadAllSection, EntriesToSettingsFlagsAndLines) {
  zortest::LogCapture log;
  for (const AllCase &c : all_cases()) {
    SCOPED_TRACE(c.what);
    zortest::ConfigDir files;
    // The table relies on the adapter's flags being put back after each case: "rollback not ok"
    // leaves xa_txs2_adapter at 0x1, and the next row expects 0x11 from the same adapter.
    zortest::ScopedAdapter adapter(c.adapter);
    // Starting from mask 0 keeps trace lines out of the log and makes the mask checked below the
    // work of this file's entries alone.
    zortest::ScopedTrace trace(0);
    // use() writes the file and records its path, so the open below goes straight to it and logs
    // no search.
    const std::string path = files.use(c.file);
    ASSERT_STREQ(xal_config_path(), path.c_str());
    zortest::SettingsList ctx(9);
    int log_set = 0, trace_set = 0;
    INTL_STATE state{};
    ASSERT_EQ(xa_config_open(&state), 1);
    log.take();
    EXPECT_EQ(xal_read_all_section(&state, &log_set, &trace_set, ctx.data()), c.ret);
    intl_close(&state);
    EXPECT_EQ(log_set, c.log_set);
    EXPECT_EQ(trace_set, c.trace_set);
    EXPECT_EQ(xalog_trace_mask.load(), c.trace_mask);
    // Has to be read while the scoped adapter is still alive, before its flags are put back.
    EXPECT_EQ(c.adapter->tm_flags, c.tm_flags);
    EXPECT_EQ(ctx.used(), c.ctx);
    std::vector<zortest::LogLine> lines = log.take();
    std::vector<Line> got = zortest::lines_of(lines, "xal_read_all_section");
    // The lines are grouped by function and not by time: those of xal_read_all_section first, then
    // those of xacmn_get_val. A row that expects both must list them in that order.
    for (const Line &l : zortest::lines_of(lines, "xacmn_get_val")) got.push_back(l);
    EXPECT_EQ(got, with_path(c.lines, path));
  }
}

// A second "logfile" finds the log open: the skipped-open line, and the result stays 1.
TEST(ReadAllSection, LogFileEntries) {
  // The capture keeps a log open for the whole test, so neither logfile entry opens its file.
  // log_set becomes 1 all the same.
  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::ScopedAdapter adapter(&xa_tux_adapter);
  files.use("[all]\nlogfile = " + files.dir() + "/one.log\nlogfile = " + files.dir() +
            "/two.log\n");
  INTL_STATE state{};
  ASSERT_EQ(xa_config_open(&state), 1);
  int log_set = 0, trace_set = 0;
  log.take();
  // The settings list may be null here because the section holds no context settings.
  EXPECT_EQ(xal_read_all_section(&state, &log_set, &trace_set, nullptr), 1);
  intl_close(&state);
  EXPECT_EQ(log_set, 1);
  EXPECT_EQ(
      zortest::lines_of(log.take(), "xalog_open_file"),
      (std::vector<Line>{
          {"Message", "skipped open of " + files.dir() + "/one.log. log file already open"},
          {"Message", "skipped open of " + files.dir() + "/two.log. log file already open"}}));
}

// With no log yet, a "logfile" that cannot be opened makes the result 0.
TEST(ReadAllSection, LogFileThatCannotBeOpened) {
  zortest::ConfigDir files;
  zortest::ScopedAdapter adapter(&xa_tux_adapter);
  files.use("[all]\nlogfile = " + files.dir() + "/no/such/dir/xa.log\ntraceflags = xa\n");
  // Closes the log that an earlier test may have left open. With one open, the logfile entry would
  // be skipped as in the test above and the failure would not show.
  xalog_test_reset();
  // With no log to write to, the error goes to a message box, which has to be captured before the
  // section is read.
  zortest::MessageBoxCapture boxes;
  INTL_STATE state{};
  ASSERT_EQ(xa_config_open(&state), 1);
  int log_set = 0, trace_set = 0;
  // The failed logfile makes the result 0 but does not stop the reading: the traceflags entry
  // after it still sets trace_set.
  EXPECT_EQ(xal_read_all_section(&state, &log_set, &trace_set, nullptr), 0);
  intl_close(&state);
  EXPECT_EQ(log_set, 0);
  EXPECT_EQ(trace_set, 1);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_NE(boxes.boxes()[0].second.find("cannot open"), std::string::npos);
  // Leaves no logging state from the failed open to the tests that follow.
  xalog_test_reset();
}

// ---- LRM lookups --------------------------------------------------------------------------

struct LookupCase {
  const char *what;
  std::string file;
  // Names are compared without regard to case: "SALES" finds the section whose lrm is sales.
  const char *lrm;
  bool server_out;  // a server output is given
  bool optional;    // the adapter makes the configuration optional (MTS)
  // A lookup that finds nothing gives 0, or 1 when the configuration is optional. Rejected options
  // and a maxoutconn entry are only reported and keep the 1, but an lrm or server without a value
  // or of 32 characters ends the lookup with 0.
  int ret;
  // Compared only when the result is 1 and a server output was given. The same 1 is needed for the
  // three settings lists to be compared.
  std::string server;
  Settings props, caps, opts;
  std::vector<Line> lines;
};

// Despite the name there are three sections. The last has an lrm of 32 characters, which is an
// error when read, so finding stock or sales without a complaint shows that reading stops after
// the matching section. In sales the properties come before the lrm line, so they must be kept
// until the section is known to match. The "not found" row cuts the last section off, since it
// would end that lookup with "lrm invalid" first.
const std::string kTwoSections =
    "[all]\ntraceflags = xa\n"
    "[xa]\nlrm = stock\nserver = QVS2\noptions = CS_OPT_ROWCOUNT=7\n"
    "[xa]\nproperties = CS_PACKETSIZE=2048\nlrm = sales\nserver = QVS1\n"
    "capabilities = CS_RES_NOMSG=1, CS_DATA_NOINT8=CS_TRUE\n"
    "[xa]\nlrm = " +
    std::string(32, 'L') + "\n";

std::vector<LookupCase> lookup_cases() {
  // Static because the row "lrm of 31" keeps a pointer into l32, and the rows are used after this
  // function has returned. Skipping one character of the 32 gives the longest name accepted.
  static const std::string l32(32, 'L'), s32(32, 'S');
  return {
      {"section found, earlier properties kept, later section unread",
       kTwoSections,
       "SALES",
       true,
       false,
       1,
       "QVS1",
       {{9107, 2048}},
       {{1, 1}, {35, 1}},
       {},
       {}},
      {"an earlier section leaves nothing behind",
       kTwoSections,
       "stock",
       true,
       false,
       1,
       "QVS2",
       {},
       {},
       {{5005, 7}},
       {}},
      {"dsn names the LRM too",
       "[xa]\ndsn = sales\nserver = Q\n",
       "sales",
       true,
       false,
       1,
       "Q",
       {},
       {},
       {},
       {}},
      {"first naming section wins",
       "[xa]\nlrm=a\nserver=one\n[xa]\nlrm=a\nserver=two\n",
       "a",
       true,
       false,
       1,
       "one",
       {},
       {},
       {},
       {}},
      {"ignored entries",
       "[xa]\nlrm = a\nxaserver = x\nfoo = bar\nserver = s\n",
       "a",
       true,
       false,
       1,
       "s",
       {},
       {},
       {},
       {}},
      {"rejected settings are reported",
       "[xa]\nlrm = a\noptions = CS_OPT_NOPE=1\n",
       "a",
       true,
       false,
       1,
       "",
       {},
       {},
       {},
       {{"Error", "Option CS_OPT_NOPE not supported, ignored"}}},
      {"maxoutconn in [xa]",
       "[xa]\nlrm = a\nmaxoutconn = 3\n",
       "a",
       true,
       false,
       1,
       "",
       {},
       {},
       {},
       {{"Error", "maxoutconn cannot be set in [xa] stanza"},
        {"Message", "Use propertiess=CS_MAX_CONNECT=<nr> in [all] stanza"}}},
      {"lrm of 32 before the LRM",
       "[xa]\nlrm = " + l32 + "\n[xa]\nlrm = a\n",
       "a",
       true,
       false,
       0,
       "",
       {},
       {},
       {},
       {{"Error", "lrm invalid"}}},
      {"lrm of 31",
       "[xa]\nlrm = " + l32.substr(1) + "\nserver = s\n",
       l32.c_str() + 1,
       true,
       false,
       1,
       "s",
       {},
       {},
       {},
       {}},
      {"lrm without value",
       "[xa]\nlrm =\n",
       "a",
       true,
       false,
       0,
       "",
       {},
       {},
       {},
       {{"Error", "lrm invalid"}}},
      {"server of 32",
       "[xa]\nlrm = a\nserver = " + s32 + "\n",
       "a",
       true,
       false,
       0,
       "",
       {},
       {},
       {},
       {{"Error", "server invalid"}}},
      {"server of 32 without a server output",
       "[xa]\nlrm = a\nserver = " + s32 + "\n",
       "a",
       false,
       false,
       1,
       "",
       {},
       {},
       {},
       {}},
      {"server without value",
       "[xa]\nlrm = a\nserver =\n",
       "a",
       true,
       false,
       0,
       "",
       {},
       {},
       {},
       {{"Error", "server invalid"}}},
      {"not found",
       kTwoSections.substr(0, kTwoSections.rfind("[xa]")),
       "nope",
       true,
       false,
       0,
       "",
       {},
       {},
       {},
       {{"Error", "lrm name nope not found"}}},
      {"not found but optional: nothing of other LRMs",
       "[xa]\nlrm = b\nserver = s\noptions = CS_OPT_ROWCOUNT=1\n",
       "a",
       true,
       true,
       1,
       "",
       {},
       {},
       {},
       {}},
      {"malformed line before the LRM",
       "[xa]\nlrm = b\n[xa\n[xa]\nlrm = a\n",
       "a",
       true,
       false,
       0,
       "",
       {},
       {},
       {},
       {{"Error", "No xa section in xa_config file"}}},
      {"malformed line after the LRM's section",
       "[xa]\nlrm = a\nserver = s\n[x\n",
       "a",
       true,
       false,
       1,
       "s",
       {},
       {},
       {},
       {}},
      {"no LRM name", "[xa]\nlrm = a\n", "", true, false, 0, "", {}, {}, {}, {}},
  };
}

TEST(LrmLookup, FilesToSettingsAndLines) {
  zortest::LogCapture log;
  for (const LookupCase &c : lookup_cases()) {
    SCOPED_TRACE(c.what);
    zortest::ConfigDir files;
    zortest::ScopedAdapter adapter(c.optional ? &xa_mts_adapter : &xa_tux_adapter);
    files.use(c.file);
    zortest::SettingsList caps(89), props(9), opts(9);
    // The old text shows that the lookup clears the output: "rejected settings are reported" has
    // no server entry and expects an empty string, not "old".
    char server[XAL_SERVER_MAX + 1] = "old";
    log.take();
    EXPECT_EQ(xal_lrm_lookup(c.lrm, c.server_out ? server : nullptr, caps.data(), props.data(),
                             opts.data()),
              c.ret);
    // After a 0 the outputs are left unchecked, so callers should not count on their content then.
    if (c.server_out && c.ret == 1) {
      EXPECT_EQ(server, c.server);
    }
    // Covers the optional lookup that finds nothing as well. It returns 1, and the options read
    // for LRM b must not show up in its lists.
    if (c.ret == 1) {
      EXPECT_EQ(props.used(), c.props);
      EXPECT_EQ(caps.used(), c.caps);
      EXPECT_EQ(opts.used(), c.opts);
    }
    std::vector<zortest::LogLine> lines = log.take();
    std::vector<Line> got = zortest::lines_of(lines, "xal_lrm_lookup");
    for (const Line &l : zortest::lines_of(lines, "xacmn_get_val")) got.push_back(l);
    EXPECT_EQ(got, c.lines);
  }
}

// No file is written or recorded here. An optional configuration then counts as success, but a
// null LRM name still fails. Where the configuration is required the lookup returns 0, and none of
// these calls logs a line.
TEST(LrmLookup, WithoutARecordedFile) {
  zortest::LogCapture log;
  zortest::ConfigDir files;
  char server[XAL_SERVER_MAX + 1];
  {
    // The inner block ends the MTS adapter before the Tuxedo one takes over.
    zortest::ScopedAdapter mts(&xa_mts_adapter);
    EXPECT_EQ(xal_lrm_lookup("a", server, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(xal_lrm_lookup(nullptr, server, nullptr, nullptr, nullptr), 0);
  }
  zortest::ScopedAdapter tux(&xa_tux_adapter);
  EXPECT_EQ(xal_lrm_lookup("a", server, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LrmLookup, RecordedFileGoneOrUnclosable) {
  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::ScopedAdapter tux(&xa_tux_adapter);
  const std::string path = files.use("[xa]\nlrm = a\n");

  // Fails the first close. The section has been read by then, yet the lookup as a whole returns 0.
  zorcli_hook_fail("intl_close", 1, CS_FAIL);
  READER_LEAK_EXPECTED_BEGIN;
  EXPECT_EQ(xal_lrm_lookup("a", nullptr, nullptr, nullptr, nullptr), 0);
  READER_LEAK_EXPECTED_END;
  // Removes the forced failure so that the second half meets only the missing file.
  zorcli_hook_reset();
  EXPECT_EQ(log.texts_of("xal_lrm_lookup"),
            std::vector<std::string>{"Unable to close xa_config file"});

  // The path stays recorded although its file is gone, so the lookup tries it, and the error names
  // it.
  std::remove(path.c_str());
  log.take();
  EXPECT_EQ(xal_lrm_lookup("a", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zortest::lines_of(log.take(), "xal_lrm_lookup"),
            (std::vector<Line>{{"Error", "Unable to open configuration file " + path}}));
}

// Each lookup reads the file again: an edited section is seen by the next one.
TEST(LrmLookup, EditsAreSeenByLaterLookups) {
  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::ScopedAdapter tux(&xa_tux_adapter);
  files.use("[xa]\nlrm = a\nserver = before\n");
  char server[XAL_SERVER_MAX + 1];
  ASSERT_EQ(xal_lrm_lookup("a", server, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(server, "before");
  // Replaces the content under the path that use() recorded. Nothing is reopened or reset in
  // between, so "after" can only come from a new read.
  files.write("xa_config", "[xa]\nlrm = a\nserver = after\n");
  ASSERT_EQ(xal_lrm_lookup("a", server, nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(server, "after");
}

TEST(LrmLookup, TraceLines) {
  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::ScopedAdapter mts(&xa_mts_adapter);
  const std::string path = files.use("[xa]\nlrm = sales\nserver = QVS1\n");
  char server[XAL_SERVER_MAX + 1];
  {
    // The misc bit brings the Enter, config file and return lines, and the event bit the "found"
    // lines. The LRM name is traced twice, once when its entry is met and once more after the rest
    // of the section has been read.
    zortest::ScopedTrace trace(XAT_MISC | XAT_EVENT | XAT_V);
    log.take();
    ASSERT_EQ(xal_lrm_lookup("sales", server, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(zortest::lines_of(log.take(), "xal_lrm_lookup"),
              (std::vector<Line>{{"Misc trace", "Enter"},
                                 {"Misc trace", "lrm = sales, using config file " + path},
                                 {"Event trace", "found lrm name  sales"},
                                 {"Event trace", "found server name  QVS1"},
                                 {"Event trace", "found lrm name  sales"},
                                 {"Misc trace", "return, retstat: 1 ([CS_SUCCEED])"}}));
  }
  // With the event bit alone the Enter and return lines disappear. As the configuration is
  // optional, the missing LRM is a trace line and a result of 1, not an error.
  zortest::ScopedTrace event(XAT_EVENT);
  ASSERT_EQ(xal_lrm_lookup("other", server, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(zortest::lines_of(log.take(), "xal_lrm_lookup"),
            (std::vector<Line>{{"Event trace", "no configuration for lrm name other"}}));
}

// The sample file of examples/ reads without a complaint.
TEST(ExampleConfig, ReadsCleanly) {
  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::ScopedAdapter txs2(&xa_txs2_adapter);
  zortest::ScopedTrace trace(0);
  // The open takes the path from here and records it. The lookups further down do not search and
  // rely on that record.
  setenv("XACONFIGFILE", ZOR_SOURCE_DIR "/examples/xa_config", 1);
  zortest::SettingsList ctx(9);
  INTL_STATE state{};
  ASSERT_EQ(xa_config_open(&state), 1);
  int log_set = 0, trace_set = 0;
  EXPECT_EQ(xal_read_all_section(&state, &log_set, &trace_set, ctx.data()), 1);
  intl_close(&state);
  EXPECT_EQ(trace_set, 1);
  // This adapter has the bit set unless an entry clears it, so the sample must set XA_RB to NG.
  EXPECT_EQ(xa_txs2_adapter.tm_flags & XA_TMF_RB_OK, 0u);
  EXPECT_EQ(ctx.used().size(), 4u);

  for (const char *lrm : {"sales", "stock"}) {
    SCOPED_TRACE(lrm);
    zortest::SettingsList caps(89), props(9), opts(9);
    char server[XAL_SERVER_MAX + 1];
    EXPECT_EQ(xal_lrm_lookup(lrm, server, caps.data(), props.data(), opts.data()), 1);
    EXPECT_EQ(std::string(server), std::string(lrm) == "sales" ? "QVS1" : "QVS2");
    EXPECT_FALSE(opts.used().empty());
  }
  // Nothing has taken the log since the start, so this covers the open, the [all] section and both
  // lookups. Only errors count, because a valid XA_RB entry logs a warning.
  for (const zortest::LogLine &l : log.lines()) {
    EXPECT_NE(l.category, "Error") << l;
  }
}

}  // namespace
