/*
 * Writes bytes as uppercase hex in dotted groups of four.
 */
#include <cstddef>

#include "log/xalog.h"

void xalog_hex(char *out, const unsigned char *bytes, int count) {
  if (out == nullptr) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes == nullptr || count < 0) count = 0;
  // 64 bytes need 128 digits, 15 dots and the terminator: 144 characters.
  if (count > 64) count = 64;
  char *p = out;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i % 4 == 0) *p++ = '.';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0F];
  }
  *p = '\0';
}
