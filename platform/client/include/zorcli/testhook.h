/*
 * testhook.h: fault injection into the client library, for tests only.
 *
 * Every hook is off until a test turns it on and costs one flag test while off. Hooks are
 * process-wide; zorcli_hook_reset() turns all of them off again.
 */
#ifndef ZORCLI_TESTHOOK_H
#define ZORCLI_TESTHOOK_H

#include "zorcli/zorcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Turns every hook off. */
ZORCLI_API void zorcli_hook_reset(void);

/* Makes the named call ("ct_connect", "ct_results", "cs__objects", ...) return status instead
 * of doing its work: on its nth call from now (1 = the next call), or on every call when nth
 * is 0. One entry per call name; a new entry for the same name replaces the old one. */
ZORCLI_API void zorcli_hook_fail(const char *call, int nth, CS_RETCODE status);

/* How many times the named call has been made since the last reset. */
ZORCLI_API int zorcli_hook_calls(const char *call);

/* cs_ctx_global refuses (CS_FAIL, no context) the version while refuse is non-zero. */
ZORCLI_API void zorcli_hook_refuse_version(CS_INT version, int refuse);

/* cs_config(CS_GET, CS_THREAD_RESOURCE): 0 normal, 1 every slot empty. */
ZORCLI_API void zorcli_hook_thread_record(int empty);

/* thread_id primitive: returns status and reports length bytes (length < 0: the real length). */
ZORCLI_API void zorcli_hook_thread_id(CS_RETCODE status, CS_INT length);

/* Drops the connection now: its status reads dead and its next results fail. */
ZORCLI_API void zorcli_hook_drop_connection(CS_CONNECTION *conn);

#ifdef __cplusplus
}
#endif

#endif
