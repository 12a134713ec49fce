/*
 * win32/bench.cpp: `xatm bench` in the Windows build, which has none: the bench forks its TM
 * processes around one shared mapping and measures its bound on POSIX sockets and
 * fdatasync. Run it on Linux; the other commands work the same on both.
 */
#include <cstdio>

#include "tools/xatm/commands.h"

namespace xatm {

int run_bench(const Options &) {
  std::fprintf(stderr, "xatm: bench is not part of the Windows build; run it on Linux\n");
  return kExitUsage;
}

}  // namespace xatm
