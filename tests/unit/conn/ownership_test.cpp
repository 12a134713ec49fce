// The closed-under rule: what a verb answers after it held a record whose rmid was closed.
#include "conn/ownership.h"

#include <gtest/gtest.h>

#include "zorxa/xa.h"

namespace {

TEST(ClosedUnder, AReplyThatArrivedWins) {
  struct Case {
    int rc;
    bool state_left;
    bool closed_under;
    int answer;
  };
  const Case cases[] = {
      // Nothing closed: the verb's own result, whatever it is.
      {XA_OK, false, false, XA_OK},
      {XA_OK, true, false, XA_OK},
      {XAER_RMERR, false, false, XAER_RMERR},
      // Closed under a verb the server answered: its answer.
      {XA_OK, false, true, XA_OK},
      {XA_RDONLY, false, true, XA_RDONLY},
      {XA_HEURHAZ, false, true, XA_HEURHAZ},
      {XA_RBROLLBACK, false, true, XA_RBROLLBACK},
      {XAER_NOTA, false, true, XAER_NOTA},
      {XAER_PROTO, false, true, XAER_PROTO},
      {XA_RETRY, false, true, XA_RETRY},
      // No answer came.
      {XAER_RMFAIL, false, true, XAER_RMFAIL},
      {XAER_RMERR, false, true, XAER_RMFAIL},
      // Answered, but the record would keep a branch or a scan that the close takes away.
      {XA_OK, true, true, XAER_RMFAIL},
      {3, true, true, XAER_RMFAIL},  // a recovery batch that leaves its scan open
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "rc " << c.rc << " state_left " << c.state_left
                                    << " closed_under " << c.closed_under);
    EXPECT_EQ(xc_closed_under_code(c.rc, xc_reply_of(c.rc, c.state_left), c.closed_under),
              c.answer);
  }
}

}  // namespace
