// torture: the crash-and-fault harness (tests/torture/torture.h). One program, three modes.
#include <cstdio>
#include <cstring>

#include "tests/torture/torture.h"

// Picks the mode from the first argument and returns that mode's exit status; with no argument or
// an unknown one it prints the usage and returns 2.
int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "runs") == 0) return torture::runs_main(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "tm") == 0) return torture::tm_main(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "recover") == 0) return torture::recover_main(argc, argv);
  std::fprintf(stderr, "usage: torture runs|tm|recover --name value ...\n");
  return 2;
}
