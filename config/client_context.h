/*
 * client_context.h: the client context of the process, its configuration and its log.
 *
 * The first resource-manager open of a process runs, in this order:
 *   1. xal_cs_ctxinit (from the adapter open, before xa_open): chooses the client version
 *      from the open string's -V and gets the client library's global context for it; the
 *      version is recorded in xal_client_version (config/client_state.h) and never chosen
 *      again;
 *   2. xal_configure (first xa_open): finds and reads the xa_config file's [all] section,
 *      opens the log and applies the -T trace options;
 *   3. xl_init (first xa_open, right after): initialises the client library on the global
 *      context (xal_global_context), switches its diagnostics to inline handling, applies
 *      the context settings and makes the LRM registry empty.
 *
 * Threads: steps 1 to 3 run inside the adapters' initialisation protocol and the first
 * xa_open (under the global and the serialization mutex); the state they write is read
 * freely afterwards. Results: xal_cs_ctxinit returns a client status, the others 1 or 0.
 */
#ifndef ZORXA_CONFIG_CLIENT_CONTEXT_H
#define ZORXA_CONFIG_CLIENT_CONTEXT_H

#include <cstdint>

#include "config/values.h"
#include "zorcli/zorcli.h"
#include "zorxa/zorxa.h"

// Version chosen when the open string names none.
inline constexpr int32_t XAL_DEFAULT_CLIENT_VERSION = CS_VERSION_150;

// The client version a -V identifier selects (exact, case-sensitive comparison of the token
// that starts at text); 0 for an unknown identifier.
int32_t xal_version_of(const char *text);

// xal_cs_ctxinit(open_info, ctx) is exported (zorxa/zorxa.h): 1 with *ctx the global context
// of the client version in use; otherwise 0 or the client library's status, *ctx null.

// Reads the configuration for this open string: the [all] section into ctx_values (a
// settings list of the caller), the log (its "logfile", else the first -L, else the default
// name) and the trace flags (its "traceflags", else every -T). 1 for success, 0 otherwise.
int xal_configure(const char *open_info, XC_VALUE *ctx_values);

// Initialises the client library on the global context and creates the empty registry.
// ctx_values holds the context settings read by xal_configure. 1 for success, 0 otherwise.
int xl_init(const XC_VALUE *ctx_values);

// Opens the log named by the first -L option of open_info, or default_name when that name
// is empty or there is no -L. Returns the result of xalog_open_file.
int xal_log_option(const char *open_info, const char *default_name);

// Adds the trace flag of every -T option of open_info.
void xal_trace_options(const char *open_info);

#endif
