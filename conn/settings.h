/*
 * settings.h: applying settings lists to a connection or the client context.
 *
 * An entry applies when its kind holds every bit of the mask, so the caller picks a phase
 * (before or after the login, context) and a source (built in first, configured, built in
 * last) with one mask. A configured value therefore replaces a built-in one applied before
 * the configured entries, but not one applied after them.
 *
 * The entry's kind chooses the client call, first match wins:
 *   property + connection   ct_con_props(xc_conn)
 *   property + context      ct_config(global context)
 *   date/time conversion    cs_dt_info(global context)
 *   option + connection     ct_options(xc_conn)
 *   capability + connection ct_capability(xc_conn, response capability)
 * Any other kind is skipped.
 */
#ifndef ZORXA_CONN_SETTINGS_H
#define ZORXA_CONN_SETTINGS_H

#include <cstdint>

#include "config/values.h"
#include "conn/connection.h"

// The built-in settings: 14 entries and the end marker. Integers only.
inline constexpr int XC_BUILTIN_COUNT = 14;
extern const XC_VALUE XC_BUILTIN_VALUES[XC_BUILTIN_COUNT + 1];

// Applies the entries of list (up to its end marker) whose kind holds all bits of mask.
// conn may be null when mask holds XC_KIND_CONTEXT (entries that need a connection are then
// skipped). Returns 1, or 0 as soon as a required entry fails; a failing entry that is not
// required is only traced.
int xc_set_values(XA_CONNECTION *conn, const XC_VALUE *list, uint32_t mask);

#endif
