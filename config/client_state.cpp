/*
 * Constant initialisers, so both values hold before any dynamic initialisation runs.
 */
#include "config/client_state.h"

int32_t xal_client_version = 0;
CS_CONTEXT *xal_global_context = nullptr;
