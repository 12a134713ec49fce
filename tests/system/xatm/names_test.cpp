// The XID text that operators copy from `xatm recover` back into its --commit and --rollback,
// and the open strings xatm shows.
#include "tools/xatm/names.h"

#include <gtest/gtest.h>

#include <cstring>

namespace xatm {
namespace {

XID make(long format, const std::string &gtrid, const std::string &bqual) {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = format;
  x.gtrid_length = static_cast<long>(gtrid.size());
  x.bqual_length = static_cast<long>(bqual.size());
  std::memcpy(x.data, gtrid.data(), gtrid.size());
  std::memcpy(x.data + gtrid.size(), bqual.data(), bqual.size());
  return x;
}

TEST(XatmXidText, RoundTripsWhatRecoverPrints) {
  const XID cases[] = {
      make(0x58544d, "g1", "b1"),
      make(0, std::string(64, 'g'), std::string(64, 'b')),  // both parts at their limit
      make(7, "only-gtrid", ""),
      make(0x7fffffff, std::string("\0\xff", 2), "\x01"),  // bytes that are not text
  };
  for (const XID &x : cases) {
    const std::string text = xid_text(x);
    SCOPED_TRACE(text);
    const std::optional<XID> back = parse_xid(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(xid_equal(*back, x));
  }
  EXPECT_EQ(xid_text(make(0x58544d, "g1", "b1")), "58544d:6731:6231");
  EXPECT_EQ(xid_text(make(7, "g", "")), "7:67:");
}

TEST(XatmXidText, FormatIdIsAnUnsigned32BitWord) {
  // A TM's negative formatID prints as its 32-bit pattern and reads back the same.
  const XID x = make(-2, "g", "b");
  EXPECT_EQ(xid_text(x), "fffffffe:67:62");
  const std::optional<XID> back = parse_xid("fffffffe:67:62");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->formatID, -2);
}

TEST(XatmXidText, LengthsOutsideTheLimitsNeverReadPastTheData) {
  XID x = make(1, "g", "b");
  x.gtrid_length = 100;
  x.bqual_length = -3;
  EXPECT_EQ(xid_text(x).size(), std::string("1:").size() + 2 * 64 + 1);
}

TEST(XatmXidText, MalformedTextsAreRefused) {
  const char *bad[] = {
      "",        "58544d",          "58544d:67", "58544d::62",  // no gtrid
      "x:67:62", "123456789:67:62",                             // format ID not 32-bit hex
      "1:6:62",  "1:67:6",          "1:zz:62",   "1:67:62:63",
  };
  for (const char *t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(parse_xid(t).has_value());
  }
  EXPECT_FALSE(parse_xid("1:" + std::string(130, 'a') + ":").has_value()) << "65 gtrid bytes";
  EXPECT_TRUE(parse_xid("1:" + std::string(128, 'a') + ":").has_value()) << "64 gtrid bytes";
}

TEST(XatmOpenString, EveryPasswordIsMasked) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"-Nsales -Usa -Psecret -O1", "-Nsales -Usa -P******** -O1"},
      {"-Usa-Psecret", "-Usa-P********"},  // inside another flag's value
      {"-psecret\t-Pother", "-p********\t-P********"},
      {"-Nsales -P", "-Nsales -P"},
      {"-Nsales -", "-Nsales -"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_open_string(c.in), c.out);
  }
}

TEST(XatmNames, CodesAndFlags) {
  EXPECT_EQ(xa_code_text(XAER_RMFAIL), "XAER_RMFAIL (-7)");
  EXPECT_EQ(xa_code_text(42), "XA_? (42)");
  EXPECT_EQ(xa_flags_text(TMNOFLAGS), "TMNOFLAGS");
  EXPECT_EQ(xa_flags_text(TMSTARTRSCAN | TMENDRSCAN), "TMSTARTRSCAN|TMENDRSCAN");
  EXPECT_EQ(xa_flags_text(TMONEPHASE | 0x8), "TMONEPHASE|0x8");
}

}  // namespace
}  // namespace xatm
