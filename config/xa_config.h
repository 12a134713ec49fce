/*
 * xa_config.h: finding the xa_config file, reading its [all] section and looking up the
 * [xa] section of an LRM.
 *
 * The file is found once, by the first resource-manager open, and its path recorded for the
 * life of the process; every LRM lookup opens and reads it again by that path, so later
 * connections see edited [xa] sections. The file is read with the client library's reader
 * (intl_*); section and entry names compare ignoring letter case.
 *
 * Search (xa_config_open), when no path is recorded yet: the value of XACONFIGFILE alone;
 * else, under ZORLEX (and ZORLEX_RWL when set, left out with its separator when not):
 *   $ZORLEX/$ZORLEX_RWL/config/xa_config, $ZORLEX/$ZORLEX_RWL/xa_config,
 *   $ZORLEX/config/xa_config, $ZORLEX/xa_config.
 *
 * Thread safety: the path is written only during the first open, which the TM adapters
 * serialise; lookups run inside verbs under the serialization mutex, each with its own
 * reader state. Success flags: 1 success, 0 failure; failures are logged where detected.
 */
#ifndef ZORXA_CONFIG_XA_CONFIG_H
#define ZORXA_CONFIG_XA_CONFIG_H

#include "config/values.h"
#include "zorcli/zorcli.h"

// Storage of the configuration path: 1023 characters and the terminator.
inline constexpr int XAL_PATH_MAX = 1024;
// Longest server name that an [xa] section may give; the output holds one more.
inline constexpr int XAL_SERVER_MAX = 31;

// The recorded configuration path; empty until xa_config_open has opened a file.
const char *xal_config_path();

// Opens the configuration file into `state`: the recorded path when there is one (nothing
// logged), else the search above, recording the first candidate that opens. Returns 1 with
// the file open (the caller reads it and calls intl_close), 0 with nothing open.
int xa_config_open(INTL_STATE *state);

// Reads the first [all] section of the file open in `state`: opens the log ("logfile"),
// applies a trace flag ("traceflags"), resolves "cs_dt_info" and "properties" into
// ctx_values, and sets or clears XA_TMF_RB_OK of the active adapter ("XA_RB"). *log_set and
// *trace_set (each may be null) become 1 when the log was opened or a trace flag applied.
// Returns 1, or 0 when the reader fails or a "logfile" cannot be opened. A file without an
// [all] section is accepted.
int xal_read_all_section(INTL_STATE *state, int *log_set, int *trace_set, XC_VALUE *ctx_values);

// Finds the first [xa] section naming `lrm_name` (ignoring letter case) in the recorded file.
// Fills `server` (XAL_SERVER_MAX + 1 characters) and the three settings lists from that
// section only; every output may be null. Returns 1 when found, or when the active adapter
// makes the configuration optional and the LRM is absent (the outputs are then empty); 0
// otherwise. On a 0 the lists may hold values: the caller empties them.
int xal_lrm_lookup(const char *lrm_name, char *server, XC_VALUE *capabilities, XC_VALUE *properties,
                   XC_VALUE *options);

// Joins the non-null directories d1, d2, d3 and the file name with "/" between them. Returns
// a malloc'd text, or null when the text and its terminator would exceed XAL_PATH_MAX or
// memory is short.
char *xal_build_config_path(const char *file, const char *d1, const char *d2, const char *d3);

// A malloc'd copy of the environment variable's value (read with com_getenv), or null when
// it is unset or cannot be copied.
char *xal_getenv_copy(const char *name);

// Test support: forgets the recorded path, as at load.
void xal_test_reset_config_path();

#endif
