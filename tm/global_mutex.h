/*
 * global_mutex.h: the process-wide global mutex.
 *
 * It orders the adapters' one-time initialisations and the first xa_open's choice of TM
 * type and configuration. Created once per process by the first successful
 * _zor_xa_init_global_mutex; never destroyed. The adapters' lock_global waits for it with no
 * time-out; like every kernel mutex its owner may take it again and releases it as often.
 */
#ifndef ZORXA_TM_GLOBAL_MUTEX_H
#define ZORXA_TM_GLOBAL_MUTEX_H

#include "platform/os/os.h"

// The global mutex of the process; nullptr until the first adapter open creates it.
extern zos::Mutex *xa_global_mutex;

// The name of the guard is this base, an underscore and the process id in decimal.
inline constexpr const char XA_GLOBAL_GUARD_BASE[] = "Zorlex_XA_Interface_Global_Mutex";

// Creates *global_mutex if it is still nullptr, under a guard private to the process so that
// racing first opens make exactly one. Returns 1 when *global_mutex exists afterwards and the
// guard was given back, 0 otherwise (each failure is logged here). Any thread, any time.
int _zor_xa_init_global_mutex(zos::Mutex **global_mutex);

#endif
