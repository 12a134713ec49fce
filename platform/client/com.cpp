/*
 * com.cpp: the com_ utilities: environment, byte fill and compare, text compare.
 */
#include <cstring>

#include "platform/os/os.h"
#include "zorcli/zorcli.h"

namespace {

// Null-tolerant helpers whose comparisons return exactly -1, 0 or 1 and order bytes as unsigned
// values, so 0x80 sorts after 'z'; the case-blind one folds only A to Z, whatever the locale.
int fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Orders a null text before every other text, so callers need not test for null.
int null_order(const char *a, const char *b) {
  // Callers come here only once a side is known to be null, because two non-null pointers would
  // also give 1.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  return 1;
}

}  // namespace

extern "C" {

ZORCLI_API const char *com_getenv(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return zos::environment_value(name);
}

ZORCLI_API void *com_memsetfn_nt(void *dst, int value, CS_INT len) {
  if (dst != nullptr && len > 0) std::memset(dst, value, static_cast<size_t>(len));
  return dst;
}

ZORCLI_API int com_memcmpfn_nt(const void *a, const void *b, CS_INT len) {
  // The length is tested before the pointers, so with nothing to compare even a null and a real
  // buffer count as equal.
  if (len <= 0) return 0;
  if (a == nullptr || b == nullptr)
    return null_order(static_cast<const char *>(a), static_cast<const char *>(b));
  const int r = std::memcmp(a, b, static_cast<size_t>(len));
  return (r > 0) - (r < 0);
}

ZORCLI_API int com_unsignstrcmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return null_order(a, b);
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  // Testing x alone for the end is enough: if y ends first, its 0 differs from *x and stops the
  // loop.
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return (*x > *y) - (*x < *y);
}

ZORCLI_API int com_unsignstricmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return null_order(a, b);
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != 0 && fold(*x) == fold(*y)) {
    ++x;
    ++y;
  }
  const int fx = fold(*x);
  const int fy = fold(*y);
  return (fx > fy) - (fx < fy);
}

}  // extern "C"
