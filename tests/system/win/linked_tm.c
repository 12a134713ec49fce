/*
 * linked_tm.c: a transaction manager that links zorxa.dll's import library and names a
 * switch table directly, built without the linker's auto-import (-Wl,--disable-auto-import),
 * so that it links only if the header declares the table for import. The suite builds it in
 * the tree; the package check builds it against the unpacked ZIP.
 *
 *   linked_tm WORK_DIR
 *
 * Exit status 0 when the table it names is the DLL's own and one branch came out right.
 */
#include "tm_branch.h"
#include "zorcli/embedded.h"
#include "zorxa/zorxa.h"

#define PROGRAM "linked_tm"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: " PROGRAM " WORK_DIR\n");
    return 2;
  }
  char log[MAX_PATH + 32];
  if (!tm_prepare(PROGRAM, argv[1], log, sizeof log)) return 1;
  HMODULE xa = GetModuleHandleA("zorxa.dll");
  if (xa == NULL ||
      (void *)GetProcAddress(xa, "zorlex_TUX_xa_switch") != (void *)&zorlex_TUX_xa_switch) {
    fprintf(stderr, PROGRAM ": zorlex_TUX_xa_switch is not the table zorxa.dll exports\n");
    return 1;
  }
  if (zorcli_embedded_add_user(NULL, TM_SERVER, TM_USER, TM_PASSWORD, CS_TRUE) != CS_SUCCEED)
    return !tm_fail(PROGRAM, "the server that QVS_INTERFACES names took no user");
  if (!tm_run_branch(PROGRAM, &zorlex_TUX_xa_switch) || !tm_check_log(PROGRAM, log)) return 1;
  printf(PROGRAM ": %s through zorlex_TUX_xa_switch, one branch done\n", zorlex_TUX_xa_switch.name);
  return 0;
}
