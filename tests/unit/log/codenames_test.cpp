// Code names, flag texts, value texts and XID dumps.
#include "log/codenames.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "log/xalog.h"
#include "support/log_capture.h"
#include "zorcli/zorcli.h"

namespace {

// A code without a name still prints its number, followed by [Unknown]: 1 and -1 lie between named
// codes, and 108 is just past the last rollback code. INT_MIN is the longest number the text has
// to hold.
TEST(CodeNames, XaReturnTexts) {
  struct Case {
    int code;
    const char *expected;
  };
  const Case cases[] = {
      {0, " retstat: 0 ([XA_OK])"},
      {-4, " retstat: -4 ([XAER_NOTA])"},
      {-9, " retstat: -9 ([XAER_OUTSIDE])"},
      {-2, " retstat: -2 ([XAER_ASYNC])"},
      {3, " retstat: 3 ([XA_RDONLY])"},
      {5, " retstat: 5 ([XA_HEURMIX])"},
      {9, " retstat: 9 ([XA_NOMIGRATE])"},
      {100, " retstat: 100 ([XA_RBROLLBACK])"},
      {107, " retstat: 107 ([XA_RBTRANSIENT])"},
      {2002, " retstat: 2002 ([XCRET_CONN -- Found unused connection])"},
      {2005, " retstat: 2005 ([XCRET_SUSPDET -- Found suspended and detached connection])"},
      {2102, " retstat: 2102 ([XCRET_NOLRM -- No open resource found])"},
      {1, " retstat: 1 ([Unknown])"},
      {-1, " retstat: -1 ([Unknown])"},
      {108, " retstat: 108 ([Unknown])"},
      {INT_MIN, " retstat: -2147483648 ([Unknown])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(xacmn_log_xareturn(c.code), c.expected);
  }
  EXPECT_STREQ(xacmn_xareturn_name(-7), "[XAER_RMFAIL]");
}

TEST(CodeNames, ClientStatusTexts) {
  struct Case {
    int32_t status;
    const char *expected;
  };
  // -209 has no name although it lies between the named -205 and -216, so a status has to match
  // exactly.
  const Case cases[] = {
      {1, "return, retstat: 1 ([CS_SUCCEED])"},
      {0, "return, retstat: 0 ([CS_FAIL])"},
      {-4, "return, retstat: -4 ([CS_BUSY])"},
      {-7, "return, retstat: -7 ([CS_CONTINUE])"},
      {-202, "return, retstat: -202 ([CS_CANCELED])"},
      {-205, "return, retstat: -205 ([CS_END_RESULTS])"},
      {-216, "return, retstat: -216 ([CS_ENOCNVRT])"},
      {-101, "return, retstat: -101 ([CS_EOVERFLOW])"},
      {-109, "return, retstat: -109 ([CS_ERESOURC])"},
      {-116, "return, retstat: -116 ([CS_ENOXLT])"},
      {-209, "return, retstat: -209 ([Unknown])"},
      {2, "return, retstat: 2 ([Unknown])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(xacmn_log_csreturn(c.status), c.expected);
  }
  EXPECT_STREQ(xacmn_csreturn_name(-204), "[CS_END_DATA]");
}

// In each pair the number ending in 01 has the plain name and the one ending in 00 the _NO_LRGID
// name. Unlike in the return texts, Unknown has no brackets here, and a null table gives it too.
TEST(CodeNames, ClientVersionsFirstRowWins) {
  EXPECT_STREQ(xacmn_csversion_name(1101), "CS_VERSION_110");
  EXPECT_STREQ(xacmn_csversion_name(1100), "CS_VERSION_110_NO_LRGID");
  EXPECT_STREQ(xacmn_csversion_name(12501), "CS_VERSION_125");
  EXPECT_STREQ(xacmn_csversion_name(12500), "CS_VERSION_125_NO_LRGID");
  EXPECT_STREQ(xacmn_csversion_name(15001), "CS_VERSION_150");
  EXPECT_STREQ(xacmn_csversion_name(15000), "CS_VERSION_150_NO_LRGID");
  EXPECT_STREQ(xacmn_csversion_name(0), "Unknown");
  EXPECT_STREQ(xacmn_code_name(nullptr, 0), "Unknown");
}

TEST(CodeNames, TmFlagsInTableOrder) {
  struct Case {
    long flags;
    const char *expected;
  };
  // The order of the operands does not matter: TMJOIN | TMRESUME prints TMRESUME first. The -1 row
  // pins the complete list and its order, so a name added to the table has to be added there too.
  const Case cases[] = {
      {TMNOFLAGS, "[]"},
      {TMSUCCESS | 0x8, "[TMSUCCESS]"},  // unnamed bits are not shown
      {TMJOIN | TMRESUME, "[TMRESUME|TMJOIN]"},
      {TMNOWAIT | TMRESUME, "[TMNOWAIT|TMRESUME]"},
      {TMONEPHASE, "[TMONEPHASE]"},
      {TMSTARTRSCAN | TMENDRSCAN, "[TMSTARTRSCAN|TMENDRSCAN]"},
      // TMASYNC is bit 31, past a 32-bit long's positive range on LLP64 systems.
      {static_cast<long>(TMASYNC | TMREGISTER), "[TMREGISTER|TMASYNC]"},
      // A flags word is 32 bits: bits above them are not flags (where long has any).
      {static_cast<long>(0x100000000LL | TMJOIN), "[TMJOIN]"},
      {-1L,
       "[TMREGISTER|TMNOMIGRATE|TMUSEASYNC|TMASYNC|TMONEPHASE|TMFAIL|TMNOWAIT|TMRESUME|"
       "TMSUCCESS|TMSUSPEND|TMSTARTRSCAN|TMENDRSCAN|TMMULTIPLE|TMJOIN|TMMIGRATE]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_STREQ(xacmn_log_tmflags(c.flags), c.expected);
  }
}

TEST(CodeNames, ValueTexts) {
  // Zero has its own text; other values are lower-case hex without leading zeros, followed by a
  // space. The sixteen digits for UINTPTR_MAX go with a 64-bit uintptr_t.
  EXPECT_STREQ(xacmn_log_value(0), "value: <nil>");
  EXPECT_STREQ(xacmn_log_value(255), "value: ff ");
  EXPECT_STREQ(xacmn_log_value(UINTPTR_MAX), "value: ffffffffffffffff ");
}

// The value, XA-return and client-return texts share one buffer; the others do not.
TEST(CodeNames, StorageSharing) {
  // Each of these texts lasts only until the next call of any of the three on the same thread. Two
  // of them in one log call would both print the text made last.
  const char *value = xacmn_log_value(1);
  const char *xaret = xacmn_log_xareturn(0);
  const char *csret = xacmn_log_csreturn(1);
  EXPECT_EQ(value, xaret);
  EXPECT_EQ(xaret, csret);

  XID xid = {};
  xid.formatID = 1;
  // All three pointers are fetched before the first comparison, so a text overwritten by a later
  // call would fail below. Flags and dump can therefore go into one log call.
  const char *flags = xacmn_log_tmflags(TMJOIN);
  const char *dump = xacmn_log_dump_xid(&xid);
  const char *ret = xacmn_log_xareturn(-4);
  EXPECT_STREQ(flags, "[TMJOIN]");
  EXPECT_STREQ(dump, "\t1.0.0\n\t\n\t\n");
  EXPECT_STREQ(ret, " retstat: -4 ([XAER_NOTA])");
}

TEST(CodeNames, TextsArePrivateToTheirThread) {
  const char *mine = xacmn_log_xareturn(-4);
  std::string theirs;
  // The text is copied inside the thread because the buffer belongs to that thread, and join makes
  // the copy complete before it is read. The other text is longer, so an overwritten buffer would
  // show in mine.
  std::thread([&] { theirs = xacmn_log_xareturn(2101); }).join();
  EXPECT_STREQ(mine, " retstat: -4 ([XAER_NOTA])");
  EXPECT_EQ(theirs, " retstat: 2101 ([XCRET_NOCONN -- No connection found])");
}

// The caller frees the result. Data counts up from first, so with the default of 1 the byte at
// offset n is n + 1 and a dump tells where it was read.
XID *make_xid(long format, long glen, long blen, unsigned char first = 1) {
  // Exactly one XID on the heap, so that any read past it is caught by the sanitizer.
  auto *x = static_cast<XID *>(malloc(sizeof(XID)));
  x->formatID = format;
  x->gtrid_length = glen;
  x->bqual_length = blen;
  for (int i = 0; i < XIDDATASIZE; ++i) x->data[i] = static_cast<char>(first + i);
  return x;
}

TEST(CodeNames, XidDumps) {
  // A bqual behind a full gtrid starts at offset 64, where the byte is 65 or 0x41, and ends at
  // offset 127 with 0x80.
  const std::string b64 =
      "41424344.45464748.494A4B4C.4D4E4F50.51525354.55565758.595A5B5C.5D5E5F60."
      "61626364.65666768.696A6B6C.6D6E6F70.71727374.75767778.797A7B7C.7D7E7F80";
  const std::string g64 =
      "01020304.05060708.090A0B0C.0D0E0F10.11121314.15161718.191A1B1C.1D1E1F20."
      "21222324.25262728.292A2B2C.2D2E2F30.31323334.35363738.393A3B3C.3D3E3F40";
  struct Case {
    long format, glen, blen;
    std::string expected;
  };
  // The first line of a dump repeats the lengths as given, even bad ones; just the hex lines are
  // clamped. For -5 and 2 the gtrid is empty and the bqual is read from offset 0, giving 0102.
  const Case cases[] = {
      {1, 0, 0, "\t1.0.0\n\t\n\t\n"},
      {-1, 1, 1, "\t-1.1.1\n\t01\n\t02\n"},
      {0x41, 3, 2, "\t65.3.2\n\t010203\n\t0405\n"},
      {1, 64, 64, "\t1.64.64\n\t" + g64 + "\n\t" + b64 + "\n"},
      // Out-of-range lengths: each part is clamped to 0..64 and the bqual starts right
      // behind the clamped gtrid, so nothing outside the data is shown.
      {1, 100, 64, "\t1.100.64\n\t" + g64 + "\n\t" + b64 + "\n"},
      {1, -5, 2, "\t1.-5.2\n\t\n\t0102\n"},
      {1, 2, -1, "\t1.2.-1\n\t0102\n\t\n"},
      {1, LONG_MAX, LONG_MAX,
       "\t1." + std::to_string(LONG_MAX) + "." + std::to_string(LONG_MAX) + "\n\t" + g64 + "\n\t" +
           b64 + "\n"},
      {1, LONG_MIN, 3, "\t1." + std::to_string(LONG_MIN) + ".3\n\t\n\t010203\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.glen << "/" << c.blen);
    XID *x = make_xid(c.format, c.glen, c.blen);
    EXPECT_EQ(xacmn_log_dump_xid(x), c.expected);
    free(x);
  }
  EXPECT_STREQ(xacmn_log_dump_xid(nullptr), "\t<nil>\n");
}

TEST(CodeNames, XidDumpExample) {
  XID x = {};
  x.formatID = 1;
  x.gtrid_length = 6;
  x.bqual_length = 2;
  // The count of 8 leaves out the literal's terminator. Grouping starts anew with each part: six
  // bytes give 01020304.0506, and the bqual from offset 6 begins its own group.
  memcpy(x.data, "\x01\x02\x03\x04\x05\x06\x0A\x0B", 8);
  EXPECT_STREQ(xacmn_log_dump_xid(&x), "\t1.6.2\n\t01020304.0506\n\t0A0B\n");
}

// A verb's argument line with an XID spans four physical lines, the last one empty.
TEST(CodeNames, ArgumentLineWithXidInTheLog) {
  zortest::LogCapture log;
  XID x = {};
  x.formatID = 1;
  x.gtrid_length = 1;
  x.bqual_length = 1;
  x.data[0] = 0x11;
  x.data[1] = 0x22;
  XALOG(XALOG_XA, "xa_start", "rmid: %d, flags:%s XID:%s", 3, xacmn_log_tmflags(TMJOIN),
        xacmn_log_dump_xid(&x));
  const std::string raw = log.raw();
  const size_t first_nl = raw.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  // The dump ends with a newline and the log adds its own, which makes the empty last line.
  EXPECT_EQ(raw.substr(first_nl), "\n\t11\n\t22\n\n");
  const auto lines = log.lines();
  // The capture reads the physical lines back as one record, without the newline that the log
  // added.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "rmid: 3, flags:[TMJOIN] XID:\t1.1.1\n\t11\n\t22\n");
}

}  // namespace
