/*
 * client_state.h: the process-wide client-library state chosen by the first open.
 *
 * The client version in use (0 until the first successful xal_cs_ctxinit) and the global
 * context that xl_init obtains for it. Written only during the first open, under the
 * adapters' initialisation protocol; read freely afterwards.
 */
#ifndef ZORXA_CONFIG_CLIENT_STATE_H
#define ZORXA_CONFIG_CLIENT_STATE_H

#include <cstdint>

#include "zorcli/zorcli.h"

extern int32_t xal_client_version;     // client version in use; 0 at load
extern CS_CONTEXT *xal_global_context;  // global context; nullptr at load

#endif
