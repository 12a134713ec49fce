/*
 * Each allocation here and in xal_new asks one shared countdown whether to fail.
 */
#include "config/alloc.h"

#include <cstdlib>
#include <cstring>

namespace {
int fail_countdown = 0;
}  // namespace

bool xal_alloc_fails() {
  if (fail_countdown == 0) return false;
  // Armed with 2, the first call leaves 1; the second reaches 0 and fails.
  return --fail_countdown == 0;
}

char *xal_strdup(const char *s) {
  if (xal_alloc_fails()) return nullptr;
  size_t n = std::strlen(s) + 1;
  char *copy = static_cast<char *>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

void xal_test_fail_alloc(int nth) {
  fail_countdown = nth > 0 ? nth : 0;
}
