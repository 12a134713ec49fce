// The open string: fields, options, status and the lines logged; the password mask.
#include "config/open_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/lrminfo.h"
#include "config_fixture.h"

namespace {

using zortest::Line;

// Selects the lines logged under the parser's own name; lines from other functions are not
// compared.
constexpr const char *kFn = "xacmn_parse_open_info";
// The longest value the table expects to pass without a "Too long" report.
const std::string k31(31, 'a');
// One character over the quiet limit: reported as too long, yet expected back whole. The different
// last letter would expose a cut at 31.
const std::string k32 = std::string(31, 'b') + "B";
// Eight characters past the 32 that are kept. A D in an output or in a log line would mean the cut
// came too late.
const std::string k40 = std::string(32, 'c') + "DDDDDDDD";

// One open string with the adapter and client version it is parsed under, and everything the parse
// must produce: status, five text fields, option word and log lines in order. An empty field means
// the parser must have cleared it.
struct ParseCase {
  const char *what;
  XA_TM_ADAPTER *adapter;
  int32_t version;
  std::string info;
  int status;
  std::string lrm, user, password, key, server;
  uint32_t options;
  std::vector<Line> lines;
};

// Cases share one expectation routine, so a new rule of the parser needs only a new entry. The
// adapter matters because it decides which flags are required and recognized: with the tux adapter
// a missing -N is reported and -K is unknown, while the mts adapter also demands -K and calls the
// -N value a DSN. Status is 0 or -5; an unrecognized flag only logs a warning and keeps 0.
std::vector<ParseCase> parse_cases() {
  XA_TM_ADAPTER *tux = &xa_tux_adapter;
  XA_TM_ADAPTER *mts = &xa_mts_adapter;
  const Line no_lrm_err{"Error", ""};
  // This line quotes the whole open string, and in the table it comes directly before the message
  // naming the missing flag.
  auto invalid = [](const std::string &s) { return Line{"Error", "Invalid open string " + s}; };
  const Line no_lrm{"Message", "Contains no LRM Name (-N)"};
  // Option n sets bit n of the word: -O1 gives 0x2, and 5, 6 and 11 give 0x20 + 0x40 + 0x800 =
  // 0x860. Option 10 also brings bit 11, hence 0xC00, even when -O-11 follows it. Order matters
  // after an error: "-O7 -Nsales" leaves the name empty and so reports it missing too, while "-Nx
  // -O5 -O-3" keeps the name and the 0x20 stored before the bad option.
  return {
      {"all fields",
       tux,
       15001,
       "-Nsales -Usa -Psecret -Sqvs1 -O1 -Txa -Lx.log",
       0,
       "sales",
       "sa",
       "secret",
       "",
       "qvs1",
       0x2,
       {}},
      {"blank after the letter",
       tux,
       15001,
       "-N sales",
       -5,
       "",
       "",
       "",
       "",
       "",
       0,
       {invalid("-N sales"), no_lrm}},
      {"letter case of flag and value",
       tux,
       15001,
       "-nSales -uSA",
       0,
       "Sales",
       "SA",
       "",
       "",
       "",
       0,
       {}},
      {"later value wins", tux, 15001, "-Nsales -Nstock", 0, "stock", "", "", "", "", 0, {}},
      {"31 characters", tux, 15001, "-N" + k31, 0, k31, "", "", "", "", 0, {}},
      {"32 characters",
       tux,
       15001,
       "-N" + k32 + " -Usa",
       -5,
       k32,
       "",
       "",
       "",
       "",
       0,
       {{"Error", "LRM Name Too long, Truncated:\n\t" + k32 + "\n"}}},
      {"40 characters",
       tux,
       15001,
       "-Nx -U" + k40,
       -5,
       "x",
       k40.substr(0, 32),
       "",
       "",
       "",
       0,
       {{"Error", "User name Too long, Truncated:\n\t" + k40.substr(0, 32) + "\n"}}},
      {"long password",
       tux,
       15001,
       "-Nx -P" + k40,
       -5,
       "x",
       "",
       k40.substr(0, 32),
       "",
       "",
       0,
       {{"Error", "Password Too long, Truncated.\n"}}},
      {"long server",
       tux,
       15001,
       "-Nx -S" + k32,
       -5,
       "x",
       "",
       "",
       "",
       k32,
       0,
       {{"Error", "QVS name Too long, Truncated:\n\t" + k32 + "\n"}}},
      {"bad option stops storing",
       tux,
       15001,
       "-O7 -Nsales",
       -5,
       "",
       "",
       "",
       "",
       "",
       0,
       {{"Error", "Incorrect -O Option 7 in open string -O7 -Nsales"},
        invalid("-O7 -Nsales"),
        no_lrm}},
      {"option 10 brings 11", tux, 15001, "-Nx -O10", 0, "x", "", "", "", "", 0xC00, {}},
      {"set then clear", tux, 15001, "-Nx -O1 -O-1", 0, "x", "", "", "", "", 0, {}},
      {"11 cleared before 10 is seen",
       tux,
       15001,
       "-Nx -O10 -O-11",
       0,
       "x",
       "",
       "",
       "",
       "",
       0xC00,
       {}},
      {"options 5 6 11", tux, 15001, "-Nx -O5 -O6 -o11", 0, "x", "", "", "", "", 0x860, {}},
      {"option is a whole token",
       tux,
       15001,
       "-Nx -O1x",
       -5,
       "x",
       "",
       "",
       "",
       "",
       0,
       {{"Error", "Incorrect -O Option 1 in open string -Nx -O1x"}}},
      {"bad clear keeps the word",
       tux,
       15001,
       "-Nx -O5 -O-3",
       -5,
       "x",
       "",
       "",
       "",
       "",
       0x20,
       {{"Error", "Incorrect -O Option 3 in open string -Nx -O5 -O-3"}}},
      {"empty option at the end",
       tux,
       15001,
       "-Nx -O",
       -5,
       "x",
       "",
       "",
       "",
       "",
       0,
       {{"Error", "Incorrect -O Option  in open string -Nx -O"}}},
      {"-K is no flag outside MTS",
       tux,
       15001,
       "-Nx -Kkey",
       0,
       "x",
       "",
       "",
       "",
       "",
       0,
       {{"Warning", "invalid open string -Nx -Kkey"}, {"Message", "flag -K not recognized"}}},
      {"MTS needs -K",
       mts,
       15001,
       "-Nx",
       -5,
       "x",
       "",
       "",
       "",
       "",
       0,
       {invalid("-Nx"), {"Message", "Contains no Lookup key (-K)"}}},
      {"MTS names -N a DSN",
       mts,
       15001,
       "-kKey1",
       -5,
       "",
       "",
       "",
       "Key1",
       "",
       0,
       {invalid("-kKey1"), {"Message", "Contains no DSN Name (-N)"}}},
      {"MTS long key",
       mts,
       15001,
       "-Nx -K" + k32,
       -5,
       "x",
       "",
       "",
       k32,
       "",
       0,
       {{"Error", "LRM Lookup Key Too long, Truncated:\n\t" + k32 + "\n"}}},
      {"version accepted", tux, 15000, "-Nx -V15_NO_LRGID", 0, "x", "", "", "", "", 0, {}},
      {"version 12 under 1100", tux, 1100, "-Nx -V12_NO_LRGID", 0, "x", "", "", "", "", 0, {}},
      {"version rejected",
       tux,
       15001,
       "-Nx -V12",
       -5,
       "x",
       "",
       "",
       "",
       "",
       0,
       {{"Error",
         "Version identifier in open string -Nx -V12 does not match client version "
         "CS_VERSION_150, open string versiuon is ignored"}}},
      {"version suffix rejected",
       tux,
       15001,
       "-V15_NO_LRGID -Nx",
       -5,
       "",
       "",
       "",
       "",
       "",
       0,
       {{"Error",
         "Version identifier in open string -V15_NO_LRGID -Nx does not match client version "
         "CS_VERSION_150, open string versiuon is ignored"},
        invalid("-V15_NO_LRGID -Nx"),
        no_lrm}},
      {"-C is refused",
       tux,
       15001,
       "-Nx -Usa -C5",
       -5,
       "x",
       "sa",
       "",
       "",
       "",
       0,
       {{"Error", "Incorrect open string -Nx -Usa -C5"},
        {"Message", "Maximum number of connections must be set in xa_config [all] section"}}},
      {"unknown letter",
       tux,
       15001,
       "-Nx -Zzz -Usa",
       0,
       "x",
       "sa",
       "",
       "",
       "",
       0,
       {{"Warning", "invalid open string -Nx -Zzz -Usa"}, {"Message", "flag -Z not recognized"}}},
      {"dash at the end",
       tux,
       15001,
       "-Nx -",
       0,
       "x",
       "",
       "",
       "",
       "",
       0,
       {{"Warning", "invalid open string -Nx -"}, {"Message", "flag - not recognized"}}},
      {"other characters skipped", tux, 15001, "junk -Nx, more", 0, "x,", "", "", "", "", 0, {}},
      {"tabs and newlines end values",
       tux,
       15001,
       "-Nx\t-Usa\n-Sq\r-Pp",
       0,
       "x",
       "sa",
       "p",
       "",
       "q",
       0,
       {}},
      {"empty string", tux, 15001, "", -5, "", "", "", "", "", 0, {invalid(""), no_lrm}},
  };
}

TEST(ParseOpenInfo, FieldsStatusAndLines) {
  zortest::LogCapture log;
  // Without an open log the line comparisons would mean nothing, so the test stops here.
  ASSERT_TRUE(log.opened());
  for (const ParseCase &c : parse_cases()) {
    SCOPED_TRACE(c.what);
    // Scoped to one iteration, so the adapter, its flags and the client version are restored
    // before the next case.
    zortest::ScopedAdapter adapter(c.adapter, c.version);
    char lrm[XA_NAME_LEN + 1], user[XA_NAME_LEN + 1], pw[XA_NAME_LEN + 1];
    char key[XA_NAME_LEN + 1], server[XA_NAME_LEN + 1];
    // Leftovers of a previous parse must not survive.
    for (char *f : {lrm, user, pw, key, server}) std::strcpy(f, "old");
    // Starts with bits set, so a parser that only added options would fail the cases that expect
    // 0.
    uint32_t options = 0xFFFF;
    // Drops earlier lines so that the comparison below covers this parse alone.
    log.take();
    int status = xacmn_parse_open_info(c.info.c_str(), lrm, user, pw, key, server, &options);
    EXPECT_EQ(status, c.status);
    // The std::string operand makes this a comparison of contents, not of addresses.
    EXPECT_EQ(lrm, c.lrm);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(pw, c.password);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(zortest::lines_of(log.take(), kFn), c.lines);
  }
}

// A null output keeps its flag out of the parse: no value, no length check, no -N report.
TEST(ParseOpenInfo, NullOutputsStoreNothing) {
  zortest::LogCapture log;
  zortest::ScopedAdapter adapter(&xa_tux_adapter);
  char user[XA_NAME_LEN + 1];
  // Both the 40-character name and option 7 give -5 in the table above; here their outputs are
  // null, so status 0 shows they were passed over.
  const std::string info = "-N" + k40 + " -Usa -O7";
  EXPECT_EQ(xacmn_parse_open_info(info.c_str(), nullptr, user, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_STREQ(user, "sa");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(xacmn_parse_open_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
}

// The text is compared up to its first blank, tab, newline or end, so "11" matches "11 -Nx" but
// not "110". An empty word matches only an empty token, as in " x", and a null on either side is
// never equal.
TEST(TokenEqual, WholeTokenCaseSensitive) {
  struct Case {
    const char *word, *text;
    bool equal;
  } cases[] = {
      {"11", "11", true},     {"11", "11 -Nx", true},
      {"11", "11\t", true},   {"11", "110", false},
      {"11", "1", false},     {"11", "", false},
      {"", "", true},         {"", " x", true},
      {"xa", "XA", false},    {"15_NO_LRGID", "15_no_lrgid", false},
      {"xa", "xa\nxl", true}, {nullptr, "x", false},
      {"x", nullptr, false},
  };
  for (const Case &c : cases) {
    // A std::string cannot be built from a null pointer, so the trace substitutes a word.
    SCOPED_TRACE(std::string(c.word ? c.word : "null") + " / " + (c.text ? c.text : "null"));
    EXPECT_EQ(xacmn_token_equal(c.word, c.text), c.equal);
  }
}

// The mask is eight asterisks whatever the password's length, and the flag letter keeps its case.
// A -P counts even in the middle of a token, since "-Nsales-Psecret" may be a mistyped pair of
// flags. The value runs to the next white space, so "-P-Nx" is hidden as a whole, while "-P -Nx"
// has no value and stays as it is.
TEST(MaskOpenInfo, HidesEveryPasswordValue) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"-Nsales -Psecret -Usa", "-Nsales -P******** -Usa"},
      {"-Nsales -Psecret", "-Nsales -P********"},
      {"-psecret", "-p********"},
      {"-Nsales-Psecret", "-Nsales-P********"},
      {"-Usa-pa -Pb", "-Usa-p******** -P********"},
      {"--Px", "--P********"},
      {"-P-Nx", "-P********"},
      {"-P -Nx", "-P -Nx"},
      {"-Nx -P", "-Nx -P"},
      {"-Nx\t-Ps\n", "-Nx\t-P********\n"},
      {"no flags at all", "no flags at all"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xacmn_masked(c.in), c.out);
    char buf[64];
    // The buffer form must agree with the string form and return the length of the masked text
    // without its terminator.
    EXPECT_EQ(xacmn_mask_open_info(c.in, buf, sizeof buf), std::strlen(c.out));
    EXPECT_STREQ(buf, c.out);
  }
  EXPECT_EQ(xacmn_masked(nullptr), "<nil>");
}

TEST(MaskOpenInfo, CutCopyStaysTerminated) {
  char buf[6];
  // Filled with a non-zero byte so that a missing terminator would show.
  std::memset(buf, 'x', sizeof buf);
  // The return value is the full masked length, 4 + 2 + 8 = 14 for "-Nx -P********", though only
  // five characters and the terminator fit. A caller can compare it with the buffer size to detect
  // a cut.
  EXPECT_EQ(xacmn_mask_open_info("-Nx -Psecret", buf, sizeof buf), 14u);
  EXPECT_STREQ(buf, "-Nx -");
  char one[1] = {'x'};
  // With room for one byte only the terminator is written; the length is still 2 + 8 = 10.
  EXPECT_EQ(xacmn_mask_open_info("-Psecret", one, 1), 10u);
  EXPECT_STREQ(one, "");
  // Null input empties the buffer and returns 0, whereas the string form yields "<nil>".
  EXPECT_EQ(xacmn_mask_open_info(nullptr, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
}

// Every line written while hostile strings are parsed, with every trace on, under every
// adapter kind: none holds any password they carry.
TEST(ParseOpenInfo, NoPasswordReachesTheLog) {
  // The secrets are the fragments to search for, which may be shorter than the password so that a
  // partly logged one is found as well.
  struct Hostile {
    std::string info;
    std::vector<std::string> secrets;
  };
  // Several entries place the password around the 32-character cut. In the -N entry, 25 letters,
  // "-P" and "Sword" make exactly 32, so a truncated name that was logged unmasked would show
  // "Sword". The run of 40 Q is searched as eight, which also catches a shortened copy.
  const std::vector<Hostile> hostile = {
      {"-Nsales -PSwordfish1", {"Swordfish1"}},
      {"-PSwordfish2", {"Swordfish2"}},
      {"-Nsales-PSwordfish3", {"Swordfish3"}},
      {"-Usa-pSwordfish4 -C", {"Swordfish4"}},
      {"-PSwordfish5 -O7", {"Swordfish5"}},
      {"-P" + std::string(40, 'Q') + " -Nx", {std::string(8, 'Q')}},
      {"-Nabcdefghijklmnopqrstuvwxy-PSwordfish7", {"Sword", "fish7"}},
      {"-Vbad -PSwordfish8 -Z", {"Swordfish8"}},
      {"-K" + std::string(28, 'k') + "-PSwordfish9", {"Sword"}},
      {"-P-PSwordfish10 -", {"Swordfish10"}},
      {"-Nx\t-PSwordfish11\n-Zq -Usa-PSwordfish12", {"Swordfish11", "Swordfish12"}},
      {"-U" + std::string(32, 'u') + "-PSwordfish13", {"Swordfish13"}},
  };
  zortest::LogCapture log;
  zortest::ScopedTrace all(0xFFFFFFFF);
  // Each adapter takes its own path through the flags; -K, for instance, is a stored value under
  // one and an unknown flag under another.
  for (XA_TM_ADAPTER *a : {&xa_tux_adapter, &xa_mts_adapter, &xa_txs_adapter}) {
    zortest::ScopedAdapter adapter(a, 15000);
    for (const Hostile &h : hostile) {
      char f[5][XA_NAME_LEN + 1];
      uint32_t options;
      // Status and outputs are ignored, as many of these strings are meant to fail; only what
      // reaches the log counts.
      xacmn_parse_open_info(h.info.c_str(), f[0], f[1], f[2], f[3], f[4], &options);
    }
  }
  const std::string written = log.raw();
  // Guards against an empty pass: if nothing had been logged, the searches below would succeed
  // without proving anything.
  EXPECT_NE(written.find("-P********"), std::string::npos) << "no line showed a masked string";
  for (const Hostile &h : hostile)
    for (const std::string &s : h.secrets) EXPECT_EQ(written.find(s), std::string::npos) << s;
}

}  // namespace
