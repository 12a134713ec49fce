// Trace-flag names and the bits they add to the mask.
#include <gtest/gtest.h>

#include <string>

#include "log/xalog.h"

namespace {

// Checks how xalog_add_traceflag turns one token into bits of the process-wide xalog_trace_mask,
// and where it stops reading. The mask outlives a test, so the fixture resets it on both sides and
// the table test resets it again before each row. The returned pointer is what lets a caller walk
// a longer list.
class TraceFlagTest : public ::testing::Test {
 protected:
  void SetUp() override { xalog_test_reset(); }
  void TearDown() override { xalog_test_reset(); }
};

TEST_F(TraceFlagTest, WholeCaseSensitiveTokensSetTheirBits) {
  struct Case {
    const char *text;
    uint32_t bits;
    size_t consumed;  // position of the character that ended the token
  };
  const Case cases[] = {
      {"xa", 0x1, 2},
      {"xl", 0x2, 2},
      {"xc", 0x4, 2},
      {"cmn", 0x400, 3},
      {"event", 0x20, 5},
      {"misc", 0x10, 4},
      {"os", 0x8, 2},
      {"xs", 0x8, 2},
      {"ct", 0x800, 2},
      {"v", 0x40, 1},
      {"all", 0xFFFFFFFFu, 3},
      {"xa rest", 0x1, 2},
      {"event\tv", 0x20, 5},
      {"misc\n", 0x10, 4},
      // Only the whole token, in its exact case, names a flag.
      {"XA", 0, 2},
      {"xa2", 0, 3},
      {"xa,xl", 0, 5},
      {"x", 0, 1},
      {"alll", 0, 4},
      {"", 0, 0},
      {" xa", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    xalog_test_reset();
    const char *end = xalog_add_traceflag(c.text);
    EXPECT_EQ(xalog_trace_mask.load(), c.bits);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
}

TEST_F(TraceFlagTest, BitsAccumulateAndAreNeverCleared) {
  xalog_add_traceflag("xa");
  xalog_add_traceflag("unknown");
  xalog_add_traceflag("event");
  xalog_add_traceflag("v");
  EXPECT_EQ(xalog_trace_mask.load(), 0x1u | 0x20u | 0x40u);
  // xalog_on wants every bit it is asked for: the mask is 0x61, so 0x60 passes, while 0x30 finds
  // just 0x20 and fails.
  EXPECT_TRUE(xalog_on(XAT_EVENT | XAT_V));
  EXPECT_FALSE(xalog_on(XAT_EVENT | XAT_MISC));
}

TEST_F(TraceFlagTest, ParsingAListTokenByToken) {
  const char *p = "xl  os\tmisc";
  while (*p != '\0') {
    // The pointer comes back resting on the blank that ended the token. A call that starts on a
    // blank consumes nothing, so the loop has to step over blanks itself or it would not advance.
    p = xalog_add_traceflag(p);
    while (*p == ' ' || *p == '\t') ++p;
  }
  EXPECT_EQ(xalog_trace_mask.load(), 0x2u | 0x8u | 0x10u);
}

TEST_F(TraceFlagTest, NullTextChangesNothing) {
  EXPECT_EQ(xalog_add_traceflag(nullptr), nullptr);
  EXPECT_EQ(xalog_trace_mask.load(), 0u);
}

}  // namespace
