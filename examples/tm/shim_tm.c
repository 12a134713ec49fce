/*
 * shim_tm.c: a TM that loads its resource manager's switch through a function.
 *
 *   shim_tm SHIM FUNCTION
 *
 * Some TMs are configured with a shared object and the name of a function in it that returns
 * the xa_switch_t, rather than with the name of the table. xopen_shim.c is such a shim for
 * this library (built against it, so that loading the shim loads libzorxa.so.1); this
 * program plays the TM: it loads SHIM, calls FUNCTION and runs one branch through the table
 * it got, on a scratch embedded server. Exit status 0 when the branch committed.
 */
#include <dlfcn.h>
#include <stdio.h>

#include "find_connection.h"
#include "tm_kit.h"

#define SERVER "EXSHIM"
#define LRM "shim_lrm"
#define USER "tm"
#define RMID 1

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SHIM FUNCTION\n", argv[0]);
    return 2;
  }
  const char *password = kit_password();
  if (password == NULL) return 2;
  void *shim = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (shim == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  struct xa_switch_t *(*get_switch)(void) = NULL;
  *(void **)&get_switch = dlsym(shim, argv[2]);
  struct xa_switch_t *sw = get_switch != NULL ? get_switch() : NULL;
  if (sw == NULL) {
    fprintf(stderr, "%s gives no switch through %s\n", argv[1], argv[2]);
    return 1;
  }
  printf("%s: %s gave the switch of %s\n", argv[1], argv[2], sw->name);

  struct kit_scratch s;
  if (!kit_scratch_make(&s, SERVER " embedded shim.db\n",
                        "[xa]\nlrm = " LRM "\nserver = " SERVER "\n")) {
    return 1;
  }
  char open_string[256];
  snprintf(open_string, sizeof open_string, "-N%s -U%s -P%s", LRM, USER, password);
  XID xid = kit_xid("shim-1", "b");
  int ok = 0;
  CS_CONTEXT *own = kit_own_context(&s);
  CS_CONTEXT *ctx = NULL;
  if (own != NULL && zorcli_embedded_add_user(own, SERVER, USER, password, CS_TRUE) == CS_SUCCEED &&
      kit_expect("xa_open", sw->xa_open_entry(open_string, RMID, TMNOFLAGS), XA_OK) &&
      (ctx = kit_library_context(shim, open_string)) != NULL &&
      kit_expect("xa_start", sw->xa_start_entry(&xid, RMID, TMNOFLAGS), XA_OK)) {
    CS_CONNECTION *conn = find_tux_connection(ctx, LRM);
    ok = conn != NULL && kit_run(conn, "insert shim loaded", NULL, 0) >= 0;
    ok = kit_expect("xa_end", sw->xa_end_entry(&xid, RMID, ok ? TMSUCCESS : TMFAIL), XA_OK) && ok;
    /* One branch alone: a one-phase commit. */
    ok = ok && kit_expect("xa_commit", sw->xa_commit_entry(&xid, RMID, TMONEPHASE), XA_OK);
    if (!ok) sw->xa_rollback_entry(&xid, RMID, TMNOFLAGS);
    ok = kit_expect("xa_close", sw->xa_close_entry("", RMID, TMNOFLAGS), XA_OK) && ok;
  }
  ok = ok && kit_committed(own, SERVER, USER, password, "shim", "loaded");
  kit_own_context_drop(own);
  if (ok) printf("one branch committed through the shim's switch\n");
  kit_scratch_remove(&s);
  return ok ? 0 : 1;
}
