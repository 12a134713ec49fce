// Settings lists applied to a connection or the context: which entries a mask selects,
// which client call each goes to, and what a failing entry does.
#include "conn/settings.h"

#include <set>
#include <string>
#include <vector>

#include "config/values.h"
#include "log/xalog.h"
#include "unit/conn/conn_util.h"

namespace {

using conntest::Line;

// A list of the given capacity (end marker included) filled with configuration texts.
class List {
 public:
  // Every text goes through xacmn_get_val with the same table and label into one array. With the
  // default capacity of 10 the end marker sits at index 9, which leaves nine slots for texts.
  List(const XC_VALUE_DEF *table, const char *label, std::vector<std::string> texts,
       size_t capacity = 10)
      : v_(capacity) {
    // The marker has to be in place before the first call, because the functions get a bare
    // pointer and no length.
    v_.back().kind = XC_KIND_END;
    xacmn_clean_val(v_.data(), true);
    // A text that is not accepted is reported by name and the rest still run; a fatal assertion
    // cannot be used in a constructor.
    for (const std::string &t : texts)
      EXPECT_EQ(xacmn_get_val(table, label, t.c_str(), v_.data()), 1) << t;
  }
  // The flag is false here, where the slots may hold configured values, and true in the
  // constructor, where they were just created.
  ~List() { xacmn_clean_val(v_.data(), false); }
  XC_VALUE *data() { return v_.data(); }

 private:
  std::vector<XC_VALUE> v_;
};

// Starts from -1, which is neither CS_TRUE nor CS_FALSE, so a read that fails cannot pass for a
// boolean setting. The property code is printed with the failure.
CS_INT con_prop(CS_CONNECTION *c, CS_INT code) {
  CS_INT v = -1;
  EXPECT_EQ(ct_con_props(c, CS_GET, code, &v, CS_UNUSED, nullptr), CS_SUCCEED) << code;
  return v;
}
// Same scheme for server options; the tests call it only once the connection is open.
CS_INT option(CS_CONNECTION *c, CS_INT code) {
  CS_INT v = -1;
  EXPECT_EQ(ct_options(c, CS_GET, code, &v, CS_UNUSED, nullptr), CS_SUCCEED) << code;
  return v;
}

// Gives each test a record whose connection is allocated but not yet connected, so properties that
// must precede ct_connect can still be set. A test that needs a session logs in itself.
class SettingsTest : public conntest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(ct_con_alloc(srv().context(), &rec_.xc_conn), CS_SUCCEED);
    handles_.push_back(rec_.xc_conn);
  }
  XA_CONNECTION rec_{};
};

TEST(BuiltinValues, EachPhaseMaskSelectsItsEntries) {
  struct Case {
    uint32_t mask;
    std::vector<std::string> names;
  };
  // The names are expected in table order, and a name may come twice when two entries carry the
  // same one, as CS_ANSI_BINDS does under 0x1200.
  const Case cases[] = {
      {0xa00, {"CS_RES_NOSTRIPBLANKS"}},
      {0x1200,
       {"CS_NETIO", "CS_EXTRA_INF", "CS_ANSI_BINDS", "CS_ANSI_BINDS",
        "CS_HAFAILOVER for connection"}},
      {0xc00,
       {"CS_OPT_ANSINULL", "CS_OPT_ARITHABORT", "CS_OPT_TRUNCIGNORE", "CS_OPT_ARITHIGNOR",
        "CS_OPT_ISOLATION", "CS_OPT_CHAINXACTS", "CS_OPT_CURCLOSEONXACT"}},
      {0x1400, {"CS_HAFAILOVER for operation"}},
      {0x840, {}},
      {0x1040, {"CS_ANSI_BINDS"}},
      {0x100000, {"CS_NETIO", "CS_OPT_ISOLATION", "CS_OPT_CURCLOSEONXACT"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<std::string> got;
    for (const XC_VALUE *e = XC_BUILTIN_VALUES; e->kind != XC_KIND_END; ++e) {
      // An entry must carry every bit of the mask. 0x840 is 0x800 with 0x40 and selects nothing,
      // although the entries under 0xc00 carry 0x800; a test for a non-zero result would take
      // those too.
      if ((e->kind & c.mask) == c.mask) got.push_back(e->name);
    }
    EXPECT_EQ(got, c.names);
  }
  // The count leaves out the end marker, so it is the index of the marker itself.
  EXPECT_EQ(XC_BUILTIN_VALUES[XC_BUILTIN_COUNT].kind, XC_KIND_END);
}

TEST_F(SettingsTest, BuiltinEntriesReachTheirClientCalls) {
  // Set to the opposite of the expected value first, so that CS_FALSE at the later read shows that
  // the list wrote it.
  CS_INT ctx_binds = CS_TRUE;
  ct_config(srv().context(), CS_SET, CS_CTX_ANSI_BINDS, &ctx_binds, CS_UNUSED, nullptr);

  // These two masks are applied before ct_connect; 0xc00 and 0x1400 have to wait until after it,
  // since server options need an open connection.
  ASSERT_EQ(xc_set_values(&rec_, XC_BUILTIN_VALUES, 0xa00), 1);
  ASSERT_EQ(xc_set_values(&rec_, XC_BUILTIN_VALUES, 0x1200), 1);
  CS_BOOL nostrip = CS_FALSE;
  EXPECT_EQ(ct_capability(rec_.xc_conn, CS_GET, CS_CAP_RESPONSE, CS_RES_NOSTRIPBLANKS, &nostrip),
            CS_SUCCEED);
  EXPECT_EQ(nostrip, CS_TRUE);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_NETIO), CS_SYNC_IO);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_EXTRA_INF), CS_TRUE);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_ANSI_BINDS), CS_TRUE);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_HAFAILOVER), CS_TRUE);
  ct_config(srv().context(), CS_GET, CS_CTX_ANSI_BINDS, &ctx_binds, CS_UNUSED, nullptr);
  EXPECT_EQ(ctx_binds, CS_FALSE);

  // The built-in entries carry no login, so the user and password are set by hand.
  ct_con_props(rec_.xc_conn, CS_SET, CS_USERNAME, const_cast<char *>(srv().dtm_user().c_str()),
               CS_NULLTERM, nullptr);
  ct_con_props(rec_.xc_conn, CS_SET, CS_PASSWORD, const_cast<char *>(srv().password().c_str()),
               CS_NULLTERM, nullptr);
  ASSERT_EQ(ct_connect(rec_.xc_conn, srv().server().c_str(), CS_NULLTERM), CS_SUCCEED);
  ASSERT_EQ(xc_set_values(&rec_, XC_BUILTIN_VALUES, 0xc00), 1);
  ASSERT_EQ(xc_set_values(&rec_, XC_BUILTIN_VALUES, 0x1400), 1);
  EXPECT_EQ(option(rec_.xc_conn, CS_OPT_ISOLATION), CS_OPT_LEVEL3);
  EXPECT_EQ(option(rec_.xc_conn, CS_OPT_ANSINULL), CS_TRUE);
  EXPECT_EQ(option(rec_.xc_conn, CS_OPT_ARITHABORT), CS_FALSE);
  EXPECT_EQ(option(rec_.xc_conn, CS_OPT_CURCLOSEONXACT), CS_TRUE);
  // This property read CS_TRUE before the connect: the 0x1400 entry has replaced what the 0x1200
  // entry set.
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_HAFAILOVER), CS_FALSE);
}

TEST_F(SettingsTest, EachAppliedEntryIsRecordedUnderMisc) {
  List props(xc_conn_prop_defs, "Property", {"CS_EXTRA_INF=CS_FALSE", "CS_PACKETSIZE=2048"});
  const std::string ifile = srv().dir() + "/interfaces";
  List ctx(xc_context_prop_defs, "Context Property", {"CS_IFILE=" + ifile});
  // Empties the log of set-up lines, so that the comparison below sees only the two calls.
  lines();
  {
    zortest::ScopedTrace misc(XAT_MISC);
    EXPECT_EQ(xc_set_values(&rec_, props.data(), 0x2200), 1);
    // Context entries need no connection record, so null is passed.
    EXPECT_EQ(xc_set_values(nullptr, ctx.data(), 0x2040), 1);
  }
  // One line for each applied entry, in list order across both calls. A number is printed in
  // decimal, so CS_FALSE appears as 0, and a text value is printed as it stands.
  EXPECT_EQ(lines_of("xc_set_values"),
            (std::vector<Line>{
                {"xc_set_values", "Message", "ct_con_props(CS_SET, CS_EXTRA_INF) to 0\n"},
                {"xc_set_values", "Message", "ct_con_props(CS_SET, CS_PACKETSIZE) to 2048\n"},
                {"xc_set_values", "Message", "ct_config(CS_SET, CS_IFILE) to " + ifile + "\n"},
            }));
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_PACKETSIZE), 2048);

  // Without the trace nothing is written, and the trace of xc itself is its own bit.
  {
    zortest::ScopedTrace xc(XAT_XC);
    EXPECT_EQ(xc_set_values(&rec_, props.data(), 0x2200), 1);
  }
  // The whole log is compared here and not just the lines of one function, so a line from anywhere
  // else would fail the test too.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {"xc_set_values", "Connection trace", "Enter"},
                         {"xc_set_values", "Connection trace", "return, retstat: 1 ([CS_SUCCEED])"},
                     }));
}

TEST_F(SettingsTest, AFailingEntryStopsTheListOnlyWhenRequired) {
  // Only the refused first entry receives the extra bits. The second is a probe: whether
  // CS_EXTRA_INF was set tells if the walk went past the failure.
  auto list = [](uint32_t extra) {
    const uint32_t kind = XC_KIND_PROPERTY | XC_KIND_CONNECTION | XC_KIND_BEFORE_CONNECT | extra;
    return std::vector<XC_VALUE>{
        {CS_NETIO, CS_ASYNC_IO, nullptr, XC_LEN_UNUSED, kind, "CS_NETIO"},  // refused
        {CS_EXTRA_INF, CS_TRUE, nullptr, XC_LEN_UNUSED,
         XC_KIND_PROPERTY | XC_KIND_CONNECTION | XC_KIND_BEFORE_CONNECT, "CS_EXTRA_INF"},
        {0, 0, nullptr, 0, XC_KIND_END, ""},
    };
  };
  zortest::ScopedTrace event(XAT_EVENT);
  std::vector<XC_VALUE> optional = list(0);
  // The result is 1 despite the failure: an optional entry is reported under the event trace and
  // the walk goes on.
  EXPECT_EQ(xc_set_values(&rec_, optional.data(), 0x280), 1);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_EXTRA_INF), CS_TRUE);
  EXPECT_EQ(lines_of("xc_set_values"),
            (std::vector<Line>{
                {"xc_set_values", "Event trace", "ct_con_props(CS_SET, CS_NETIO) failed!\n"}}));

  // The first half left CS_EXTRA_INF at CS_TRUE. Without clearing it, the check after the required
  // list could not tell a skipped entry from an applied one.
  ct_con_props(rec_.xc_conn, CS_CLEAR, CS_EXTRA_INF, nullptr, CS_UNUSED, nullptr);
  const CS_INT before = con_prop(rec_.xc_conn, CS_EXTRA_INF);
  ASSERT_NE(before, CS_TRUE);
  std::vector<XC_VALUE> required = list(XC_KIND_REQUIRED);
  // With the required bit the same failure gives result 0 and an Error line, and CS_EXTRA_INF
  // keeps its value.
  EXPECT_EQ(xc_set_values(&rec_, required.data(), 0x280), 0);
  EXPECT_EQ(con_prop(rec_.xc_conn, CS_EXTRA_INF), before);
  EXPECT_EQ(
      lines_of("xc_set_values"),
      (std::vector<Line>{{"xc_set_values", "Error", "ct_con_props(CS_SET, CS_NETIO) failed!\n"}}));
}

TEST_F(SettingsTest, KindsWithoutAClientCallAreSkippedSilently) {
  // All three kinds carry the bit used as the mask below, so they are selected first and passed
  // over afterwards. The second is required and the result is still 1: a skipped entry does not
  // count as a failure.
  std::vector<XC_VALUE> odd = {
      // a connection entry while no connection is given
      {CS_EXTRA_INF, CS_TRUE, nullptr, XC_LEN_UNUSED,
       XC_KIND_PROPERTY | XC_KIND_CONNECTION | XC_KIND_CONTEXT, "connection"},
      // neither property, option, capability nor date/time
      {CS_EXTRA_INF, CS_TRUE, nullptr, XC_LEN_UNUSED, XC_KIND_CONTEXT | XC_KIND_REQUIRED, "none"},
      // an option of the context
      {CS_OPT_ANSINULL, CS_TRUE, nullptr, XC_LEN_UNUSED, XC_KIND_OPTION | XC_KIND_CONTEXT, "opt"},
      {0, 0, nullptr, 0, XC_KIND_END, ""},
  };
  // The call counts start from zero here, and every trace bit is on so that a message about a skip
  // would show.
  zorcli_hook_reset();
  zortest::ScopedTrace all(0xFFFFFFFFu);
  EXPECT_EQ(xc_set_values(nullptr, odd.data(), XC_KIND_CONTEXT), 1);
  for (const char *call :
       {"ct_con_props", "ct_config", "ct_options", "ct_capability", "cs_dt_info"}) {
    EXPECT_EQ(zorcli_hook_calls(call), 0) << call;
  }
  EXPECT_EQ(lines_of("xc_set_values").size(), 2u);  // only Enter and the result
}

TEST_F(SettingsTest, DateTimeAndContextEntriesGoToTheGlobalContext) {
  List dt(xc_dt_info_defs, "cs_dt_info setting", {"CS_DATES_LONG"});
  ASSERT_EQ(xc_set_values(nullptr, dt.data(), 0x2040), 1);
  CS_INT fmt = -1;
  EXPECT_EQ(
      cs_dt_info(srv().context(), CS_GET, nullptr, CS_DT_CONVFMT, CS_UNUSED, &fmt, 4, nullptr),
      CS_SUCCEED);
  EXPECT_EQ(fmt, CS_DATES_LONG);
  // The format belongs to the context and not to rec_, so it is set back by hand.
  fmt = CS_DATES_SHORT;
  cs_dt_info(srv().context(), CS_SET, nullptr, CS_DT_CONVFMT, CS_UNUSED, &fmt, 4, nullptr);
}

}  // namespace
