/*
 * tm_kit.c: loading the library, XIDs, commands and scratch servers for the examples.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, setenv, barriers under a strict -std=c11 */

#include "tm_kit.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Builds what an example needs around its branches, with failures reported as 0, NULL or -1 for
   the caller to act on. The scratch folder comes first, because the interfaces file in it is what
   the examples' own context is pointed at and XACONFIGFILE names the configuration beside it.
   Switch and library context both come from one dlopen handle, while setup and read-back go
   through a separate context and connection. Both kinds of connection run their commands through
   the same routine. */
static int write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (f == NULL) return 0;
  int ok = fputs(text, f) >= 0;
  /* The file is closed even after a failed write, and buffered text may only fail to reach the
     disk at this point, so both results count. */
  return fclose(f) == 0 && ok;
}

int kit_scratch_make(struct kit_scratch *s, const char *interfaces_lines, const char *xa_sections) {
  const char *tmp = getenv("TMPDIR");
  /* An empty TMPDIR counts as unset; otherwise the folder would be created directly under the
     root. */
  if (tmp == NULL || *tmp == '\0') tmp = "/tmp";
  snprintf(s->dir, sizeof s->dir, "%s/zorxa_example_XXXXXX", tmp);
  if (mkdtemp(s->dir) == NULL) {
    perror("mkdtemp");
    return 0;
  }
  /* mkdtemp has replaced the X's in s->dir in place, so paths built from it must come after that
     call. */
  snprintf(s->interfaces, sizeof s->interfaces, "%s/interfaces", s->dir);
  snprintf(s->xa_config, sizeof s->xa_config, "%s/xa_config", s->dir);
  char config[4096];
  snprintf(config, sizeof config,
           "[all]\nlogfile = \"%s/xa.log\"\nproperties = \"CS_IFILE=%s\"\n\n%s", s->dir,
           s->interfaces, xa_sections);
  if (!write_text(s->interfaces, interfaces_lines) || !write_text(s->xa_config, config)) {
    fprintf(stderr, "cannot write the configuration into %s\n", s->dir);
    return 0;
  }
  /* Set last, so the variable never names a configuration that failed to be written; the 1
     replaces a value already in the environment. */
  return setenv("XACONFIGFILE", s->xa_config, 1) == 0;
}

void kit_scratch_remove(const struct kit_scratch *s) {
  DIR *d = opendir(s->dir);
  if (d != NULL) {
    struct dirent *e;
    char path[KIT_PATH + 256];
    while ((e = readdir(d)) != NULL) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      snprintf(path, sizeof path, "%s/%s", s->dir, e->d_name);
      /* rmdir takes only an empty folder, so the files go first. This does not descend: a
         subfolder would stay, and the folder with it. */
      unlink(path);
    }
    closedir(d);
  }
  rmdir(s->dir);
}

struct xa_switch_t *kit_load_switch(const char *path, const char *symbol, void **handle) {
  *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (*handle == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return NULL;
  }
  /* On a missing symbol the library remains loaded and *handle remains set, although the result is
     NULL. */
  struct xa_switch_t *sw = (struct xa_switch_t *)dlsym(*handle, symbol);
  if (sw == NULL) fprintf(stderr, "%s has no %s\n", path, symbol);
  return sw;
}

CS_CONTEXT *kit_library_context(void *handle, const char *open_string) {
  int (*ctxinit)(const char *, CS_CONTEXT **) = NULL;
  /* A function pointer through a data pointer, as POSIX allows for dlsym. */
  *(void **)&ctxinit = dlsym(handle, "xal_cs_ctxinit");
  CS_CONTEXT *ctx = NULL;
  if (ctxinit == NULL || ctxinit(open_string, &ctx) != CS_SUCCEED) {
    fprintf(stderr, "the library gave no client context\n");
    return NULL;
  }
  return ctx;
}

XID kit_xid(const char *gtrid, const char *bqual) {
  XID x;
  memset(&x, 0, sizeof x);
  x.formatID = 0x45584d; /* "EXM" */
  size_t g = strlen(gtrid), b = strlen(bqual);
  /* Each part is cut to its own limit, so the two together always fit in data. */
  if (g > MAXGTRIDSIZE) g = MAXGTRIDSIZE;
  if (b > MAXBQUALSIZE) b = MAXBQUALSIZE;
  x.gtrid_length = (long)g;
  x.bqual_length = (long)b;
  memcpy(x.data, gtrid, g);
  /* bqual follows gtrid with no separator or terminator; only the lengths tell them apart. For
     "tux-a-0" and "b", seven bytes are followed by the 'b' at data[7]. */
  memcpy(x.data + g, bqual, b);
  return x;
}

int kit_expect(const char *verb, int rc, int wanted) {
  if (rc == wanted) return 1;
  fprintf(stderr, "%s returned %d, not %d\n", verb, rc, wanted);
  return 0;
}

int kit_run(CS_CONNECTION *conn, const char *text, char *value, size_t size) {
  CS_COMMAND *cmd = NULL;
  if (ct_cmd_alloc(conn, &cmd) != CS_SUCCEED) return -1;
  int ok = ct_command(cmd, CS_LANG_CMD, (CS_CHAR *)text, CS_NULLTERM, CS_UNUSED) == CS_SUCCEED &&
           ct_send(cmd) == CS_SUCCEED;
  int rows = 0;
  CS_INT type = 0;
  /* Stays at this value when the command could not be sent and the loop never runs; ok alone then
     yields -1. */
  CS_RETCODE rc = CS_END_RESULTS;
  while (ok && (rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) ok = 0;
    /* Results without rows, such as an insert's completion, are passed over, so a successful
       insert returns 0. */
    if (type != CS_ROW_RESULT) continue;
    char buf[256];
    CS_INT len = 0, ind = 0, n = 0;
    CS_DATAFMT fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.datatype = CS_CHAR_TYPE;
    fmt.format = CS_FMT_UNUSED;
    fmt.maxlength = sizeof buf;
    fmt.count = 1;
    /* Only column 2, the value, is bound. */
    if (ct__bind(cmd, 2, &fmt, buf, &len, &ind) != CS_SUCCEED) ok = 0;
    while (ok && ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &n) == CS_SUCCEED) {
      ++rows;
      /* The bound text has no terminator, so len bounds the copy. Each row overwrites the one
         before. */
      if (value != NULL) snprintf(value, size, "%.*s", (int)len, buf);
    }
  }
  /* Leaving the loop any other way than by running out of results is a failure, even if rows were
     read. */
  if (rc != CS_END_RESULTS) ok = 0;
  ct_cmd_drop(cmd);
  return ok ? rows : -1;
}

CS_CONTEXT *kit_own_context(const struct kit_scratch *s) {
  CS_CONTEXT *ctx = NULL;
  if (cs_ctx_alloc(CS_VERSION_150, &ctx) != CS_SUCCEED ||
      ct_init(ctx, CS_VERSION_150) != CS_SUCCEED ||
      ct_config(ctx, CS_SET, CS_IFILE, (CS_VOID *)s->interfaces, CS_NULLTERM, NULL) != CS_SUCCEED) {
    fprintf(stderr, "no client context of the example's own\n");
    return NULL;
  }
  return ctx;
}

CS_CONNECTION *kit_own_connection(CS_CONTEXT *ctx, const char *server, const char *user,
                                  const char *password) {
  CS_CONNECTION *conn = NULL;
  if (ct_con_alloc(ctx, &conn) != CS_SUCCEED) return NULL;
  if (ct_con_props(conn, CS_SET, CS_USERNAME, (CS_VOID *)user, CS_NULLTERM, NULL) != CS_SUCCEED ||
      ct_con_props(conn, CS_SET, CS_PASSWORD, (CS_VOID *)password, CS_NULLTERM, NULL) !=
          CS_SUCCEED ||
      ct_connect(conn, (CS_CHAR *)server, CS_NULLTERM) != CS_SUCCEED) {
    fprintf(stderr, "cannot connect to %s as %s\n", server, user);
    ct_con_drop(conn);
    return NULL;
  }
  return conn;
}

void kit_own_context_drop(CS_CONTEXT *ctx) {
  if (ctx == NULL) return;
  /* Connections of the context must be closed before this, since an unforced ct_exit refuses while
     any is open. */
  ct_exit(ctx, CS_UNUSED);
  cs_ctx_drop(ctx);
}

int kit_committed(CS_CONTEXT *ctx, const char *server, const char *user, const char *password,
                  const char *key, const char *wanted) {
  CS_CONNECTION *conn = kit_own_connection(ctx, server, user, password);
  if (conn == NULL) return 0;
  char text[96], value[256] = "";
  snprintf(text, sizeof text, "select %s", key);
  /* Exactly one row must come back, and the comparison is of text: "07" would not match "7". */
  const int ok = kit_run(conn, text, value, sizeof value) == 1 && strcmp(value, wanted) == 0;
  if (!ok) fprintf(stderr, "%s on %s is not %s\n", key, server, wanted);
  ct_close(conn, CS_UNUSED);
  ct_con_drop(conn);
  return ok;
}

const char *kit_password(void) {
  const char *p = getenv("QVS_PASSWORD");
  if (p == NULL || *p == '\0') {
    fprintf(stderr, "set QVS_PASSWORD to the password of the examples' login\n");
    return NULL;
  }
  /* The pointer leads into the environment, so callers must neither free nor change it. */
  return p;
}
