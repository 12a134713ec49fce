/*
 * os.h: the kernel services the library needs, behind one seam.
 *
 * Named and unnamed mutexes with waits, time-outs and the abandoned case, the process id,
 * the last error code, sleeping, the message box and the environment. The semantics are
 * those of kernel mutexes: the owning thread may take a mutex again and must release it as
 * often as it took it; a mutex whose owner ended while holding it is handed to the next
 * waiter with WaitResult::kAbandoned. On POSIX the mutexes are robust recursive pthread
 * mutexes; named mutexes live in a process-wide name table (names are private to the
 * process).
 *
 * Fault hook: os_fault_set() makes a named call fail its nth time from now, for tests. Off
 * by default; costs one relaxed atomic load while off. Every call is also counted
 * (os_call_count), so a test can tell how often a path reached the kernel.
 *
 * Handles: a closed handle is recycled for a later open or create, as kernel handle values
 * are; using a handle after closing it is the caller's error (it may name another mutex).
 * Closing the last handle of a mutex that another thread still owns removes its name but
 * leaves its memory allocated until the process ends: the owning thread's exit still
 * refers to it.
 */
#ifndef ZOR_PLATFORM_OS_H
#define ZOR_PLATFORM_OS_H

#include <cstdint>

namespace zos {

struct Mutex;  // opaque; one handle per open/create, closed with handle_close()

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { kObtained, kAbandoned, kTimeout, kFailed };

// Error codes reported by last_error(), numbered as the kernel does where it has a number.
inline constexpr uint32_t kErrNone = 0;
inline constexpr uint32_t kErrFileNotFound = 2;     // open of a name that does not exist
inline constexpr uint32_t kErrInvalidHandle = 6;    // a null or closed handle
inline constexpr uint32_t kErrNotEnoughMemory = 8;  // creation failed for lack of resources
inline constexpr uint32_t kErrNotOwner = 288;       // release by a thread that does not own it
inline constexpr uint32_t kErrInjected = 1460;      // a failure made by the fault hook

// Creates a mutex, not initially owned. With a name, a mutex of that name that exists
// already is opened instead (as the kernel does). nullptr on failure (see last_error()).
Mutex *mutex_create(const char *name);
// Opens an existing named mutex. nullptr with kErrFileNotFound when there is none.
Mutex *mutex_open(const char *name);
// Waits for ownership up to timeout_ms (kInfinite: no limit).
WaitResult mutex_wait(Mutex *m, uint32_t timeout_ms);
// Releases one level of ownership. false (kErrNotOwner) when the caller does not own it.
bool mutex_release(Mutex *m);
// Closes one handle. A named mutex disappears when its last handle is closed.
bool handle_close(Mutex *m);

// The error code of the calling thread's last failed call of this layer.
uint32_t last_error();
uint32_t process_id();
void sleep_ms(uint32_t ms);
// Shows text to the interactive user; here: the standard error stream, caption first.
void message_box(const char *caption, const char *text);
// The value of a variable of the process environment, or nullptr when it is unset. What the
// process set for itself counts, whichever call set it. The text stays valid at least until
// the variable changes.
const char *environment_value(const char *name);
// How many processors were idle over the last ~10 ms, rounded down: the system's own count
// of idle time, sampled by whichever caller finds the sample stale (cheap between samples).
// -1 when the system does not say. Other processes' work counts, so it is the whole
// machine's spare capacity, not this process's.
int idle_processors();

// ---- test hooks -----------------------------------------------------------------------
enum class Call { kMutexCreate, kMutexOpen, kMutexWait, kMutexRelease, kHandleClose, kCount };
// The nth call from now (1 = the next) of `call` fails with `error`; for kMutexWait the
// failure is `result` (kTimeout or kFailed). nth 0 makes every call fail.
void os_fault_set(Call call, int nth, uint32_t error, WaitResult result = WaitResult::kFailed);
void os_fault_reset();
// How many times `call` has been made (failed or not) since the last os_fault_reset().
// Counting is always on: these calls are rare (the guard and the global mutex), so a
// relaxed increment is all it costs.
int os_call_count(Call call);
// Sleep hook: when set, sleep_ms() calls it instead of sleeping (tests of long waits).
using SleepHook = void (*)(uint32_t ms);
void os_set_sleep_hook(SleepHook hook);
// The message box hook: when set, message_box() calls it instead of writing.
using MessageBoxHook = void (*)(const char *caption, const char *text);
void os_set_message_box_hook(MessageBoxHook hook);

}  // namespace zos

#endif
