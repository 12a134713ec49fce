/*
 * Matches one whitespace-delimited token exactly and ORs its bits into the trace mask.
 */
#include "log/traceflags.h"

#include <cctype>
#include <cstring>

const char *xalog_add_traceflag(const char *text) {
  if (text == nullptr) return nullptr;
  const char *end = text;
  while (*end != '\0' && !isspace(static_cast<unsigned char>(*end))) ++end;
  const size_t len = static_cast<size_t>(end - text);
  for (const XALOG_TRACEFLAG &f : xalog_traceflags) {
    if (strlen(f.name) == len && memcmp(f.name, text, len) == 0) {
      xalog_trace_mask.fetch_or(f.bits, std::memory_order_relaxed);
      break;
    }
  }
  // Still at the delimiter: a caller looping over tokens must skip it.
  return end;
}
