/*
 * consumer.c: an outside program built against an installed zorxa, as a transaction manager
 * and its application would be.
 *
 * The XA library is reached only as a TM reaches it: dlopen of libzorxa.so.1 by its installed
 * path (ZORXA_LIBRARY, given by the CMake package or the pkg-config file) and calls through
 * a switch table. The application's side links the installed client library: it sets up an
 * embedded server in a scratch directory, runs its work on the connection the XA library
 * published for the branch, and reads the committed result on a connection of its own.
 *
 * Exit status 0 when one branch went start, work, end, prepare, commit as it should.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zorcli/embedded.h"
#include "zorcli/zorcli.h"
#include "zorxa/xa.h"

#ifndef ZORXA_LIBRARY
#error "ZORXA_LIBRARY: the installed path of libzorxa.so.1"
#endif

#define SERVER "PKG"
#define LRM "pkg_lrm"
#define USER "tm"
#define PASSWORD "pkg-secret"
#define RMID 1

static int fail(const char *what) {
  fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

static int write_file(const char *dir, const char *name, const char *text, char *path,
                      size_t size) {
  snprintf(path, size, "%s/%s", dir, name);
  FILE *f = fopen(path, "w");
  if (f == NULL) return 0;
  int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok;
}

/* Runs one command; *rows counts the rows, value receives the value column of the last. */
static int run(CS_CONNECTION *conn, const char *text, int *rows, char *value, size_t size) {
  CS_COMMAND *cmd = NULL;
  if (ct_cmd_alloc(conn, &cmd) != CS_SUCCEED) return 0;
  int ok = ct_command(cmd, CS_LANG_CMD, (CS_CHAR *)text, CS_NULLTERM, CS_UNUSED) == CS_SUCCEED &&
           ct_send(cmd) == CS_SUCCEED;
  CS_INT type = 0;
  CS_RETCODE rc = CS_END_RESULTS;
  *rows = 0;
  while (ok && (rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) ok = 0;
    if (type != CS_ROW_RESULT) continue;
    char buf[256];
    CS_INT len = 0, ind = 0, n = 0;
    CS_DATAFMT fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.datatype = CS_CHAR_TYPE;
    fmt.format = CS_FMT_UNUSED;
    fmt.maxlength = sizeof buf;
    fmt.count = 1;
    if (ct__bind(cmd, 2, &fmt, buf, &len, &ind) != CS_SUCCEED) ok = 0;
    while (ok && ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &n) == CS_SUCCEED) {
      ++*rows;
      snprintf(value, size, "%.*s", (int)len, buf);
    }
  }
  if (rc != CS_END_RESULTS) ok = 0;
  ct_cmd_drop(cmd);
  return ok;
}

/* The connection the XA library published for the branch of LRM (no lookup key: TUX). */
static CS_CONNECTION *published(CS_CONTEXT *ctx) {
  CS_OBJNAME name;
  memset(&name, 0, sizeof name);
  name.thinkexists = CS_FALSE;
  name.object_type = CS_CONNECTNAME;
  strcpy(name.last_name, LRM);
  name.lnlen = (CS_INT)strlen(LRM);
  name.fnlen = CS_UNUSED;
  name.scopelen = CS_WILDCARD;
  name.threadlen = CS_WILDCARD;
  CS_OBJDATA data;
  memset(&data, 0, sizeof data);
  data.buflen = CS_UNUSED;
  if (cs__objects(ctx, CS_GET, &name, &data) != CS_SUCCEED || data.actuallyexists != CS_TRUE) {
    return NULL;
  }
  return data.connection;
}

int main(void) {
  char dir[] = "/tmp/zorxa_consumer_XXXXXX";
  if (mkdtemp(dir) == NULL) return fail("no scratch directory");
  char ifile[512], config[512], text[1024];
  snprintf(text, sizeof text, "%s embedded pkg.db\n", SERVER);
  if (!write_file(dir, "interfaces", text, ifile, sizeof ifile)) return fail("no interfaces file");
  snprintf(text, sizeof text,
           "[all]\nlogfile = \"%s/xa.log\"\nproperties = \"CS_IFILE=%s\"\n\n"
           "[xa]\nlrm = %s\nserver = %s\n",
           dir, ifile, LRM, SERVER);
  if (!write_file(dir, "xa_config", text, config, sizeof config)) return fail("no xa_config");
  setenv("XACONFIGFILE", config, 1);

  /* The application's own context: the server's user, and later the check of the data. */
  CS_CONTEXT *app = NULL;
  CS_CONNECTION *own = NULL;
  if (cs_ctx_alloc(CS_VERSION_150, &app) != CS_SUCCEED ||
      ct_init(app, CS_VERSION_150) != CS_SUCCEED ||
      ct_config(app, CS_SET, CS_IFILE, ifile, CS_NULLTERM, NULL) != CS_SUCCEED ||
      zorcli_embedded_add_user(app, SERVER, USER, PASSWORD, CS_TRUE) != CS_SUCCEED) {
    return fail("the embedded server could not be set up");
  }

  void *lib = dlopen(ZORXA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return fail(dlerror());
  struct xa_switch_t *sw = (struct xa_switch_t *)dlsym(lib, "zorlex_TUX_xa_switch");
  int (*ctxinit)(const char *, CS_CONTEXT **) =
      (int (*)(const char *, CS_CONTEXT **))dlsym(lib, "xal_cs_ctxinit");
  if (sw == NULL || ctxinit == NULL) return fail("the switch table or xal_cs_ctxinit is missing");
  printf("loaded %s: switch %s\n", ZORXA_LIBRARY, sw->name);

  char open_string[] = "-N" LRM " -U" USER " -P" PASSWORD;
  XID xid;
  memset(&xid, 0, sizeof xid);
  xid.formatID = 0x5a4f52;
  xid.gtrid_length = 7;
  xid.bqual_length = 3;
  memcpy(xid.data, "pkg-txnrm1", 10);
  CS_CONTEXT *lib_ctx = NULL;
  CS_CONNECTION *conn = NULL;
  int rows = 0;
  char value[256] = "";
  if (sw->xa_open_entry(open_string, RMID, TMNOFLAGS) != XA_OK) return fail("xa_open");
  if (ctxinit(open_string, &lib_ctx) != CS_SUCCEED)
    return fail("no client context from the library");
  if (sw->xa_start_entry(&xid, RMID, TMNOFLAGS) != XA_OK) return fail("xa_start");
  if ((conn = published(lib_ctx)) == NULL) return fail("no connection published for the branch");
  if (!run(conn, "insert pkg installed", &rows, value, sizeof value)) return fail("insert");
  if (sw->xa_end_entry(&xid, RMID, TMSUCCESS) != XA_OK) return fail("xa_end");
  if (sw->xa_prepare_entry(&xid, RMID, TMNOFLAGS) != XA_OK) return fail("xa_prepare");
  if (sw->xa_commit_entry(&xid, RMID, TMNOFLAGS) != XA_OK) return fail("xa_commit");
  if (sw->xa_close_entry(open_string, RMID, TMNOFLAGS) != XA_OK) return fail("xa_close");

  if (ct_con_alloc(app, &own) != CS_SUCCEED ||
      ct_con_props(own, CS_SET, CS_USERNAME, USER, CS_NULLTERM, NULL) != CS_SUCCEED ||
      ct_con_props(own, CS_SET, CS_PASSWORD, PASSWORD, CS_NULLTERM, NULL) != CS_SUCCEED ||
      ct_connect(own, SERVER, CS_NULLTERM) != CS_SUCCEED) {
    return fail("the application's own connection");
  }
  if (!run(own, "select pkg", &rows, value, sizeof value)) return fail("select");
  if (rows != 1 || strcmp(value, "installed") != 0) return fail("the committed row is not there");
  printf("branch committed: pkg = %s\n", value);
  ct_close(own, CS_UNUSED);
  ct_con_drop(own);
  ct_exit(app, CS_UNUSED);
  cs_ctx_drop(app);

  snprintf(text, sizeof text, "rm -rf '%s'", dir);
  return system(text) == 0 ? 0 : fail("the scratch directory stays");
}
