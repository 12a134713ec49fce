// `xatm conform`: the whole table against each switch of this library and a qvsd of the
// walker's own; another resource manager's switch walked by codes only; and the table
// itself, whose every departure from X/Open must carry its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/system/qvsd/qvsd_process.h"
#include "tests/system/xatm/xatm_process.h"
#include "tools/xatm/conform_table.h"

namespace zortest {
namespace {

using namespace xatm::conform;

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The printed line of row n ("" when it is not there).
std::string row_line(const std::string &out, int n) {
  std::smatch m;
  const std::regex line("(^|\n)( *" + std::to_string(n) + "  [^\n]*)");
  return std::regex_search(out, m, line) ? m[2].str() : "";
}

// The number of the first row of the table that fits.
int row_number(State s, Verb v, long flags, long count = 32) {
  size_t n = 0;
  const Row *all = rows(&n);
  for (size_t i = 0; i < n; ++i) {
    if (all[i].state == s && all[i].verb == v && all[i].flags == flags && all[i].count == count &&
        all[i].xid == Xid::kOwn) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

class XatmConformTest : public ::testing::TestWithParam<const char *> {};

TEST_P(XatmConformTest, EveryRowAnswersAsTheTableSays) {
  TempDir tmp;
  const XatmRun r =
      run_xatm({"conform", "--tm", GetParam(), "--qvsd", QVSD_PATH}, {{"TMPDIR", tmp.path()}}, tmp);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, " 0 faults\n")) << r.out;
  // The road of a TM that died with its branch prepared: a new process lists it and
  // commits it, and the server has applied its work.
  const int listed = row_number(State::kS3Fresh, Verb::kRecover, TMSTARTRSCAN | TMENDRSCAN);
  const int committed = row_number(State::kS3Fresh, Verb::kCommit, TMNOFLAGS);
  EXPECT_TRUE(std::regex_search(row_line(r.out, listed), std::regex(" [1-9][0-9]* XIDs? +ok$")))
      << row_line(r.out, listed);
  EXPECT_TRUE(std::regex_search(row_line(r.out, committed), std::regex(" XA_OK +ok$")))
      << row_line(r.out, committed);
  // An intended difference names its reason, and the legend spells it out.
  const int count0 = row_number(State::kS0, Verb::kRecover, TMSTARTRSCAN | TMENDRSCAN, 0);
  const std::string key(1, reason_key(Reason::kCountZero));
  EXPECT_TRUE(contains(row_line(r.out, count0), "XAER_INVAL    intended (" + key + ")"))
      << row_line(r.out, count0);
  EXPECT_TRUE(contains(r.out, "(" + key + ") " + reason_text(Reason::kCountZero))) << r.out;
  // The work directory with its qvsd went away with a clean walk.
  for (const auto &e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(contains(e.path().filename().string(), "xatm-conform")) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, XatmConformTest, ::testing::Values("TUX", "TXS", "TXS2", "MTS"));

TEST(XatmConformOther, ChecksCodesOnlyAndCountsEveryDifferenceAsAFault) {
  // This library through --switch, as another resource manager's would be walked: no data
  // and no administrator, so the states they build are out of reach.
  TempDir tmp;
  QvsdProcess qvsd;
  std::string error;
  ASSERT_TRUE(qvsd.start({"--db", tmp.file("q.db"), "--name", "QVSO", "--listen", "127.0.0.1:0",
                          "--log", tmp.file("qvsd.log"), "--user", "tm:pw0"},
                         &error))
      << error;
  std::ofstream(tmp.file("interfaces")) << "QVSO tcp 127.0.0.1 " << qvsd.port() << "\n";
  std::ofstream(tmp.file("xa_config")) << "[all]\nlogfile = \"" << tmp.file("xa.log")
                                       << "\"\nproperties = \"CS_IFILE=" << tmp.file("interfaces")
                                       << "\"\n[xa]\nlrm = other\nserver = QVSO\n";
  const int start = row_number(State::kS0, Verb::kStart, TMNOFLAGS);
  const int scan = row_number(State::kS0, Verb::kRecover, TMSTARTRSCAN | TMENDRSCAN);
  const int count0 = row_number(State::kS0, Verb::kRecover, TMSTARTRSCAN | TMENDRSCAN, 0);
  const int heuristic = row_number(State::kS5Commit, Verb::kCommit, TMNOFLAGS);
  const int prepared = row_number(State::kS3Fresh, Verb::kCommit, TMNOFLAGS);
  const std::string rows = std::to_string(start) + "," + std::to_string(scan) + "," +
                           std::to_string(count0) + "," + std::to_string(heuristic) + "," +
                           std::to_string(prepared);
  const XatmRun r =
      run_xatm({"conform", "--lib", ZORXA_LIB_PATH, "--switch", "zorlex_TXS_xa_switch", "--open",
                "-Nother -Utm -Ppw0", "--rows", rows},
               {{"XACONFIGFILE", tmp.file("xa_config")}, {"TMPDIR", tmp.path()}}, tmp);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "codes and recovery lists only")) << r.out;
  EXPECT_TRUE(std::regex_search(row_line(r.out, start), std::regex(" XA_OK +ok$"))) << r.out;
  EXPECT_TRUE(std::regex_search(row_line(r.out, scan), std::regex(" 0 XIDs +ok$"))) << r.out;
  // Count 0 is refused on purpose here, but another resource manager has no intentions.
  EXPECT_TRUE(std::regex_search(row_line(r.out, count0), std::regex(" XAER_INVAL +differs$")))
      << r.out;
  EXPECT_TRUE(contains(row_line(r.out, heuristic), " n/a")) << r.out;
  EXPECT_TRUE(contains(r.out, "the state needs this project's server")) << r.out;
  // Without the application's work a prepare is read-only: no branch in doubt to recover.
  EXPECT_TRUE(contains(row_line(r.out, prepared), " n/a")) << r.out;
  EXPECT_TRUE(contains(r.out, "setup: xa_prepare answered XA_RDONLY (3)")) << r.out;
  EXPECT_TRUE(contains(r.out, "1 fault\n")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "pw0")) << r.out << r.err;
}

TEST(XatmConformTable, EveryDepartureFromXOpenNamesItsReason) {
  size_t n = 0;
  const Row *all = rows(&n);
  for (size_t i = 0; i < n; ++i) {
    const Row &r = all[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    bool outside = false;
    for (int code : r.ours.c) {
      if (code != kUnset && !r.xopen.holds(code)) outside = true;
    }
    const bool departs = outside || r.ours_post != Post::kXopen;
    EXPECT_EQ(departs, r.why != Reason::kNone);
    if (r.why != Reason::kNone) {
      EXPECT_STRNE(reason_text(r.why), "");
    }
    EXPECT_TRUE(r.xopen.set());
  }
}

}  // namespace
}  // namespace zortest
