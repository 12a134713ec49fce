/*
 * txs_threads.c: four threads of control under the TXSeries switch, each with its own branch
 * and its own connection.
 *
 *   txs_threads LIBRARY [TXS|TXS2]
 *
 * Under zorlex_TXS_xa_switch and zorlex_TXS2_xa_switch every thread is a thread of control:
 * it opens the resource manager itself (the library keeps a registration and connections per
 * thread), starts its own branch, and its application code finds the connection of that
 * branch under its own thread identifier (find_txs_connection). The four branches are all
 * associated at the same time before any thread looks, which is when a lookup that matches
 * any thread would hand a thread someone else's connection.
 *
 * Each thread inserts its own row and commits its branch in two phases; the program then
 * checks on a connection of its own that all four rows are there, and that the four threads
 * were given four different connections. Exit status 0 when all of it holds.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, setenv, barriers under a strict -std=c11 */

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "find_connection.h"
#include "tm_kit.h"

#define THREADS 4
#define SERVER "EXTXS"
#define LRM "txs_lrm"
#define USER "tm"
#define RMID 1

struct shared {
  struct xa_switch_t *sw;
  CS_CONTEXT *ctx;
  char open_string[256];
  pthread_barrier_t all_started, all_looked;
  CS_CONNECTION *found[THREADS];
  int ok[THREADS];
};

struct worker {
  struct shared *sh;
  int index;
};

static void *thread_of_control(void *arg) {
  struct worker *w = arg;
  struct shared *sh = w->sh;
  struct xa_switch_t *sw = sh->sw;
  char gtrid[32], text[64];
  snprintf(gtrid, sizeof gtrid, "txs-thread-%d", w->index);
  XID xid = kit_xid(gtrid, "b");

  int ok = kit_expect("xa_open", sw->xa_open_entry(sh->open_string, RMID, TMNOFLAGS), XA_OK) &&
           kit_expect("xa_start", sw->xa_start_entry(&xid, RMID, TMNOFLAGS), XA_OK);
  pthread_barrier_wait(&sh->all_started);

  /* The application's part: its own branch's connection, and its work on it. */
  CS_CONNECTION *conn = ok ? find_txs_connection(sh->ctx, LRM) : NULL;
  sh->found[w->index] = conn;
  snprintf(text, sizeof text, "insert thread%d %d", w->index, w->index);
  if (ok && (conn == NULL || kit_run(conn, text, NULL, 0) < 0)) {
    fprintf(stderr, "thread %d: %s\n", w->index,
            conn == NULL ? "no connection published for this thread" : "the insert failed");
    ok = 0;
  }
  pthread_barrier_wait(&sh->all_looked);

  if (ok) {
    ok = kit_expect("xa_end", sw->xa_end_entry(&xid, RMID, TMSUCCESS), XA_OK) &&
         kit_expect("xa_prepare", sw->xa_prepare_entry(&xid, RMID, TMNOFLAGS), XA_OK) &&
         kit_expect("xa_commit", sw->xa_commit_entry(&xid, RMID, TMNOFLAGS), XA_OK);
  } else {
    sw->xa_end_entry(&xid, RMID, TMFAIL);
    sw->xa_rollback_entry(&xid, RMID, TMNOFLAGS);
  }
  ok = kit_expect("xa_close", sw->xa_close_entry("", RMID, TMNOFLAGS), XA_OK) && ok;
  sh->ok[w->index] = ok;
  return NULL;
}

static int check_rows(CS_CONTEXT *own, const char *password) {
  int ok = 1;
  for (int i = 0; i < THREADS; ++i) {
    char key[16], wanted[16];
    snprintf(key, sizeof key, "thread%d", i);
    snprintf(wanted, sizeof wanted, "%d", i);
    ok = kit_committed(own, SERVER, USER, password, key, wanted) && ok;
  }
  return ok;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 ||
      (argc == 3 && strcmp(argv[2], "TXS") != 0 && strcmp(argv[2], "TXS2") != 0)) {
    fprintf(stderr, "usage: %s LIBRARY [TXS|TXS2]\n", argv[0]);
    return 2;
  }
  const char *symbol =
      argc == 3 && strcmp(argv[2], "TXS2") == 0 ? "zorlex_TXS2_xa_switch" : "zorlex_TXS_xa_switch";
  const char *password = kit_password();
  if (password == NULL) return 2;

  struct kit_scratch s;
  if (!kit_scratch_make(&s, SERVER " embedded txs.db\n",
                        "[xa]\nlrm = " LRM "\nserver = " SERVER "\n")) {
    return 1;
  }
  int ok = 0;
  CS_CONTEXT *own = kit_own_context(&s);
  void *lib = NULL;
  static struct shared sh;
  snprintf(sh.open_string, sizeof sh.open_string, "-N%s -U%s -P%s", LRM, USER, password);
  if (own != NULL && zorcli_embedded_add_user(own, SERVER, USER, password, CS_TRUE) == CS_SUCCEED &&
      (sh.sw = kit_load_switch(argv[1], symbol, &lib)) != NULL &&
      (sh.ctx = kit_library_context(lib, sh.open_string)) != NULL) {
    pthread_barrier_init(&sh.all_started, NULL, THREADS);
    pthread_barrier_init(&sh.all_looked, NULL, THREADS);
    pthread_t threads[THREADS];
    struct worker workers[THREADS];
    for (int i = 0; i < THREADS; ++i) {
      workers[i].sh = &sh;
      workers[i].index = i;
      pthread_create(&threads[i], NULL, thread_of_control, &workers[i]);
    }
    ok = 1;
    for (int i = 0; i < THREADS; ++i) {
      pthread_join(threads[i], NULL);
      ok = ok && sh.ok[i];
    }
    for (int i = 0; i < THREADS; ++i) {
      for (int j = 0; j < i; ++j) {
        if (sh.found[i] == sh.found[j]) {
          fprintf(stderr, "threads %d and %d were given the same connection\n", j, i);
          ok = 0;
        }
      }
    }
    ok = check_rows(own, password) && ok;
    pthread_barrier_destroy(&sh.all_started);
    pthread_barrier_destroy(&sh.all_looked);
  }
  kit_own_context_drop(own);
  if (ok) {
    printf("%s: %d threads of control, %d branches on %d connections, all committed\n", symbol,
           THREADS, THREADS, THREADS);
  }
  kit_scratch_remove(&s);
  return ok ? 0 : 1;
}
