/*
 * app.c: a small application on the QVS client library.
 *
 * It logs in, declares and opens a cursor, prepares a dynamic statement, and records both in
 * the client library's object store the way an application running under a transaction
 * manager does, so that the XA library's clean-up at the end of a branch finds them:
 *
 *   type 2  (LRM name, cursor name)      the cursor's command, with a 276-byte mapping that
 *                                        names the statement the cursor was opened on
 *   type 3  (LRM name, statement name)   the command the statement was prepared on
 *   type 99 (statement name, cursor name) the mapping itself
 *
 * The keys carry no thread (as under the MTS and Tuxedo transaction managers) and no scope.
 *
 * Usage: zorcli_example [-i interfaces-file] [-S server] [-U user] [-L lrm-name] [--setup]
 * The password is read from the environment variable QVS_PASSWORD. --setup first adds the user
 * to an embedded server (for trying the example on a fresh database file).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorcli/embedded.h"
#include "zorcli/zorcli.h"

static CS_RETCODE on_client_message(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_CLIENTMSG *m) {
  (void)ctx;
  (void)conn;
  fprintf(stderr, "client message %d (severity %d): %.*s\n", (int)(m->msgnumber & 0xff),
          (int)m->severity, (int)m->msgstringlen, m->msgstring);
  return CS_SUCCEED;
}

static CS_RETCODE on_server_message(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_SERVERMSG *m) {
  (void)ctx;
  (void)conn;
  fprintf(stderr, "server %s message %d (severity %d): %.*s\n", m->svrname, (int)m->msgnumber,
          (int)m->severity, (int)m->textlen, m->text);
  return CS_SUCCEED;
}

/* Reads every result of a sent command, printing the rows of the first column. */
static int drain(CS_COMMAND *cmd, const char *what) {
  CS_INT type = 0;
  CS_RETCODE rc;
  int failed = 0;
  while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) failed = 1;
    if (type == CS_ROW_RESULT || type == CS_CURSOR_RESULT) {
      CS_DATAFMT fmt;
      char key[64];
      CS_INT len = 0;
      CS_INT rows = 0;
      if (ct__describe(cmd, 1, &fmt) != CS_SUCCEED) return 1;
      fmt.datatype = CS_CHAR_TYPE;
      fmt.format = CS_FMT_NULLTERM;
      fmt.maxlength = sizeof key;
      fmt.count = 1;
      if (ct__bind(cmd, 1, &fmt, key, &len, NULL) != CS_SUCCEED) return 1;
      while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows) == CS_SUCCEED) {
        printf("%s: row %s\n", what, key);
      }
    }
  }
  if (rc != CS_END_RESULTS) {
    fprintf(stderr, "%s: ct_results ended with %d\n", what, (int)rc);
    return 1;
  }
  return failed;
}

static int language(CS_COMMAND *cmd, const char *text) {
  if (ct_command(cmd, CS_LANG_CMD, text, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED) return 1;
  if (ct_send(cmd) != CS_SUCCEED) return 1;
  return drain(cmd, text);
}

static CS_OBJNAME object_name(CS_INT type, const char *last, const char *first) {
  CS_OBJNAME o;
  memset(&o, 0, sizeof o);
  o.thinkexists = CS_FALSE;
  o.object_type = type;
  strncpy(o.last_name, last, CS_OBJ_NAME - 1);
  o.lnlen = CS_NULLTERM;
  if (first != NULL) {
    strncpy(o.first_name, first, CS_OBJ_NAME - 1);
    o.fnlen = CS_NULLTERM;
  } else {
    o.fnlen = CS_WILDCARD;
  }
  o.scope = NULL;
  o.scopelen = CS_UNUSED;
  o.thread = NULL;
  o.threadlen = CS_UNUSED;
  return o;
}

/* The mapping a cursor object carries: bytes 16-271 the statement name, 272-275 its length. */
static void make_mapping(unsigned char mapping[276], const char *statement) {
  CS_INT len = (CS_INT)strlen(statement);
  memset(mapping, 0, 276);
  memcpy(mapping + 16, statement, (size_t)len);
  memcpy(mapping + 272, &len, sizeof len);
}

int main(int argc, char **argv) {
  const char *ifile = NULL;
  const char *server = "DEMO";
  const char *user = "demo";
  const char *lrm = "demo_lrm";
  const char *cursor = "demo_cursor";
  const char *statement = "demo_stmt";
  int setup = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--setup") == 0) {
      setup = 1;
    } else if (i + 1 < argc && strcmp(argv[i], "-i") == 0) {
      ifile = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "-S") == 0) {
      server = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "-U") == 0) {
      user = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "-L") == 0) {
      lrm = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [-i interfaces] [-S server] [-U user] [-L lrm] [--setup]\n",
              argv[0]);
      return 2;
    }
  }
  const char *password = com_getenv("QVS_PASSWORD");
  if (password == NULL) {
    fprintf(stderr, "set QVS_PASSWORD to the password of %s\n", user);
    return 2;
  }

  CS_CONTEXT *ctx = NULL;
  if (cs_ctx_global(CS_VERSION_150, &ctx) != CS_SUCCEED ||
      ct_init(ctx, CS_VERSION_150) != CS_SUCCEED) {
    fprintf(stderr, "no client context\n");
    return 1;
  }
  ct_callback(ctx, NULL, CS_SET, CS_CLIENTMSG_CB, (CS_VOID *)on_client_message);
  ct_callback(ctx, NULL, CS_SET, CS_SERVERMSG_CB, (CS_VOID *)on_server_message);
  if (ifile != NULL &&
      ct_config(ctx, CS_SET, CS_IFILE, (CS_VOID *)ifile, CS_NULLTERM, NULL) != CS_SUCCEED) {
    return 1;
  }
  if (setup && zorcli_embedded_add_user(ctx, server, user, password, CS_TRUE) != CS_SUCCEED) {
    fprintf(stderr, "note: user %s not added (it may exist already)\n", user);
  }

  /* Log in. */
  CS_CONNECTION *conn = NULL;
  if (ct_con_alloc(ctx, &conn) != CS_SUCCEED) return 1;
  ct_con_props(conn, CS_SET, CS_USERNAME, (CS_VOID *)user, CS_NULLTERM, NULL);
  ct_con_props(conn, CS_SET, CS_PASSWORD, (CS_VOID *)password, CS_NULLTERM, NULL);
  ct_con_props(conn, CS_SET, CS_APPNAME, (CS_VOID *)"zorcli_example", CS_NULLTERM, NULL);
  if (ct_connect(conn, server, CS_NULLTERM) != CS_SUCCEED) {
    fprintf(stderr, "cannot connect to %s\n", server);
    ct_con_drop(conn);
    return 1;
  }
  printf("connected to %s as %s\n", server, user);

  CS_COMMAND *work = NULL;
  CS_COMMAND *cur_cmd = NULL;
  CS_COMMAND *dyn_cmd = NULL;
  if (ct_cmd_alloc(conn, &work) != CS_SUCCEED || ct_cmd_alloc(conn, &cur_cmd) != CS_SUCCEED ||
      ct_cmd_alloc(conn, &dyn_cmd) != CS_SUCCEED) {
    return 1;
  }
  language(work, "insert demo_key 1"); /* fails harmlessly when it exists */
  if (language(work, "update demo_key add 1") != 0) return 1;

  /* A cursor, declared and opened in one send, left open. */
  if (ct_cursor(cur_cmd, CS_CURSOR_DECLARE, cursor, CS_NULLTERM, "select *", CS_NULLTERM,
                CS_UNUSED) != CS_SUCCEED ||
      ct_cursor(cur_cmd, CS_CURSOR_OPEN, NULL, CS_UNUSED, NULL, CS_UNUSED, CS_UNUSED) !=
          CS_SUCCEED ||
      ct_send(cur_cmd) != CS_SUCCEED || drain(cur_cmd, cursor) != 0) {
    return 1;
  }
  /* A dynamic statement. */
  if (ct_dynamic(dyn_cmd, CS_PREPARE, statement, CS_NULLTERM, "select ?", CS_NULLTERM) !=
          CS_SUCCEED ||
      ct_send(dyn_cmd) != CS_SUCCEED || drain(dyn_cmd, statement) != 0) {
    return 1;
  }

  /* Record both. */
  unsigned char mapping[276];
  make_mapping(mapping, statement);
  CS_OBJNAME name = object_name(CS_CURSORNAME, lrm, cursor);
  CS_OBJDATA data = {CS_FALSE, conn, cur_cmd, mapping, sizeof mapping};
  if (cs__objects(ctx, CS_SET, &name, &data) != CS_SUCCEED) return 1;
  name = object_name(CS_STATEMENTNAME, lrm, statement);
  data.command = dyn_cmd;
  data.buffer = NULL;
  data.buflen = CS_UNUSED;
  if (cs__objects(ctx, CS_SET, &name, &data) != CS_SUCCEED) return 1;
  name = object_name(CS_TABLENAME, statement, cursor);
  if (cs__objects(ctx, CS_SET, &name, &data) != CS_SUCCEED) return 1;

  /* What a clean-up finds: any cursor of the LRM, and the statement its mapping names. */
  unsigned char found[277];
  name = object_name(CS_CURSORNAME, lrm, NULL);
  name.scopelen = CS_WILDCARD;
  CS_OBJDATA got = {CS_FALSE, NULL, NULL, found, sizeof found};
  if (cs__objects(ctx, CS_GET, &name, &got) != CS_SUCCEED || got.command != cur_cmd ||
      got.buflen != 276) {
    fprintf(stderr, "the cursor object is not where it should be\n");
    return 1;
  }
  char cursor_name[256];
  CS_INT len = 0;
  CS_INT status = 0;
  ct_cmd_props(got.command, CS_GET, CS_CUR_NAME, cursor_name, sizeof cursor_name, &len);
  ct_cmd_props(got.command, CS_GET, CS_CUR_STATUS, &status, CS_UNUSED, NULL);
  CS_INT stmt_len = 0;
  memcpy(&stmt_len, found + 272, sizeof stmt_len);
  printf("recorded cursor %.*s (%s) mapped to statement %.*s for %s\n", (int)len, cursor_name,
         (status & CS_CURSTAT_OPEN) != 0 ? "open" : "not open", (int)stmt_len, found + 16, lrm);
  name = object_name(CS_STATEMENTNAME, lrm, statement);
  CS_OBJDATA stmt = {CS_FALSE, NULL, NULL, NULL, CS_UNUSED};
  if (cs__objects(ctx, CS_GET, &name, &stmt) != CS_SUCCEED || stmt.actuallyexists != CS_TRUE ||
      stmt.command != dyn_cmd) {
    fprintf(stderr, "the statement object is not where it should be\n");
    return 1;
  }
  printf("recorded statement %s\n", statement);

  /* Leaving: the records stay for a transaction manager's clean-up; this process ends here. */
  ct_close(conn, CS_FORCE_CLOSE);
  ct_con_drop(conn);
  return 0;
}
