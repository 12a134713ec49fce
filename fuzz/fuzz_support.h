// What the fuzz targets share: a quiet log, and a check that aborts with a message.
#ifndef ZORXA_FUZZ_SUPPORT_H
#define ZORXA_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>

#include "zorxa/zorxa.h"

// The log goes to /dev/null: every line is formatted and written, none is kept, and a
// "logfile" entry of a fuzzed configuration finds the log open and creates no file.
inline void fuzz_quiet_log() {
  static const bool opened = xalog_open_file("/dev/null") == 1;
  if (!opened) std::abort();
}

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif
