// Choosing the client version, reading the configuration and initialising the client library.
#include "config/client_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/client_state.h"
#include "config/registry.h"
#include "config/xa_config.h"
#include "log/codenames.h"
#include "support/log_capture.h"
#include "tm/adapter.h"
#include "zorcli/testhook.h"

namespace {

using zortest::LogCapture;
using zortest::LogLine;

// mkdtemp writes the final name into its argument, so the template has to be a writable array. A
// failure gives an empty string, which callers must check.
std::string fresh_dir() {
  char tmpl[] = "/tmp/zorxa-ctx-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

// A file that cannot be opened reads as empty, so a missing log shows up as text not found.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct VersionCase {
  const char *what;
  const char *info;
  // Versions the client library is made to refuse, which forces the fallbacks.
  std::vector<CS_INT> refused;
  int32_t version;  // chosen; 0: none
  std::vector<std::string> warnings;
};

// An identifier maps to a version number, and a refused one leads to fallbacks: -V12 asks for
// 1101, and with 1101 and 15001 refused the choice ends at 15000. An unknown identifier gives a
// warning and the search goes on, so "-Vfoo -V12" still yields 1101.
TEST(ClientVersion, ChosenFromTheOpenStringWithFallbacks) {
  const std::vector<VersionCase> cases = {
      {"default", "-Nlrm -Uu", {}, 15001, {}},
      {"known identifiers", "-Nlrm -V125_NO_LRGID", {}, 12500, {}},
      {"lower-case letter", "-v11", {}, 1101, {}},
      {"refused version falls back silently", "-V125", {12501}, 15001, {}},
      {"first fallbacks refused too", "-V12", {1101, 15001}, 15000, {}},
      {"unknown then known",
       "-Vfoo -V12",
       {},
       1101,
       {"Open string -Vfoo -V12: invalid value for version (-V) ignored\n"}},
      {"identifiers compare case-sensitively",
       "-V12_no_lrgid",
       {},
       15001,
       {"Open string -V12_no_lrgid: invalid value for version (-V) ignored\n"}},
      {"found inside another flag's value", "-Usome-V11 -Nx", {}, 1101, {}},
      {"password never shown in the warning",
       "-Psecret-Vbad",
       {},
       15001,
       {"Open string -P********: invalid value for version (-V) ignored\n"}},
  };
  for (const VersionCase &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    zorcli_hook_reset();
    // The version is chosen once per process; without going back to 0, later cases would get the
    // first case's choice.
    xal_client_version = 0;
    for (CS_INT v : c.refused) zorcli_hook_refuse_version(v, 1);
    CS_CONTEXT *ctx = nullptr;
    EXPECT_EQ(xal_cs_ctxinit(c.info, &ctx), 1);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(xal_client_version, c.version);
    std::vector<std::string> warnings;
    for (const LogLine &l : log.lines()) {
      // Falling back is not an error, so even the cases with refused versions must leave no Error
      // line.
      EXPECT_NE(l.category, "Error") << l;
      if (l.category == "Warning") warnings.push_back(l.text);
    }
    EXPECT_EQ(warnings, c.warnings);
    // Searches the raw text as well as the parsed lines, so the password cannot slip through in a
    // line the checks above pass over.
    EXPECT_EQ(log.raw().find("secret"), std::string::npos);
  }
  zorcli_hook_reset();
}

// Needs a process in which no version has been chosen yet, since nothing here sets
// xal_client_version back to 0. The second call's -V11 is then ignored and the first context
// returned.
TEST(ClientVersion, ChosenOnceForTheProcess) {
  LogCapture log;
  CS_CONTEXT *first = nullptr;
  CS_CONTEXT *second = nullptr;
  ASSERT_EQ(xal_cs_ctxinit("-V125", &first), 1);
  ASSERT_EQ(xal_cs_ctxinit("-V11", &second), 1);
  EXPECT_EQ(xal_client_version, 12501);
  EXPECT_EQ(second, first);
}

TEST(ClientVersion, NoContextAtAll) {
  LogCapture log;
  // Refuses the requested version and the fallbacks alike, so no context can be made.
  for (CS_INT v : {1100, 1101, 12500, 12501, 15000, 15001}) zorcli_hook_refuse_version(v, 1);
  // Starts as a pointer that is not null, so finding null afterwards proves that the call stored
  // it.
  CS_CONTEXT *ctx = reinterpret_cast<CS_CONTEXT *>(&log);
  EXPECT_EQ(xal_cs_ctxinit("-V125", &ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(xal_client_version, 0);
  const std::vector<LogLine> lines = log.lines();
  // One line for the whole search: it names the requested version, 12501, and not the fallbacks
  // tried after it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].category, "Error");
  EXPECT_EQ(lines[0].text,
            std::string("Unable to get CS_CONTEXT for ") + xacmn_csversion_name(12501) + "\n");

  ctx = reinterpret_cast<CS_CONTEXT *>(&log);
  EXPECT_EQ(xal_cs_ctxinit(nullptr, &ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  // The log still holds the error from the first call, so only the last line is looked at.
  EXPECT_EQ(log.take().back().text, "NULL open string");
  zorcli_hook_reset();
}

// ---- xal_configure ----------------------------------------------------------------------

// A process with no log open, the given adapter active, and a scratch directory.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override {
    xalog_test_reset();
    dir_ = fresh_dir();
    ASSERT_FALSE(dir_.empty());
    // Values inherited from the shell would point the tests at other configuration and log files.
    for (const char *v : {"XACONFIGFILE", "ZORLEX", "ZORLEX_RWL", "XALOGFILE"}) unsetenv(v);
    // The path of the configuration file is remembered between calls and has to be forgotten for
    // each test.
    xal_test_reset_config_path();
    CS_CONTEXT *ctx = nullptr;
    ASSERT_EQ(xal_cs_ctxinit("-Nx", &ctx), 1);
  }
  void TearDown() override {
    // The log is closed first, because its file usually lies in the directory removed below.
    xalog_test_reset();
    xa_active_adapter = &xa_none_adapter;
    for (const char *v : {"XACONFIGFILE", "ZORLEX", "XALOGFILE"}) unsetenv(v);
    xal_test_reset_config_path();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot break the
    // teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string &name, const std::string &content) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned.
    std::ofstream(p) << content;
    return p;
  }
  int configure(const char *info) {
    XC_VALUE values[10] = {};
    // The last of the ten slots marks the end of the array and must be set before the array is
    // handed on.
    values[9].kind = XC_KIND_END;
    xacmn_clean_val(values, true);
    const int rc = xal_configure(info, values);
    // The result is kept in rc so that the values are cleaned up after a failed call too.
    xacmn_clean_val(values, false);
    return rc;
  }

  std::string dir_;
};

TEST_F(Configure, LogNameFallsBackToZorlexThenStderr) {
  xa_active_adapter = &xa_mts_adapter;  // the configuration file is optional here
  setenv("ZORLEX", dir_.c_str(), 1);
  // -L without a name does not count as a log name, so the log goes to zor_xa_log in the ZORLEX
  // directory.
  ASSERT_EQ(configure("-Nx -L"), 1);
  const std::string content = read_file(dir_ + "/zor_xa_log");
  // Nothing follows "config file" because the MTS adapter goes on without one.
  EXPECT_NE(content.find("Message: Using config file \n"), std::string::npos) << content;
}

TEST_F(Configure, XalogfileWinsOverZorlexAndLoseToTheLOption) {
  xa_active_adapter = &xa_mts_adapter;
  setenv("ZORLEX", dir_.c_str(), 1);
  setenv("XALOGFILE", (dir_ + "/env.log").c_str(), 1);
  ASSERT_EQ(configure("-Nx"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/env.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/zor_xa_log"));

  // Closes the first log, so the next call has to choose a name again.
  xalog_test_reset();
  const std::string named = dir_ + "/named.log";
  // With two -L options the first one wins, and the second file is not even created.
  ASSERT_EQ(configure(("-Nx -L" + named + " -L" + dir_ + "/second.log").c_str()), 1);
  EXPECT_TRUE(std::filesystem::exists(named));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/second.log"));
}

TEST_F(Configure, MissingFileIsAnErrorOutsideMts) {
  // The directory is just as empty as in the MTS tests; the adapter alone turns the missing file
  // into a failure.
  xa_active_adapter = &xa_tux_adapter;
  setenv("ZORLEX", dir_.c_str(), 1);
  EXPECT_EQ(configure("-Nx"), 0);
}

TEST_F(Configure, TraceOptionsOnlyWithoutATraceflagsEntry) {
  xa_active_adapter = &xa_tux_adapter;
  const std::string log = dir_ + "/x.log";
  setenv("XACONFIGFILE", write("plain", "[all]\n").c_str(), 1);
  // The -T options count on either side of -L and add up, while the unknown name "nosuch" changes
  // nothing and does not fail the call.
  ASSERT_EQ(configure(("-Txa -L" + log + " -Txl -Tnosuch").c_str()), 1);
  EXPECT_EQ(xalog_trace_mask.load(), XAT_XA | XAT_XL);
  const std::string content = read_file(log);
  EXPECT_NE(content.find("Using config file " + dir_ + "/plain\n"), std::string::npos) << content;

  xalog_test_reset();
  // Without this the call could keep using the path of the first file and miss the new
  // XACONFIGFILE.
  xal_test_reset_config_path();
  setenv("XACONFIGFILE", write("traced", "[all]\ntraceflags = misc\n").c_str(), 1);
  ASSERT_EQ(configure(("-Txa -L" + log).c_str()), 1);
  // The traceflags entry replaces the options instead of adding to them: -Txa was given, yet only
  // XAT_MISC is set.
  EXPECT_EQ(xalog_trace_mask.load(), XAT_MISC);
}

TEST_F(Configure, NullOpenStringAfterTheFileIsRead) {
  xa_active_adapter = &xa_tux_adapter;
  setenv("XACONFIGFILE", write("cfg", "[all]\nlogfile = " + dir_ + "/all.log\n").c_str(), 1);
  EXPECT_EQ(configure(nullptr), 0);
  // The log's name comes from the configuration file, so finding the error there proves that the
  // file was read before the open string was checked.
  EXPECT_NE(read_file(dir_ + "/all.log").find("Error: NULL open string"), std::string::npos);
}

// ---- xl_init ----------------------------------------------------------------------------

TEST(XlInit, InitialisesTheGlobalContextAndTheRegistry) {
  LogCapture log;
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(xal_cs_ctxinit("-Nx", &ctx), 1);
  XC_VALUE values[10] = {};
  values[9].kind = XC_KIND_END;
  xacmn_clean_val(values, true);
  ASSERT_EQ(xl_init(values), 1);
  EXPECT_EQ(xal_global_context, ctx);
  // Initialising sets up an empty registry, with no entry at its head.
  EXPECT_EQ(xal_registry_head(), nullptr);
  bool version_line = false;
  for (const LogLine &l : log.lines()) {
    // Only the start of the line is compared, because the rest depends on the client library's
    // version.
    if (l.category == "Message" && l.text.rfind("Tevra Client ", 0) == 0) version_line = true;
  }
  EXPECT_TRUE(version_line);
}

struct XlFailure {
  const char *call;
  // What xl_init returns. Without the version string it still gives 1 and leaves a note; the other
  // two failures stop it with 0.
  int result;
  std::string category;
  std::string text;
};

TEST(XlInit, FailuresOfTheClientLibrary) {
  const std::vector<XlFailure> cases = {
      {"ct_init", 0, "Error", "ct_init() failed!"},
      {"cs_diag", 0, "Error", "cs_diag(CS_INIT) failed!"},
      {"ct_config", 1, "Note", "Unable to get Tevra Client version string"},
  };
  for (const XlFailure &c : cases) {
    SCOPED_TRACE(c.call);
    LogCapture log;
    CS_CONTEXT *ctx = nullptr;
    ASSERT_EQ(xal_cs_ctxinit("-Nx", &ctx), 1);
    // Set after the context is made, so the first call counted is the one inside xl_init.
    zorcli_hook_fail(c.call, 1, CS_FAIL);
    EXPECT_EQ(xl_init(nullptr), c.result);
    // Removes the failure before the next round, which needs the earlier calls to succeed.
    zorcli_hook_reset();
    bool found = false;
    for (const LogLine &l : log.lines()) {
      if (l.category == c.category && l.text == c.text) found = true;
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
