/*
 * win32/conform.cpp: `xatm conform` in the Windows build, which has none: the walker starts a
 * qvsd and a new TM process for every row with POSIX calls. Run it on Linux against the same
 * source; the other commands work the same on both.
 */
#include <cstdio>

#include "tools/xatm/commands.h"

namespace xatm {

int run_conform(const Options &) {
  std::fprintf(stderr, "xatm: conform is not part of the Windows build; run it on Linux\n");
  return kExitUsage;
}

}  // namespace xatm
