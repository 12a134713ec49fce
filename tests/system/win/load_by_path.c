/*
 * load_by_path.c: a transaction manager written from scratch in C, as a Windows integrator
 * writes one. It lives in a folder of its own and links nothing of the library: it sets its
 * settings in its own environment, only then loads zorxa.dll by the full path it is given,
 * finds the switch table with GetProcAddress and runs one branch.
 *
 *   load_by_path ZORXA_DLL WORK_DIR
 *
 * Exit status 0 when zorxa.dll loaded, the client library came from zorxa.dll's folder, and
 * the branch and the log came out as they should.
 */
#include "tm_branch.h"
#include "zorcli/zorcli.h"

#define PROGRAM "load_by_path"

typedef int (*ctxinit_fn)(const char *open_info, CS_CONTEXT **ctx);
typedef CS_RETCODE (*add_user_fn)(CS_CONTEXT *ctx, const char *server, const char *user,
                                  const char *password, CS_BOOL dtm);

/* The length of the folder part of a path, its last separator included. */
static size_t folder_length(const char *path) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/') --n;
  return n;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: " PROGRAM " ZORXA_DLL WORK_DIR\n");
    return 2;
  }
  char dll[MAX_PATH];
  char log[MAX_PATH + 32];
  if (GetFullPathNameA(argv[1], sizeof dll, dll, NULL) == 0)
    return !tm_fail(PROGRAM, "GetFullPathNameA");
  if (!tm_prepare(PROGRAM, argv[2], log, sizeof log)) return 1;

  HMODULE xa = LoadLibraryA(dll);
  if (xa == NULL) return !tm_fail(PROGRAM, dll);
  const struct xa_switch_t *sw =
      (const struct xa_switch_t *)(void *)GetProcAddress(xa, "zorlex_TUX_xa_switch");
  ctxinit_fn ctxinit = (ctxinit_fn)(void *)GetProcAddress(xa, "xal_cs_ctxinit");
  if (sw == NULL || ctxinit == NULL) return !tm_fail(PROGRAM, "GetProcAddress in zorxa.dll");

  /* The first call into the client library loads it. */
  CS_CONTEXT *ctx = NULL;
  if (ctxinit("-Nwin_lrm", &ctx) != CS_SUCCEED || ctx == NULL)
    return !tm_fail(PROGRAM, "xal_cs_ctxinit");
  HMODULE client = GetModuleHandleA("zorclient.dll");
  char client_path[MAX_PATH];
  if (client == NULL || GetModuleFileNameA(client, client_path, sizeof client_path) == 0)
    return !tm_fail(PROGRAM, "zorclient.dll is not loaded");
  if (folder_length(client_path) != folder_length(dll) ||
      _strnicmp(client_path, dll, folder_length(dll)) != 0) {
    fprintf(stderr, PROGRAM ": zorclient.dll came from %s, not from beside %s\n", client_path, dll);
    return 1;
  }
  add_user_fn add_user = (add_user_fn)(void *)GetProcAddress(client, "zorcli_embedded_add_user");
  if (add_user == NULL) return !tm_fail(PROGRAM, "GetProcAddress in zorclient.dll");
  if (add_user(NULL, TM_SERVER, TM_USER, TM_PASSWORD, CS_TRUE) != CS_SUCCEED)
    return !tm_fail(PROGRAM, "the server that QVS_INTERFACES names took no user");

  if (!tm_run_branch(PROGRAM, sw) || !tm_check_log(PROGRAM, log)) return 1;
  printf(PROGRAM ": %s loaded from another folder, zorclient.dll beside it; one branch done\n",
         dll);
  return 0;
}
