/*
 * tm_kit.h: the transaction manager's side of the examples, and their scratch servers.
 *
 * What a TM does around the application: it loads the XA library by the path it is
 * configured with, takes a switch table, and drives branches through it with XIDs of its
 * own. The examples set up their own servers in a scratch folder (interfaces file, xa_config
 * pointed to by XACONFIGFILE, a login for the TM) and read back what was committed on a
 * connection of their own, outside any branch.
 */
#ifndef ZORXA_EXAMPLES_TM_KIT_H
#define ZORXA_EXAMPLES_TM_KIT_H

#include <stddef.h>

#include "zorcli/embedded.h" /* zorcli_embedded_add_user, for the scratch servers */
#include "zorcli/zorcli.h"
#include "zorxa/xa.h"

#define KIT_PATH 512

struct kit_scratch {
  char dir[KIT_PATH - 16]; /* room for the file names after it */
  char interfaces[KIT_PATH];
  char xa_config[KIT_PATH];
};

/* A new folder under $TMPDIR (or /tmp) with an interfaces file of the given lines and an
 * xa_config whose [all] section points at it and at the log xa.log of the folder, followed
 * by the given [xa] sections; XACONFIGFILE names it from then on. 1 on success. */
int kit_scratch_make(struct kit_scratch *s, const char *interfaces_lines, const char *xa_sections);
/* Removes the folder and what is in it. */
void kit_scratch_remove(const struct kit_scratch *s);

/* The XA library at path (the soname path a TM is given) and its switch table `symbol`;
 * NULL with the reason on the standard error stream. The library stays loaded. */
struct xa_switch_t *kit_load_switch(const char *path, const char *symbol, void **handle);
/* The library's client context for the open string, through its xal_cs_ctxinit export. */
CS_CONTEXT *kit_library_context(void *handle, const char *open_string);

/* An XID of the examples' format: gtrid and bqual texts of at most 64 bytes each. */
XID kit_xid(const char *gtrid, const char *bqual);

/* 1 when rc is wanted; else 0 after a line naming the verb and both codes. */
int kit_expect(const char *verb, int rc, int wanted);

/* Runs one command; the number of rows (0 or 1 for "select KEY"), -1 when it failed. The
 * value column of the last row goes into value. */
int kit_run(CS_CONNECTION *conn, const char *text, char *value, size_t size);

/* A context of the examples' own, on the scratch interfaces file, for setting up servers and
 * reading back; and a connection of that context. NULL on failure. */
CS_CONTEXT *kit_own_context(const struct kit_scratch *s);
CS_CONNECTION *kit_own_connection(CS_CONTEXT *ctx, const char *server, const char *user,
                                  const char *password);
/* Ends and frees a context of kit_own_context; NULL is nothing to do. */
void kit_own_context_drop(CS_CONTEXT *ctx);
/* 1 when the row `key` of server holds `wanted`, read on a connection of ctx outside any
 * branch; else 0 after a line saying so. */
int kit_committed(CS_CONTEXT *ctx, const char *server, const char *user, const char *password,
                  const char *key, const char *wanted);

/* The password of the examples' login: $QVS_PASSWORD, which must be set. */
const char *kit_password(void);

#endif
