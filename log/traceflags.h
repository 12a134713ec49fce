/*
 * traceflags.h: the trace-flag names of the "traceflags" entry and the -T option, and the
 * bits each one ORs into the trace mask.
 */
#ifndef ZORXA_LOG_TRACEFLAGS_H
#define ZORXA_LOG_TRACEFLAGS_H

#include <cstdint>

#include "log/xalog.h"

struct XALOG_TRACEFLAG {
  const char *name;
  uint32_t bits;
};

// Searched in this order; the first row whose name equals the whole token wins.
inline constexpr XALOG_TRACEFLAG xalog_traceflags[] = {
    {"xa", XAT_XA},       {"xl", XAT_XL},     {"xc", XAT_XC},
    {"cmn", XAT_CMN},  // no line is gated on this bit
    {"event", XAT_EVENT}, {"misc", XAT_MISC}, {"os", XAT_OS},
    {"xs", XAT_OS},  // another name for "os"
    {"ct", XAT_CT},       {"v", XAT_V},       {"all", 0xFFFFFFFFu},
};

#endif
