/*
 * mts_app.c: an application under the MTS switch, finding its connection by lookup key.
 *
 *   mts_app LIBRARY
 *
 * Under zorlex_MTS_xa_switch the open string must carry a lookup key (-K), and the library
 * publishes each branch's connection under the LRM name with that key as the first name and
 * no thread: find_mts_connection. Every thread of the process shares the rmid's registration
 * and connections, so one thread may start and work on a branch and another complete it,
 * as the coordinator does. (A key that is empty or "MSDTC" publishes nothing.)
 *
 * A worker thread starts a branch, inserts a row on the connection it finds and ends the
 * branch; the main thread prepares and commits it; the row is then read back on a
 * connection of the example's own. Exit status 0 when all of it holds.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "find_connection.h"
#include "tm_kit.h"

#define SERVER "EXMTS"
#define LRM "mts_lrm"
#define KEY "orders"
#define USER "tm"
#define RMID 7

struct work {
  struct xa_switch_t *sw;
  CS_CONTEXT *ctx;
  XID xid;
  int ok;
};

static void *worker(void *arg) {
  struct work *w = arg;
  w->ok = 0;
  if (!kit_expect("xa_start", w->sw->xa_start_entry(&w->xid, RMID, TMNOFLAGS), XA_OK)) return NULL;
  CS_CONNECTION *conn = find_mts_connection(w->ctx, LRM, KEY);
  if (conn == NULL || kit_run(conn, "insert order1 shipped", NULL, 0) < 0) {
    fprintf(stderr, "%s\n",
            conn == NULL ? "no connection published under the key" : "insert failed");
    w->sw->xa_end_entry(&w->xid, RMID, TMFAIL);
    return NULL;
  }
  w->ok = kit_expect("xa_end", w->sw->xa_end_entry(&w->xid, RMID, TMSUCCESS), XA_OK);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  const char *password = kit_password();
  if (password == NULL) return 2;
  struct kit_scratch s;
  if (!kit_scratch_make(&s, SERVER " embedded mts.db\n",
                        "[xa]\nlrm = " LRM "\nserver = " SERVER "\n")) {
    return 1;
  }
  char open_string[256];
  snprintf(open_string, sizeof open_string, "-N%s -K%s -U%s -P%s", LRM, KEY, USER, password);
  int ok = 0;
  void *lib = NULL;
  struct work w;
  memset(&w, 0, sizeof w);
  w.xid = kit_xid("mts-order-1", "b");
  CS_CONTEXT *own = kit_own_context(&s);
  if (own != NULL && zorcli_embedded_add_user(own, SERVER, USER, password, CS_TRUE) == CS_SUCCEED &&
      (w.sw = kit_load_switch(argv[1], "zorlex_MTS_xa_switch", &lib)) != NULL &&
      kit_expect("xa_open", w.sw->xa_open_entry(open_string, RMID, TMNOFLAGS), XA_OK) &&
      (w.ctx = kit_library_context(lib, open_string)) != NULL) {
    pthread_t t;
    pthread_create(&t, NULL, worker, &w);
    pthread_join(t, NULL);
    /* Completion on another thread than the branch's work: the rmid is the process's. */
    ok = w.ok && kit_expect("xa_prepare", w.sw->xa_prepare_entry(&w.xid, RMID, TMNOFLAGS), XA_OK) &&
         kit_expect("xa_commit", w.sw->xa_commit_entry(&w.xid, RMID, TMNOFLAGS), XA_OK);
    if (!w.ok) w.sw->xa_rollback_entry(&w.xid, RMID, TMNOFLAGS);
    ok = kit_expect("xa_close", w.sw->xa_close_entry("", RMID, TMNOFLAGS), XA_OK) && ok;
    ok = ok && kit_committed(own, SERVER, USER, password, "order1", "shipped");
  }
  kit_own_context_drop(own);
  if (ok) printf("zorlex_MTS_xa_switch: branch worked on one thread, committed from another\n");
  kit_scratch_remove(&s);
  return ok ? 0 : 1;
}
