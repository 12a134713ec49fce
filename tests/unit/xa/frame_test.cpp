// The frame of the XA verbs and the switch tables' entries, without a server: argument texts,
// allowed flags, return logging, the bounded XID copy and calls before any open.
#include "xa/frame.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/codenames.h"
#include "support/embedded_server.h"
#include "support/log_capture.h"
#include "tm/adapter.h"
#include "xa/switch.h"
#include "xa/verbs.h"
#include "zorxa/zorxa.h"

namespace {

using zortest::EmbeddedServer;
using zortest::LogCapture;
using zortest::LogLine;
using zortest::MessageBoxCapture;
using zortest::ScopedTrace;

// Zeroing the whole struct first leaves the 125 data bytes after "abc" defined. With lengths 2 and
// 1 the global part is "ab" and the branch part is "c", since the two parts lie back to back in
// data.
XID sample_xid() {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = 7;
  x.gtrid_length = 2;
  x.bqual_length = 1;
  std::memcpy(x.data, "abc", 3);
  return x;
}

TEST(ArgumentText, EachKindOfVerb) {
  const XID x = sample_xid();
  const std::string dump = xacmn_log_dump_xid(&x);
  // The six letters of the password come out as eight asterisks, so the log shows neither the text
  // nor its length. The words before and after it stay as they were given.
  EXPECT_EQ(xa_verb_args_text(XaVerbArgs::of_info("-Nlrm -Psecret -Uu", 3, TMNOFLAGS)),
            "rmid: 3, flags:[], info: -Nlrm -P******** -Uu");
  // A null info pointer is legal input for the formatter and prints as a marker, so a caller's
  // null can be told apart from an empty string in the log.
  EXPECT_EQ(xa_verb_args_text(XaVerbArgs::of_info(nullptr, 3, TMASYNC)),
            std::string("rmid: 3, flags:") + xacmn_log_tmflags(TMASYNC) + ", info: <nil>");
  EXPECT_EQ(xa_verb_args_text(XaVerbArgs::of_xid(&x, 1, TMSUCCESS)),
            std::string("rmid: 1, flags:") + xacmn_log_tmflags(TMSUCCESS) + " XID:" + dump);
  // The count is the first argument of of_count and the rmid the second, yet the text prints the
  // rmid first. The distinct values 10 and 2 would expose a swap.
  EXPECT_EQ(xa_verb_args_text(XaVerbArgs::of_count(10, 2, TMSTARTRSCAN)),
            std::string("rmid: 2, flags:") + xacmn_log_tmflags(TMSTARTRSCAN) + ", count: 10");
}

// ---- allowed flags ------------------------------------------------------------------------

using Verb = int (*)(long flags);

// The wrappers give each verb the one signature that the table of cases needs. They fix the rmid
// at 9, which the flags test leaves unopened, and build a new XID per call, so no case depends on
// what an earlier call did to its arguments.
int start_(long f) {
  XID x = sample_xid();
  return xa_start(&x, 9, f);
}
int end_(long f) {
  XID x = sample_xid();
  return xa_end(&x, 9, f);
}
int prepare_(long f) {
  XID x = sample_xid();
  return xa_prepare(&x, 9, f);
}
int commit_(long f) {
  XID x = sample_xid();
  return xa_commit(&x, 9, f);
}
int rollback_(long f) {
  XID x = sample_xid();
  return xa_rollback(&x, 9, f);
}
int forget_(long f) {
  XID x = sample_xid();
  return xa_forget(&x, 9, f);
}
int recover_(long f) {
  XID xs[4];
  return xa_recover(xs, 4, 9, f);
}
int close_(long f) {
  return xa_close("", 9, f);
}

// The name must be exactly the function name under which the verb logs, because the test searches
// the log by it. With a misspelt name a refused case would still find no Error line, and that half
// of its check would prove nothing.
struct FlagsCase {
  const char *verb_name;
  Verb verb;
  long flags;
  bool allowed;
};

// Outside the 32-bit word, where long has more bits (LP64); 0 where it has not (LLP64).
constexpr long kHigh = static_cast<long>(1ull << 40);
// TMASYNC is bit 31: a negative long where long has 32 bits.
constexpr long kAsync = static_cast<long>(TMASYNC);

// A refused value ends the verb at once with XAER_INVAL and no Error line; an allowed one
// goes on to the lookup, which finds rmid 9 not open and reports it with an Error line.
TEST(AllowedFlags, ExactValuesOfEachVerb) {
  EmbeddedServer srv;
  ASSERT_TRUE(srv.ok()) << srv.error();
  // The rows test whole values, not single bits: TMMIGRATE passes for xa_end only together with
  // TMSUSPEND, and TMJOIN and TMRESUME pass for xa_start alone but not combined. The kHigh row
  // shows that bits above the 32-bit word do not cause a refusal; where long has 32 bits it is the
  // same as plain TMSUCCESS.
  const std::vector<FlagsCase> cases = {
      {"xa_start", start_, TMNOFLAGS, true},
      {"xa_start", start_, TMJOIN, true},
      {"xa_start", start_, TMRESUME, true},
      {"xa_start", start_, TMNOWAIT, true},
      {"xa_start", start_, TMNOWAIT | TMJOIN, true},
      {"xa_start", start_, TMNOWAIT | TMRESUME, true},
      {"xa_start", start_, kAsync, false},
      {"xa_start", start_, TMJOIN | TMRESUME, false},
      {"xa_start", start_, TMSUCCESS, false},
      {"xa_end", end_, TMSUCCESS, true},
      {"xa_end", end_, TMFAIL, true},
      {"xa_end", end_, TMSUSPEND, true},
      {"xa_end", end_, TMSUSPEND | TMMIGRATE, true},
      {"xa_end", end_, kHigh | TMSUCCESS, true},
      {"xa_end", end_, TMNOFLAGS, false},
      {"xa_end", end_, TMMIGRATE, false},
      {"xa_end", end_, TMSUCCESS | TMFAIL, false},
      {"xa_prepare", prepare_, TMNOFLAGS, true},
      {"xa_prepare", prepare_, TMONEPHASE, false},
      {"xa_commit", commit_, TMNOFLAGS, true},
      {"xa_commit", commit_, TMONEPHASE, true},
      {"xa_commit", commit_, TMNOWAIT, true},
      {"xa_commit", commit_, TMONEPHASE | TMNOWAIT, true},
      {"xa_commit", commit_, TMONEPHASE | kAsync, false},
      {"xa_rollback", rollback_, TMNOFLAGS, true},
      {"xa_rollback", rollback_, TMFAIL, false},
      {"xa_forget", forget_, TMNOFLAGS, true},
      {"xa_forget", forget_, kAsync, false},
      {"xa_recover", recover_, TMSTARTRSCAN, true},
      {"xa_recover", recover_, TMSTARTRSCAN | TMENDRSCAN, true},
      {"xa_recover", recover_, TMENDRSCAN, true},
      {"xa_recover", recover_, TMNOFLAGS, true},
      {"xa_recover", recover_, TMMULTIPLE, false},
      {"xa_recover", recover_, TMSTARTRSCAN | kAsync, false},
      {"xa_close", close_, TMNOFLAGS, true},
      {"xa_close", close_, kAsync, false},
  };
  for (const FlagsCase &c : cases) {
    SCOPED_TRACE(std::string(c.verb_name) + " " + xacmn_log_tmflags(c.flags));
    // Drops what the server start or the previous case logged. Otherwise an Error line from an
    // allowed case would be counted against the refused case after it.
    srv.log().take();
    const int rc = c.verb(c.flags);
    bool error_line = false;
    for (const LogLine &l : srv.log().take()) {
      if (l.function == c.verb_name && l.category == "Error") error_line = true;
    }
    // The return code is left unchecked here, because the Error line is already the sign that the
    // verb got beyond its flags check.
    if (c.allowed) {
      EXPECT_TRUE(error_line) << "the verb went past its flags check";
    } else {
      EXPECT_EQ(rc, XAER_INVAL);
      EXPECT_FALSE(error_line);
    }
  }
}

TEST(AllowedFlags, RefusalIsTracedWhenTheVerbTraced) {
  EmbeddedServer srv;
  ASSERT_TRUE(srv.ok()) << srv.error();
  ScopedTrace trace(XAT_XA);
  XID x = sample_xid();
  EXPECT_EQ(xa_start(&x, 4, TMASYNC), XAER_INVAL);
  std::vector<std::string> texts;
  for (const LogLine &l : srv.log().lines()) {
    // Requiring the trace category on each line also proves that the refusal writes no Error line
    // while tracing is on.
    EXPECT_EQ(l.category, "XA trace") << l;
    texts.push_back(l.text);
  }
  // Comparing the whole vector fixes both the number and the order of the lines: entry, arguments,
  // result. The arguments are traced even though the flags are refused.
  EXPECT_EQ(texts, (std::vector<std::string>{"Enter",
                                             xa_verb_args_text(XaVerbArgs::of_xid(&x, 4, TMASYNC)),
                                             xacmn_log_xareturn(XAER_INVAL)}));
}

// ---- return logging -----------------------------------------------------------------------

TEST(ReturnLogging, NegativeResultsCarryTheMaskedArguments) {
  EmbeddedServer srv;
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Built from the server's real LRM name and password, so that the search of the raw log at the
  // end looks for a password that was really passed in.
  const std::string info = "-N" + srv.lrm() + " -P" + srv.password() + " -Uu";
  EXPECT_EQ(xa_close(info.c_str(), 5, TMNOFLAGS), XAER_RMERR);
  std::vector<LogLine> lines;
  // Other functions may log during the call, so only the verb's own lines are kept for the count.
  for (const LogLine &l : srv.log().lines())
    if (l.function == "xa_close") lines.push_back(l);
  // An ASSERT, since the checks below index lines[0] and must not run on an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].function, "xa_close");
  EXPECT_EQ(lines[0].category, "Error");
  // The result and the arguments share one log record, split by a newline inside its text, which
  // is why one line is expected and not two.
  EXPECT_EQ(lines[0].text, std::string("Return ") + xacmn_log_xareturn(XAER_RMERR) +
                               "\nrmid: 5, flags:[], info: -N" + srv.lrm() + " -P******** -Uu");
  // Searches everything captured, including the lines of other functions that the filter above
  // left out.
  EXPECT_EQ(srv.log().raw().find(srv.password()), std::string::npos);
}

TEST(ReturnLogging, CompleteIsNeverProvided) {
  LogCapture log;
  // Arbitrary nonzero values, so that a write to either output, even of zero, would show after the
  // call.
  int handle = 17;
  int retval = 23;
  EXPECT_EQ(xa_complt(&handle, &retval, 1, TMNOFLAGS), XAER_PROTO);
  EXPECT_EQ(handle, 17);
  EXPECT_EQ(retval, 23);
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].function, "xa_complt");
  EXPECT_EQ(lines[0].category, "Error");
  // Unlike the other verbs' failures, this record carries a fixed sentence in place of the
  // argument text.
  EXPECT_EQ(lines[0].text, std::string("Return ") + xacmn_log_xareturn(XAER_PROTO) +
                               "\nxa_complete is not provided");
}

// ---- the bounded copy ----------------------------------------------------------------------

struct CopyCase {
  // The lengths are as the source holds them, out of range included. The expected byte count is
  // the sum of the two after each is clamped to 0..64: 100 and 5 give 64 + 5 = 69, 10 and 1000
  // give 10 + 64 = 74, and -1 and -7 give 0.
  long gtrid_length;
  long bqual_length;
  size_t data_bytes;  // copied data bytes
};

// The source is allocated with exactly the bytes the copy may read, so a sanitizer build
// reports any read past them.
TEST(BoundedCopy, ReadsOnlyTheClampedLengths) {
  const std::vector<CopyCase> cases = {
      {3, 2, 5}, {0, 0, 0}, {64, 64, 128}, {100, 5, 69}, {-1, -7, 0}, {10, 1000, 74},
  };
  for (const CopyCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.gtrid_length) + "/" + std::to_string(c.bqual_length));
    // Mostly smaller than sizeof(XID): on LP64 data starts at 24, so the 69-byte case allocates 93
    // bytes of a 152-byte struct. A plain struct assignment from src would therefore read past the
    // block.
    const size_t n = offsetof(XID, data) + c.data_bytes;
    auto *src = static_cast<XID *>(std::malloc(n));
    ASSERT_NE(src, nullptr);
    src->formatID = 0x1234;
    src->gtrid_length = c.gtrid_length;
    src->bqual_length = c.bqual_length;
    for (size_t i = 0; i < c.data_bytes; ++i) src->data[i] = static_cast<char>('A' + i % 26);
    XID copy;
    // The nonzero fill makes any byte the copy leaves untouched visible to the zero check below.
    std::memset(&copy, 0x5a, sizeof copy);
    xa_bounded_xid_copy(src, &copy);
    EXPECT_EQ(copy.formatID, 0x1234);
    // The lengths arrive unclamped: 100 stays 100 and -1 stays -1. Only the data is bounded, so
    // code that reads the copy must not take these fields as byte counts without clamping them
    // itself.
    EXPECT_EQ(copy.gtrid_length, c.gtrid_length);
    EXPECT_EQ(copy.bqual_length, c.bqual_length);
    EXPECT_EQ(std::memcmp(copy.data, src->data, c.data_bytes), 0);
    // The rest of data must be zeroed, not merely left alone. For the 64/64 case the loop has
    // nothing to check.
    for (size_t i = c.data_bytes; i < XIDDATASIZE; ++i) ASSERT_EQ(copy.data[i], 0) << i;
    std::free(src);
  }
}

// The retry needs both the XAER_DUPID result and flags without TMJOIN or TMRESUME. TMNOWAIT and
// TMASYNC do not prevent it, so the test must look at those two bits and not compare the flags
// with TMNOFLAGS.
TEST(MtsStartRetry, OnlyAPlainDuplicateStartBecomesAJoin) {
  EXPECT_TRUE(xa_mts_retries_as_join(XAER_DUPID, TMNOFLAGS));
  EXPECT_TRUE(xa_mts_retries_as_join(XAER_DUPID, TMNOWAIT));
  EXPECT_TRUE(xa_mts_retries_as_join(XAER_DUPID, TMASYNC | TMNOWAIT));
  EXPECT_FALSE(xa_mts_retries_as_join(XAER_DUPID, TMJOIN));
  EXPECT_FALSE(xa_mts_retries_as_join(XAER_DUPID, TMRESUME));
  EXPECT_FALSE(xa_mts_retries_as_join(XAER_PROTO, TMNOFLAGS));
}

// ---- the switch tables -------------------------------------------------------------------

TEST(SwitchTables, HeaderAndSlots) {
  // The initializer pads the array with zeros, so the memcmp over RMNAMESZ bytes also checks the
  // padding after the 16 characters of the name.
  char name[RMNAMESZ] = "ZORLEX_XA_SERVER";
  xa_switch_t *all[] = {&zorlex_MTS_xa_switch, &zorlex_TXS_xa_switch, &zorlex_TXS2_xa_switch,
                        &zorlex_TUX_xa_switch};
  for (xa_switch_t *sw : all) {
    EXPECT_EQ(std::memcmp(sw->name, name, RMNAMESZ), 0);
    EXPECT_EQ(sw->flags, TMNOFLAGS);
    EXPECT_EQ(sw->version, 0);
    EXPECT_EQ(sw->xa_close_entry, &zor_xa_close);
    EXPECT_EQ(sw->xa_recover_entry, &zor_xa_recover);
    EXPECT_EQ(sw->xa_complete_entry, &zor_xa_complete);
  }
  // These three tables share their transaction entries; the MTS table has its own set, checked
  // below. A change to a shared entry reaches all three.
  for (xa_switch_t *sw : {&zorlex_TXS_xa_switch, &zorlex_TXS2_xa_switch, &zorlex_TUX_xa_switch}) {
    EXPECT_EQ(sw->xa_start_entry, &zor_xa_start);
    EXPECT_EQ(sw->xa_end_entry, &zor_xa_end);
    EXPECT_EQ(sw->xa_rollback_entry, &zor_xa_rollback);
    EXPECT_EQ(sw->xa_prepare_entry, &zor_xa_prepare);
    EXPECT_EQ(sw->xa_commit_entry, &zor_xa_commit);
    EXPECT_EQ(sw->xa_forget_entry, &zor_xa_forget);
  }
  const xa_switch_t &mts = zorlex_MTS_xa_switch;
  EXPECT_EQ(mts.xa_start_entry, &zor_mts_xa_start);
  EXPECT_EQ(mts.xa_end_entry, &zor_mts_xa_end);
  EXPECT_EQ(mts.xa_rollback_entry, &zor_mts_xa_rollback);
  EXPECT_EQ(mts.xa_prepare_entry, &zor_mts_xa_prepare);
  EXPECT_EQ(mts.xa_commit_entry, &zor_mts_xa_commit);
  EXPECT_EQ(mts.xa_forget_entry, &zor_mts_xa_forget);
  // TXS and TXS2 differ here although their other checked entries are the same: the open entry is
  // specific to the table.
  EXPECT_EQ(zorlex_TXS_xa_switch.xa_open_entry, &zor_txs_open_entry);
  EXPECT_EQ(zorlex_TXS2_xa_switch.xa_open_entry, &zor_txs2_open_entry);
}

// Before the first open there is no adapter to lock with: nothing runs, nothing changes.
TEST(SwitchTables, EntriesBeforeAnyOpenAreRefused) {
  // Declared before the first call so that a box raised by any entry is recorded for the last
  // check.
  MessageBoxCapture boxes;
  XID x = sample_xid();
  XID xs[2];
  int h = 0;
  int rv = 0;
  char info[] = "-Nx";
  for (xa_switch_t *sw : {&zorlex_MTS_xa_switch, &zorlex_TXS_xa_switch, &zorlex_TXS2_xa_switch,
                          &zorlex_TUX_xa_switch}) {
    // The verbs get flag values that they accept, so XAER_PROTO here cannot stem from the flags
    // check, which answers XAER_INVAL.
    EXPECT_EQ(sw->xa_close_entry(info, 1, TMNOFLAGS), XAER_PROTO);
    EXPECT_EQ(sw->xa_start_entry(&x, 1, TMNOFLAGS), XAER_PROTO);
    EXPECT_EQ(sw->xa_end_entry(&x, 1, TMSUCCESS), XAER_PROTO);
    EXPECT_EQ(sw->xa_rollback_entry(&x, 1, TMNOFLAGS), XAER_PROTO);
    EXPECT_EQ(sw->xa_prepare_entry(&x, 1, TMNOFLAGS), XAER_PROTO);
    EXPECT_EQ(sw->xa_commit_entry(&x, 1, TMNOFLAGS), XAER_PROTO);
    EXPECT_EQ(sw->xa_recover_entry(xs, 2, 1, TMSTARTRSCAN), XAER_PROTO);
    EXPECT_EQ(sw->xa_forget_entry(&x, 1, TMNOFLAGS), XAER_PROTO);
    EXPECT_EQ(sw->xa_complete_entry(&h, &rv, 1, TMNOFLAGS), XAER_PROTO);
  }
  // This holds only while no xa_open in the same process has chosen an adapter. The placeholder
  // has a null take_mutex slot, so xa_serial_take returns CS_FAIL, and the mutex must still be
  // uncreated after all the refused calls.
  EXPECT_EQ(xa_active_adapter, &xa_none_adapter);
  EXPECT_EQ(xa_serial_mutex, nullptr);
  EXPECT_TRUE(boxes.boxes().empty());
}

}  // namespace
