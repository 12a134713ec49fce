/*
 * find_connection.c: the published connection, looked up with the key of each switch.
 */
#include "find_connection.h"

#include <string.h>

/* The entry named by lrm and first (NULL: none), for the thread id of idlen bytes (CS_UNUSED:
 * none). Names longer than the store's fields cannot have been published. */
static CS_CONNECTION *lookup(CS_CONTEXT *ctx, const char *lrm, const char *first, CS_BYTE *id,
                             CS_INT idlen) {
  CS_OBJNAME name;
  memset(&name, 0, sizeof name);
  if (strlen(lrm) >= sizeof name.last_name ||
      (first != NULL && strlen(first) >= sizeof name.first_name)) {
    return NULL;
  }
  name.thinkexists = CS_FALSE;
  name.object_type = CS_CONNECTNAME;
  strcpy(name.last_name, lrm);
  name.lnlen = CS_NULLTERM;
  if (first != NULL) {
    strcpy(name.first_name, first);
    name.fnlen = CS_NULLTERM;
  } else {
    name.fnlen = CS_UNUSED;
  }
  name.scope = NULL;
  name.scopelen = CS_UNUSED;
  name.thread = id;
  name.threadlen = idlen;

  CS_OBJDATA data;
  memset(&data, 0, sizeof data);
  data.buffer = NULL;
  data.buflen = CS_UNUSED;
  if (cs__objects(ctx, CS_GET, &name, &data) != CS_SUCCEED || data.actuallyexists != CS_TRUE) {
    return NULL;
  }
  return data.connection;
}

CS_CONNECTION *find_txs_connection(CS_CONTEXT *ctx, const char *lrm) {
  /* The same identifier the library's TXS adapter takes for the thread that started. */
  CS_THREAD threads;
  CS_BYTE id[16];
  CS_INT len = 0;
  if (cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &threads, CS_UNUSED, NULL) != CS_SUCCEED ||
      threads.thread_id == NULL || threads.thread_id(id, (CS_INT)sizeof id, &len) != CS_SUCCEED ||
      len < 1 || len > (CS_INT)sizeof id) {
    return NULL;
  }
  return lookup(ctx, lrm, NULL, id, len);
}

CS_CONNECTION *find_tux_connection(CS_CONTEXT *ctx, const char *lrm) {
  return lookup(ctx, lrm, NULL, NULL, CS_UNUSED);
}

CS_CONNECTION *find_mts_connection(CS_CONTEXT *ctx, const char *lrm, const char *lookup_key) {
  return lookup(ctx, lrm, lookup_key, NULL, CS_UNUSED);
}
