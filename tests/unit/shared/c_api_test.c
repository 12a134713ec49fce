/* The public header compiled as C and the exports called through the shared object. */
#include <stdio.h>
#include <string.h>

#include "zorxa/zorxa.h"

/* Calls three exported functions from plain C, without a test framework, on one fixed XID.
   expect_str compares each result with its exact text and counts mismatches here; main turns the
   count into a summary line and the exit code. */
static int failures = 0;

static void expect_str(const char *what, const char *got, const char *want) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    ++failures;
  }
}

int main(void) {
  XID xid;
  char name[256];
  memset(&xid, 0, sizeof xid);
  xid.formatID = 0x41;
  xid.gtrid_length = 3;
  xid.bqual_length = 2;
  /* The two parts lie back to back: 3 bytes "abc", then 2 bytes "12", dumped below as 616263 and
     3132. */
  memcpy(xid.data, "abc12", 5);
  expect_str("encode", xa__dtm_encode_xid(&xid, "sales", name), "41_om9z_cj8_:sales");
  expect_str("xareturn", xacmn_log_xareturn(XAER_NOTA), " retstat: -4 ([XAER_NOTA])");
  expect_str("dump", xacmn_log_dump_xid(&xid), "\t65.3.2\n\t616263\n\t3132\n");
  printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}
