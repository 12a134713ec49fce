// Settings texts in, XC_VALUE entries out; the definition tables against their published form.
#include "config/values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_fixture.h"

namespace {

using zortest::Line;

// A settings list of `capacity` usable entries, prepared the way callers prepare one.
struct List {
  // Holds one element more than the usable capacity; the extra last one is the end marker.
  std::vector<XC_VALUE> v;
  // The end marker has to be in place before the cleaning call, which gets only a pointer and no
  // length. List(9) therefore makes ten elements: indexes 0 to 8 become free entries and index 9
  // stays the marker. Passing true leaves strings alone, as a new list owns none.
  explicit List(size_t capacity) : v(capacity + 1, XC_VALUE{}) {
    v.back().kind = XC_KIND_END;
    xacmn_clean_val(v.data(), true);
  }
  // Passing false releases the strings that xacmn_get_val copied into the entries, so a test must
  // not leave a string here that the list does not own.
  ~List() { xacmn_clean_val(v.data(), false); }
  XC_VALUE *data() { return v.data(); }
  // Counts the entries in front of the first free one or the end marker. This is the whole number
  // in use only because entries fill front to back; an entry behind a gap would not be counted.
  size_t used() const {
    size_t n = 0;
    while (v[n].kind != XC_KIND_END && v[n].kind != XC_KIND_FREE) ++n;
    return n;
  }
};

// One settings text and its expected outcome. With ret 1 the entry fields are compared and error
// is unused; with ret 0 only error is compared, so the entry fields of such rows are mere zeros
// and nulls.
struct GetCase {
  const XC_VALUE_DEF *table;
  const char *label;
  const char *text;
  int ret;
  int32_t code, int_value;
  const char *str_value;  // nullptr: none expected
  int32_t length;
  // The kind word the filled entry must carry; it comes from the definition table, not from the
  // text.
  uint32_t kind;
  const char *name;
  const char *error;  // the Error line of a rejection
};

// Kind words by definition table: context properties, connection properties, capabilities, options
// and cs_dt_info settings. ValueTables.MatchTheirDefinitions expects the same five numbers on the
// table rows, so a changed kind has to be changed in both places.
constexpr uint32_t kCtx = 0x2241, kConn = 0x2281, kCap = 0x2284, kOpt = 0x2482, kDt = 0x102248;

// Names and value names match in either case. Integers are read up to the first character that is
// no digit, so 64k gives 64 and 50=60 gives 50; a negative number, an empty value and 99999999999
// are refused, while 2147483647 still fits. A named value gives its number, so 5.0 becomes 7364,
// and 7365, which is no name, is taken as an integer. A name from another table is refused:
// CS_MAX_CONNECT is a context property but not a connection property.
const GetCase kGetCases[] = {
    {xc_context_prop_defs, "Context Property", "CS_MAX_CONNECT=50", 1, 9118, 50, nullptr, -99999,
     kCtx, "CS_MAX_CONNECT", nullptr},
    {xc_context_prop_defs, "Context Property", "cs_max_connect=50", 1, 9118, 50, nullptr, -99999,
     kCtx, "CS_MAX_CONNECT", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_MAX_CONNECT=-1", 0, 0, 0, nullptr, 0, 0, nullptr,
     "Unknown value -1 for Context Property: CS_MAX_CONNECT, ignored"},
    {xc_context_prop_defs, "Context Property", "CS_TIMEOUT=99999999999", 0, 0, 0, nullptr, 0, 0,
     nullptr, "Unknown value 99999999999 for Context Property: CS_TIMEOUT, ignored"},
    {xc_context_prop_defs, "Context Property", "CS_TIMEOUT=", 0, 0, 0, nullptr, 0, 0, nullptr,
     "Unknown value  for Context Property: CS_TIMEOUT, ignored"},
    {xc_context_prop_defs, "Context Property", "CS_TIMEOUT=2147483647", 1, 9117, 2147483647,
     nullptr, -99999, kCtx, "CS_TIMEOUT", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_TEXTLIMIT=64k", 1, 9112, 64, nullptr, -99999,
     kCtx, "CS_TEXTLIMIT", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_MAX_CONNECT=50=60", 1, 9118, 50, nullptr, -99999,
     kCtx, "CS_MAX_CONNECT", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_HIDDEN_KEYS=cs_true", 1, 9113, 1, nullptr,
     -99999, kCtx, "CS_HIDDEN_KEYS", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_HIDDEN_KEYS=0", 1, 9113, 0, nullptr, -99999,
     kCtx, "CS_HIDDEN_KEYS", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_HIDDEN_KEYS=yes", 0, 0, 0, nullptr, 0, 0,
     nullptr, "Unknown value yes for Context Property: CS_HIDDEN_KEYS, ignored"},
    {xc_context_prop_defs, "Context Property", "CS_IFILE=c:\\interfaces", 1, 9115, 0,
     "c:\\interfaces", -9, kCtx, "CS_IFILE", nullptr},
    {xc_context_prop_defs, "Context Property", "CS_APPLICATION=demo", 0, 0, 0, nullptr, 0, 0,
     nullptr, "Context Property CS_APPLICATION not supported, ignored"},
    {xc_context_prop_defs, "Context Property", "=5", 0, 0, 0, nullptr, 0, 0, nullptr,
     "Context Property  not supported, ignored"},
    {xc_conn_prop_defs, "Property", "CS_TDS_VERSION=5.0", 1, 9105, 7364, nullptr, -99999, kConn,
     "CS_TDS_VERSION", nullptr},
    {xc_conn_prop_defs, "Property", "CS_TDS_VERSION=cs_tds_42", 1, 9105, 7361, nullptr, -99999,
     kConn, "CS_TDS_VERSION", nullptr},
    {xc_conn_prop_defs, "Property", "CS_TDS_VERSION=7365", 1, 9105, 7365, nullptr, -99999, kConn,
     "CS_TDS_VERSION", nullptr},
    {xc_conn_prop_defs, "Property", "CS_MAX_CONNECT=5", 0, 0, 0, nullptr, 0, 0, nullptr,
     "Property CS_MAX_CONNECT not supported, ignored"},
    {xc_dt_info_defs, "cs_dt_info setting", "CS_DATES_LONG", 1, 7345, 9, nullptr, 4, kDt,
     "CS_DATES_LONG", nullptr},
    {xc_dt_info_defs, "cs_dt_info setting", "cs_dates_short", 1, 7345, 0, nullptr, 4, kDt,
     "CS_DATES_SHORT", nullptr},
    {xc_dt_info_defs, "cs_dt_info setting", "CS_DATES_LONG=1", 0, 0, 0, nullptr, 0, 0, nullptr,
     "Unknown value 1 for cs_dt_info setting: CS_DATES_LONG, ignored"},
    {xc_capability_defs, "Capability", "CS_DATA_NODATE4=CS_TRUE", 1, 15, 1, nullptr, -99999, kCap,
     "CS_DATA_NODATE4", nullptr},
    {xc_option_defs, "Option", "CS_OPT_DATEFIRST=monday", 1, 5001, 1, nullptr, -99999, kOpt,
     "CS_OPT_DATEFIRST", nullptr},
    {xc_option_defs, "Option", "CS_OPT_DATEFORMAT=DMY", 1, 5007, 2, nullptr, -99999, kOpt,
     "CS_OPT_DATEFORMAT", nullptr},
    {xc_option_defs, "Option", "CS_OPT_ISOLATION=2", 0, 0, 0, nullptr, 0, 0, nullptr,
     "Unknown value 2 for Option: CS_OPT_ISOLATION, ignored"},
};

// Runs each text against a list of its own, then checks either the filled entry or the one line
// that explains the rejection.
TEST(GetVal, TextsToEntries) {
  zortest::LogCapture log;
  for (const GetCase &c : kGetCases) {
    SCOPED_TRACE(c.text);
    // A fresh list per case puts an accepted setting at index 0 and makes a used count of 0 mean
    // that this very call stored nothing.
    List list(9);
    // Drops earlier output so that the checks below see only what this call logs.
    log.take();
    EXPECT_EQ(xacmn_get_val(c.table, c.label, c.text, list.data()), c.ret);
    const XC_VALUE &e = list.v[0];
    if (c.ret == 1) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.int_value, c.int_value);
      // Integer and named values must leave the string pointer null. CS_IFILE is the opposite
      // case: the text is in str_value and int_value stays 0.
      if (c.str_value == nullptr) {
        EXPECT_EQ(e.str_value, nullptr);
      } else {
        ASSERT_NE(e.str_value, nullptr);
        EXPECT_STREQ(e.str_value, c.str_value);
      }
      // The length is the table row's, not the measured size of the value: -9 for CS_IFILE
      // although its text is longer, 4 for the cs_dt_info settings and -99999 for the others.
      EXPECT_EQ(e.length, c.length);
      EXPECT_EQ(e.kind, c.kind);
      // The entry carries the table's spelling, not the caller's: cs_max_connect=50 is stored
      // under CS_MAX_CONNECT.
      EXPECT_STREQ(e.name, c.name);
      EXPECT_TRUE(log.take().empty());
    } else {
      // A rejected text must not take up an entry, or later settings would find less room than the
      // list was made for.
      EXPECT_EQ(list.used(), 0u);
      EXPECT_EQ(zortest::lines_of(log.take(), "xacmn_get_val"),
                (std::vector<Line>{{"Error", c.error}}));
    }
  }
}

// Fills all nine entries, then offers a tenth setting that is valid in itself, so that lack of
// room is the only possible reason for the refusal.
TEST(GetVal, FullListRejectsAndKeepsItsEntries) {
  zortest::LogCapture log;
  List list(9);
  // As many texts as the list has usable entries. Their order matters, because the codes further
  // down are compared by position.
  const char *caps[] = {"CS_RES_NOMSG=1",   "CS_RES_NOEED=1",   "CS_RES_NOPARAM=1",
                        "CS_DATA_NOINT1=1", "CS_DATA_NOINT2=1", "CS_DATA_NOINT4=1",
                        "CS_DATA_NOBIT=1",  "CS_DATA_NOBIN=1",  "CS_DATA_NOVBIN=1"};
  for (const char *t : caps)
    EXPECT_EQ(xacmn_get_val(xc_capability_defs, "Capability", t, list.data()), 1);
  log.take();
  // Both the name and the value 1 are known to the capability table; with one more free entry this
  // call would succeed.
  EXPECT_EQ(xacmn_get_val(xc_capability_defs, "Capability", "CS_DATA_NOTEXT=1", list.data()), 0);
  EXPECT_EQ(zortest::lines_of(log.take(), "xacmn_get_val"),
            (std::vector<Line>{
                {"Error", "Maximum number of Capability exceeded, CS_DATA_NOTEXT ignored"}}));
  // Nine also shows that the end marker was not overwritten, since the count stops only at a free
  // entry or at the marker.
  ASSERT_EQ(list.used(), 9u);
  // The codes of the nine texts above in the order they were added, from CS_RES_NOMSG with 1 to
  // CS_DATA_NOVBIN with 11. They would differ if the refused setting had replaced an entry.
  const int32_t codes[] = {1, 2, 3, 4, 5, 6, 7, 10, 11};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(list.v[i].code, codes[i]) << i;
  // Index 9 is the element behind the ninth usable entry, where a write past the capacity would
  // land first.
  EXPECT_EQ(list.v[9].kind, XC_KIND_END);
}

// Entries fill front to back; the same setting twice takes two entries; no list is success.
TEST(GetVal, FillsFrontToBack) {
  zortest::LogCapture log;
  List list(3);
  EXPECT_EQ(xacmn_get_val(xc_option_defs, "Option", "CS_OPT_ROWCOUNT=5", list.data()), 1);
  EXPECT_EQ(xacmn_get_val(xc_option_defs, "Option", "CS_OPT_ROWCOUNT=7", list.data()), 1);
  // The first value is still 5 after the second call, so a repeated setting is appended and does
  // not update the earlier entry.
  EXPECT_EQ(list.v[0].int_value, 5);
  EXPECT_EQ(list.v[1].int_value, 7);
  // Two of three entries are used, which leaves the last one free.
  EXPECT_EQ(list.used(), 2u);
  // With a null list even a text that names no option returns 1, and the next check shows that no
  // error is logged. Callers that do not want the settings can pass null without handling a
  // failure.
  EXPECT_EQ(xacmn_get_val(xc_option_defs, "Option", "nonsense", nullptr), 1);
  EXPECT_TRUE(log.lines().empty());
}

// A string setting needs memory for its copy. When that allocation fails, the call must return 0,
// leave the list unchanged and log the reason.
TEST(GetVal, StringCopyFailureIsReported) {
  zortest::LogCapture log;
  zortest::AllocHookOff off;
  List list(2);
  // The argument counts allocations from here, as in the registry's MemoryShortage test, so 1
  // makes the very next one fail. It is set after the list is built, right before the call under
  // test.
  xal_test_fail_alloc(1);
  // CS_IFILE is used because its value is kept as a string; an integer setting stores no string
  // and would not reach this failure.
  EXPECT_EQ(
      xacmn_get_val(xc_context_prop_defs, "Context Property", "CS_IFILE=/etc/ifile", list.data()),
      0);
  // No half-filled entry may stay behind, as the list would later be read and cleaned as if the
  // setting were there.
  EXPECT_EQ(list.used(), 0u);
  EXPECT_EQ(zortest::lines_of(log.lines(), "xacmn_get_val"),
            (std::vector<Line>{
                {"Error", "Unable to allocate memory for CS_IFILE = /etc/ifile, ignored"}}));
}

// Follows the two ways a value is resolved: as a plain integer and by a name in the row's value
// list. The comparison covers the whole sequence, so an added, missing or reordered trace line
// fails the test.
TEST(GetVal, TraceLines) {
  zortest::LogCapture log;
  zortest::ScopedTrace trace(XAT_MISC | XAT_V);
  List list(2);
  // The lower case name shows which spelling each trace line uses: the "looking for" line repeats
  // the text as given, the lines after the match use the table's name.
  xacmn_get_val(xc_conn_prop_defs, "Property", "cs_packetsize=2048", list.data());
  // A named value is traced as "Found CS_FALSE" in the place where the call above logs its integer
  // line.
  xacmn_get_val(xc_conn_prop_defs, "Property", "CS_HIDDEN_KEYS=cs_false", list.data());
  EXPECT_EQ(zortest::lines_of(log.lines(), "xacmn_get_val"),
            (std::vector<Line>{{"Misc trace", "Enter"},
                               {"Misc trace", "looking for Property cs_packetsize"},
                               {"Misc trace", "Found CS_PACKETSIZE"},
                               {"Misc trace", "Integer value 2048 for CS_PACKETSIZE"},
                               {"Misc trace", "return, retstat: 1 ([CS_SUCCEED])"},
                               {"Misc trace", "Enter"},
                               {"Misc trace", "looking for Property CS_HIDDEN_KEYS"},
                               {"Misc trace", "Found CS_HIDDEN_KEYS"},
                               {"Misc trace", "Found CS_FALSE"},
                               {"Misc trace", "return, retstat: 1 ([CS_SUCCEED])"}}));
}

TEST(CleanVal, EmptiesEntriesAndKeepsTheEndMarker) {
  // Room for three with two settings added, so cleaning meets a string entry, an integer entry and
  // one that is already free.
  List list(3);
  xacmn_get_val(xc_context_prop_defs, "Context Property", "CS_IFILE=/a", list.data());
  xacmn_get_val(xc_context_prop_defs, "Context Property", "CS_TIMEOUT=3", list.data());
  // Releasing strings: the sanitizer build reports the copy if it is not freed.
  xacmn_clean_val(list.data(), false);
  // Covers the unused third entry too: cleaning a free entry must leave it free.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const XC_VALUE &e = list.v[i];
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.int_value, 0);
    EXPECT_EQ(e.str_value, nullptr);
    EXPECT_EQ(e.length, 0);
    EXPECT_EQ(e.kind, XC_KIND_FREE);
    EXPECT_STREQ(e.name, "");
  }
  // The marker at index 3 must survive, because it is all that tells later calls where the list
  // ends.
  EXPECT_EQ(list.v[3].kind, XC_KIND_END);

  // Keeping strings never frees: a string the list does not own survives (freeing it would
  // be caught by the sanitizer build).
  char mine[] = "not the list's";
  // Overwrites the first entry, which the cleaning above has emptied, with a string in a local
  // array. Its kind is neither free nor the end marker, so the entry counts as used.
  list.v[0] = XC_VALUE{1, 2, mine, 3, kCtx, "X"};
  // With true the pointer is dropped and not freed. The list's destructor, which does free
  // strings, then finds null here and leaves the local array alone.
  xacmn_clean_val(list.data(), true);
  EXPECT_EQ(list.v[0].str_value, nullptr);
  EXPECT_STREQ(mine, "not the list's");
  // A null list must be accepted, just as xacmn_get_val accepts one.
  xacmn_clean_val(nullptr, false);
}

// ---- the definition tables, row by row --------------------------------------------------

struct Row {
  // One expected row of a definition table. Kind and length are not part of it, because
  // expect_table takes them once for the whole table.
  const char *name;
  int32_t code;
  // Only the start of the list is compared here; ValueNameLists checks the longer lists in full.
  const char *first_value;  // the first value name of the row's list
};

// Compares a definition table with the expected rows by position, so a row that is added, dropped
// or moved is reported.
void expect_table(const XC_VALUE_DEF *table, const std::vector<Row> &rows, uint32_t kind,
                  int32_t length) {
  size_t i = 0;
  // The tables carry no row count; a row with a null name ends them.
  for (; table[i].name != nullptr; ++i) {
    SCOPED_TRACE(table[i].name);
    // Stops before rows[i] is read out of range when the table has more rows than expected. The
    // assertion leaves only this helper, so the calling test goes on with its next table.
    ASSERT_LT(i, rows.size());
    EXPECT_STREQ(table[i].name, rows[i].name);
    EXPECT_EQ(table[i].code, rows[i].code);
    EXPECT_EQ(table[i].kind, kind);
    // CS_IFILE, the string setting, is the one row whose length differs from the rest of its
    // table, hence the exception by name.
    EXPECT_EQ(table[i].length, std::strcmp(rows[i].name, "CS_IFILE") == 0 ? -9 : length);
    EXPECT_STREQ(table[i].values[0].name, rows[i].first_value);
  }
  // Catches a table that ends too early: seven rows against eight expected would pass each
  // comparison in the loop and fail here.
  EXPECT_EQ(i, rows.size());
}

// First value name of the on/off settings; their full list also has CS_FALSE, 1 and 0.
const char *const B = "CS_TRUE";
// A marker in a value list, not a text to be typed: rows that have it take a number, as
// CS_MAX_CONNECT takes 50.
const char *const I = "$allow_an_integer$";

TEST(ValueTables, MatchTheirDefinitions) {
  // Both rows have the code 7345, so the name and code alone do not show what is set; the
  // difference lies in the value numbers checked next.
  expect_table(xc_dt_info_defs, {{"CS_DATES_SHORT", 7345, ""}, {"CS_DATES_LONG", 7345, ""}},
               0x102248, 4);
  // expect_table compares value names but not their numbers, and here the number is the whole
  // setting: 0 for the short form, 9 for the long one.
  EXPECT_EQ(xc_dt_info_defs[0].values[0].value, 0);
  EXPECT_EQ(xc_dt_info_defs[1].values[0].value, 9);
  expect_table(xc_context_prop_defs,
               {{"CS_HIDDEN_KEYS", 9113, B},
                {"CS_LOGIN_TIMEOUT", 9116, I},
                {"CS_MAX_CONNECT", 9118, I},
                {"CS_NOINTERRUPT", 9111, B},
                {"CS_TEXTLIMIT", 9112, I},
                {"CS_TIMEOUT", 9117, I},
                {"CS_EXTRA_INF", 9121, B},
                {"CS_IFILE", 9115, "$use_the_string$"}},
               0x2241, -99999);
  // CS_HIDDEN_KEYS, CS_TEXTLIMIT and CS_EXTRA_INF have the same codes here as among the context
  // properties; the kind word is what tells such entries apart.
  expect_table(xc_conn_prop_defs,
               {{"CS_ASYNC_NOTIFS", 9145, B},
                {"CS_DIAG_TIMEOUT", 9132, B},
                {"CS_DISABLE_POLL", 9133, B},
                {"CS_HIDDEN_KEYS", 9113, B},
                {"CS_PACKETSIZE", 9107, I},
                {"CS_SEC_APPDEFINED", 9149, B},
                {"CS_SEC_CHALLENGE", 9136, B},
                {"CS_SEC_ENCRYPTION", 9135, B},
                {"CS_SEC_NEGOTIATE", 9137, B},
                {"CS_TDS_VERSION", 9105, "CS_TDS_40"},
                {"CS_TEXTLIMIT", 9112, I},
                {"CS_EXTRA_INF", 9121, B}},
               0x2281, -99999);
  // The rows are in the table's own order, which does not follow the codes: it starts with 28 and
  // 27. Sorting either side alone would break the comparison.
  expect_table(xc_capability_defs, {{"CS_CON_NOINBAND", 28, B},       {"CS_CON_NOOOB", 27, B},
                                    {"CS_DATA_NOBIN", 10, B},         {"CS_DATA_NOVBIN", 11, B},
                                    {"CS_DATA_NOLBIN", 23, B},        {"CS_DATA_NOBIT", 7, B},
                                    {"CS_DATA_NOBOUNDARY", 32, B},    {"CS_DATA_NOCHAR", 14, B},
                                    {"CS_DATA_NOVCHAR", 15, B},       {"CS_DATA_NOLCHAR", 22, B},
                                    {"CS_DATA_NODATE4", 15, B},       {"CS_DATA_NODATE8", 14, B},
                                    {"CS_DATA_NODATETIMEN", 25, B},   {"CS_DATA_NODEC", 21, B},
                                    {"CS_DATA_NOFLT4", 16, B},        {"CS_DATA_NOFLT8", 17, B},
                                    {"CS_DATA_NOIMAGE", 20, B},       {"CS_DATA_NOINT1", 4, B},
                                    {"CS_DATA_NOINT2", 5, B},         {"CS_DATA_NOINT4", 6, B},
                                    {"CS_DATA_NOINT8", 35, B},        {"CS_DATA_NOINTN", 24, B},
                                    {"CS_DATA_NOMNY4", 13, B},        {"CS_DATA_NOMNY8", 12, B},
                                    {"CS_DATA_NOMONEYN", 26, B},      {"CS_DATA_NONUM", 18, B},
                                    {"CS_DATA_NOSENSITIVITY", 31, B}, {"CS_DATA_NOTEXT", 19, B},
                                    {"CS_PROTO_NOBULK", 30, B},       {"CS_PROTO_NOTEXT", 29, B},
                                    {"CS_RES_NOEED", 2, B},           {"CS_RES_NOMSG", 1, B},
                                    {"CS_RES_NOPARAM", 3, B},         {"CS_RES_NOTDSDEBUG", 33, B},
                                    {"CS_RES_NOSTRIPBLANKS", 34, B}},
               0x2284, -99999);
  // Three rows start with a value name of their own: CS_OPT_DATEFIRST, CS_OPT_DATEFORMAT and
  // CS_OPT_ISOLATION. CS_OPT_ROWCOUNT and CS_OPT_TEXTSIZE take integers, and the rest are on/off
  // settings.
  expect_table(xc_option_defs,
               {{"CS_OPT_ANSINULL", 5034, B},
                {"CS_OPT_ANSIPERM", 5036, B},
                {"CS_OPT_ARITHABORT", 5017, B},
                {"CS_OPT_ARITHIGNORE", 5015, B},
                {"CS_OPT_DATEFIRST", 5001, "CS_OPT_SUNDAY"},
                {"CS_OPT_DATEFORMAT", 5007, "CS_OPT_FMTMDY"},
                {"CS_OPT_FIPSFLAG", 5027, B},
                {"CS_OPT_FORCEPLAN", 5023, B},
                {"CS_OPT_FORMATONLY", 5024, B},
                {"CS_OPT_GETDATA", 5020, B},
                {"CS_OPT_ISOLATION", 5008, "CS_OPT_LEVEL1"},
                {"CS_OPT_NOCOUNT", 5021, B},
                {"CS_OPT_NOEXEC", 5014, B},
                {"CS_OPT_PARSEONLY", 5018, B},
                {"CS_OPT_QUOTED_IDENT", 5035, B},
                {"CS_OPT_RESTREES", 5028, B},
                {"CS_OPT_ROWCOUNT", 5005, I},
                {"CS_OPT_SHOWPLAN", 5013, B},
                {"CS_OPT_STATS_IO", 5004, B},
                {"CS_OPT_STATS_TIME", 5003, B},
                {"CS_OPT_STR_RTRUNC", 5037, B},
                {"CS_OPT_TEXTSIZE", 5002, I},
                {"CS_OPT_TRUNCIGNORE", 5016, B}},
               0x2482, -99999);
}

// The value name lists, in full, through a row that uses each.
TEST(ValueTables, ValueNameLists) {
  using Names = std::vector<std::pair<std::string, int32_t>>;
  // Collects the names and numbers of a row's value list in their order. A row name the table does
  // not have gives an empty result, so the comparison fails instead of passing unnoticed.
  auto list_of = [](const XC_VALUE_DEF *table, const char *row) {
    Names out;
    for (; table->name != nullptr; ++table) {
      // Compares case exactly, unlike the lookup under test, so the row must be given in the
      // table's spelling.
      if (std::strcmp(table->name, row) != 0) continue;
      // Like the tables, a value list ends with a null name.
      for (const XC_VALUE_NAME *v = table->values; v->name != nullptr; ++v)
        out.emplace_back(v->name, v->value);
    }
    return out;
  };
  EXPECT_EQ(list_of(xc_conn_prop_defs, "CS_HIDDEN_KEYS"),
            (Names{{"CS_TRUE", 1}, {"CS_FALSE", 0}, {"1", 1}, {"0", 0}}));
  // Each version has three spellings, so CS_TDS_50, 5.0 and 50 all mean 7364. The integer marker
  // at the end admits other numbers such as 7365; the 0 beside it is not the result, since the
  // entry gets the number from the text.
  EXPECT_EQ(list_of(xc_conn_prop_defs, "CS_TDS_VERSION"), (Names{{"CS_TDS_40", 7360},
                                                                 {"CS_TDS_42", 7361},
                                                                 {"CS_TDS_46", 7362},
                                                                 {"CS_TDS_50", 7364},
                                                                 {"4.0", 7360},
                                                                 {"4.2", 7361},
                                                                 {"4.6", 7362},
                                                                 {"5.0", 7364},
                                                                 {"40", 7360},
                                                                 {"42", 7361},
                                                                 {"46", 7362},
                                                                 {"50", 7364},
                                                                 {"$allow_an_integer$", 0}}));
  // Sunday is 7 and Monday 1. Each day is known with and without the prefix, but the list has no
  // digits and no integer marker.
  EXPECT_EQ(list_of(xc_option_defs, "CS_OPT_DATEFIRST"), (Names{{"CS_OPT_SUNDAY", 7},
                                                                {"CS_OPT_MONDAY", 1},
                                                                {"CS_OPT_TUESDAY", 2},
                                                                {"CS_OPT_WEDNESDAY", 3},
                                                                {"CS_OPT_THURSDAY", 4},
                                                                {"CS_OPT_FRIDAY", 5},
                                                                {"CS_OPT_SATURDAY", 6},
                                                                {"SUNDAY", 7},
                                                                {"MONDAY", 1},
                                                                {"TUESDAY", 2},
                                                                {"WEDNESDAY", 3},
                                                                {"THURSDAY", 4},
                                                                {"FRIDAY", 5},
                                                                {"SATURDAY", 6}}));
  // Six date orders in three spellings each: CS_OPT_FMTDMY, FMTDMY and DMY all give 2. A new order
  // needs all three to stay consistent.
  EXPECT_EQ(list_of(xc_option_defs, "CS_OPT_DATEFORMAT"), (Names{{"CS_OPT_FMTMDY", 1},
                                                                 {"CS_OPT_FMTDMY", 2},
                                                                 {"CS_OPT_FMTYMD", 3},
                                                                 {"CS_OPT_FMTYDM", 4},
                                                                 {"CS_OPT_FMTMYD", 5},
                                                                 {"CS_OPT_FMTDYM", 6},
                                                                 {"FMTMDY", 1},
                                                                 {"FMTDMY", 2},
                                                                 {"FMTYMD", 3},
                                                                 {"FMTYDM", 4},
                                                                 {"FMTMYD", 5},
                                                                 {"FMTDYM", 6},
                                                                 {"MDY", 1},
                                                                 {"DMY", 2},
                                                                 {"YMD", 3},
                                                                 {"YDM", 4},
                                                                 {"MYD", 5},
                                                                 {"DYM", 6}}));
  // There is no level 2 and no integer marker, which is why CS_OPT_ISOLATION=2 is refused in the
  // cases of TextsToEntries.
  EXPECT_EQ(list_of(xc_option_defs, "CS_OPT_ISOLATION"),
            (Names{{"CS_OPT_LEVEL1", 1}, {"CS_OPT_LEVEL3", 3}, {"1", 1}, {"3", 3}}));
}

}  // namespace
