/*
 * tux_process.c: one thread of control under the Tuxedo switch: a server process of its own.
 *
 *   tux_process LIBRARY NAME BRANCHES
 *
 * Under zorlex_TUX_xa_switch the process is the thread of control: the TM opens the resource
 * manager once when the process starts (with the OPENINFO of its RM line), every branch of
 * the process runs on that one registration, and the application finds the branch's
 * connection with no thread in the key (find_tux_connection). More work at once means more
 * processes, not more threads: tux_processes.sh starts several of these against one qvsd.
 *
 * The process runs BRANCHES branches one after another, each inserting the row NAME-n and
 * committing in two phases, then one read-only branch that reads its rows back (its prepare
 * answers XA_RDONLY), and closes. The configuration comes from XACONFIGFILE, whose LRM
 * "tux_lrm" names a server the processes share; the login is "tm" with $QVS_PASSWORD.
 * Exit status 0 when every branch did what it should.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "find_connection.h"
#include "tm_kit.h"

#define LRM "tux_lrm"
#define RMID 1

/* One branch: start, the application's command on the published connection, end, then a
 * two-phase commit (or, for a branch that only read, the prepare's XA_RDONLY). */
static int branch(struct xa_switch_t *sw, CS_CONTEXT *ctx, const XID *xid, const char *text,
                  char *value, size_t size, int read_only) {
  XID x = *xid;
  if (!kit_expect("xa_start", sw->xa_start_entry(&x, RMID, TMNOFLAGS), XA_OK)) return 0;
  CS_CONNECTION *conn = find_tux_connection(ctx, LRM);
  int rows = conn != NULL ? kit_run(conn, text, value, size) : -1;
  if (rows < 0 || (read_only && rows != 1)) {
    fprintf(stderr, "\"%s\": %s\n", text, conn == NULL ? "no connection published" : "failed");
    sw->xa_end_entry(&x, RMID, TMFAIL);
    sw->xa_rollback_entry(&x, RMID, TMNOFLAGS);
    return 0;
  }
  if (!kit_expect("xa_end", sw->xa_end_entry(&x, RMID, TMSUCCESS), XA_OK)) return 0;
  if (read_only)
    return kit_expect("xa_prepare", sw->xa_prepare_entry(&x, RMID, TMNOFLAGS), XA_RDONLY);
  return kit_expect("xa_prepare", sw->xa_prepare_entry(&x, RMID, TMNOFLAGS), XA_OK) &&
         kit_expect("xa_commit", sw->xa_commit_entry(&x, RMID, TMNOFLAGS), XA_OK);
}

int main(int argc, char **argv) {
  const int n = argc == 4 ? atoi(argv[3]) : 0;
  if (argc != 4 || n < 1 || n > 1000 || strlen(argv[2]) > 32) {
    fprintf(stderr, "usage: %s LIBRARY NAME BRANCHES (1 to 1000)\n", argv[0]);
    return 2;
  }
  const char *name = argv[2];
  const char *password = kit_password();
  if (password == NULL) return 2;
  char open_string[256];
  snprintf(open_string, sizeof open_string, "-N%s -Utm -P%s", LRM, password);

  void *lib = NULL;
  struct xa_switch_t *sw = kit_load_switch(argv[1], "zorlex_TUX_xa_switch", &lib);
  if (sw == NULL ||
      !kit_expect("xa_open", sw->xa_open_entry(open_string, RMID, TMNOFLAGS), XA_OK)) {
    return 1;
  }
  CS_CONTEXT *ctx = kit_library_context(lib, open_string);
  int ok = ctx != NULL;
  char text[96], gtrid[64], value[64];
  for (int i = 0; ok && i < n; ++i) {
    snprintf(gtrid, sizeof gtrid, "tux-%s-%d", name, i);
    snprintf(text, sizeof text, "insert %s-%d %d", name, i, i);
    const XID xid = kit_xid(gtrid, "b");
    ok = branch(sw, ctx, &xid, text, NULL, 0, 0);
  }
  for (int i = 0; ok && i < n; ++i) {
    snprintf(gtrid, sizeof gtrid, "tux-%s-read-%d", name, i);
    snprintf(text, sizeof text, "select %s-%d", name, i);
    const XID xid = kit_xid(gtrid, "b");
    ok = branch(sw, ctx, &xid, text, value, sizeof value, 1) && atoi(value) == i;
  }
  ok = kit_expect("xa_close", sw->xa_close_entry("", RMID, TMNOFLAGS), XA_OK) && ok;
  if (ok) printf("%s: %d branches committed and read back\n", name, n);
  return ok ? 0 : 1;
}
