/*
 * internal.h: what the files of the OS layer share and nobody else sees.
 */
#ifndef ZOR_PLATFORM_OS_INTERNAL_H
#define ZOR_PLATFORM_OS_INTERNAL_H

#include <cstdint>

#include "platform/os/os.h"

namespace zos::detail {

void set_last_error(uint32_t error);

// Counts the call and tells whether the fault hook fails it now. When it does, *error is the
// error to report and *result the outcome of a failed wait.
bool fault_fires(Call call, uint32_t *error, WaitResult *result);
// fault_fires for the calls that fail with an error alone: records it as the last error.
bool fault_injected(Call call);

}  // namespace zos::detail

#endif
