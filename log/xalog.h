/*
 * xalog.h: the process-wide log and its trace flags.
 *
 * One log per process: a file opened for appending or the standard error stream, opened once
 * by xalog_open_file and never closed. Before it is open, error lines (negative categories)
 * go to the message box and all other lines are dropped. A log file that is renamed or
 * removed (a rotation) is opened afresh by its path within a second, at the next line.
 *
 * Line format: "<time>: 0x<pid>,<thread>: [<function>/<line>] <category>: <text>\n", written
 * at once. Lines of different threads and processes never mix: each is one append.
 *
 * Gating: a traced function tests its area's bit once on entry (xalog_on), logs "Enter" and,
 * on every return, its result. A gated line costs one mask test when its bits are off; the
 * XALOG_TRACE macro formats nothing in that case.
 */
#ifndef ZORXA_LOG_XALOG_H
#define ZORXA_LOG_XALOG_H

#include <atomic>
#include <cstdint>

#include "platform/os/format.h"
#include "zorxa/zorxa.h"

// Trace-flag bits of the trace mask.
inline constexpr uint32_t XAT_XA = 0x1;
inline constexpr uint32_t XAT_XL = 0x2;
inline constexpr uint32_t XAT_XC = 0x4;
inline constexpr uint32_t XAT_OS = 0x8;
inline constexpr uint32_t XAT_MISC = 0x10;
inline constexpr uint32_t XAT_EVENT = 0x20;
inline constexpr uint32_t XAT_V = 0x40;
inline constexpr uint32_t XAT_CMN = 0x400;
inline constexpr uint32_t XAT_CT = 0x800;

// The trace mask: 0 at load; bits are only ever added.
extern std::atomic<uint32_t> xalog_trace_mask;

// True when every bit of `bits` is set in the trace mask.
inline bool xalog_on(uint32_t bits) {
  return (xalog_trace_mask.load(std::memory_order_relaxed) & bits) == bits;
}

// Formats with printf rules and writes one line through xalog_msg. Cold: a verb logs only
// when something went wrong or a trace is on, so the compiler moves every call site's code
// out of the verbs' straight path, which then spans fewer cache lines.
[[gnu::cold]] void xalog_fmt(const char *function, int line, int category, const char *fmt, ...)
    ZOS_PRINTF_FORMAT(4, 5);

// Applies the trace-flag name at the start of text; returns the character that ended it.
const char *xalog_add_traceflag(const char *text);

// Upper-case hex of at most 64 bytes, "." before every fourth byte; out holds 144 chars.
void xalog_hex(char *out, const unsigned char *bytes, int count);

// Shows text to the user (caption "Zorlex XA Interface Library") and waits.
void xalog_message_box(const char *text);

// One-line banner naming the library, its version and its build.
const char *xa_version_banner();

// Test support: forgets the open log (the stream is not closed when it is stderr) and clears
// the trace mask, so that a test can start from the state at load.
void xalog_test_reset();
// Test support: the clock (milliseconds, steady) that paces the rotation check; null puts the
// system's back. A log opened while a clock is set takes its first check from it.
using XalogClock = uint64_t (*)();
void xalog_test_set_clock(XalogClock clock);
// Test support: how many lines were formatted by xalog_fmt and written by xalog_msg.
uint64_t xalog_test_format_count();

// Writes a line formatted only when `bits` are all on. `cat` is the category.
#define XALOG_TRACE(bits, cat, fn, ...)                                \
  do {                                                                 \
    if (xalog_on(bits)) xalog_fmt((fn), __LINE__, (cat), __VA_ARGS__); \
  } while (0)

// Writes a line unconditionally (errors, warnings, messages, notes).
#define XALOG(cat, fn, ...) xalog_fmt((fn), __LINE__, (cat), __VA_ARGS__)

#endif
