/*
 * main.cpp: xatm, the transaction-manager driver and operator tool.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/xatm/commands.h"

int main(int argc, char **argv) {
  using namespace xatm;
  // Lines in the order they happen, also when the output goes to a pipe beside stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  std::string error;
  if (!parse_options(args, &o, &error)) {
    std::fprintf(stderr, "xatm: %s\n%s", error.c_str(), usage_text());
    return kExitUsage;
  }
  switch (o.command) {
    case Command::kHelp:
      std::fputs(usage_text(), stdout);
      return kExitOk;
    case Command::kDemo:
      return run_demo(o);
    case Command::kCheck:
      return run_check(o);
    case Command::kRecover:
      return run_recover(o);
    case Command::kBench:
      return run_bench(o);
    case Command::kConform:
      return run_conform(o);
  }
  return kExitUsage;
}
