/*
 * codenames.h: names of codes and the argument texts of log lines.
 *
 * Returned texts live in storage private to the calling thread and stay valid until the same
 * function is called again on that thread. xacmn_log_value, xacmn_log_xareturn and
 * xacmn_log_csreturn share one buffer, so one log line may hold only one of those three.
 */
#ifndef ZORXA_LOG_CODENAMES_H
#define ZORXA_LOG_CODENAMES_H

#include <cstdint>

#include "zorxa/zorxa.h"

struct XA_CODE_NAME {
  const char *name;  // nullptr ends a table
  int32_t code;
};

extern const XA_CODE_NAME xa_xareturn_names[];
extern const XA_CODE_NAME xa_csreturn_names[];
extern const XA_CODE_NAME xa_csversion_names[];
extern const XA_CODE_NAME xa_tmflag_names[];

// The name of the first row with this code, or "Unknown".
const char *xacmn_code_name(const XA_CODE_NAME *table, int32_t code);
// "[NAME]" for an XA return or XCRET code.
const char *xacmn_xareturn_name(int32_t code);
// "[NAME]" for a client status.
const char *xacmn_csreturn_name(int32_t status);
// "return, retstat: %d ([NAME])" for a client status or success flag.
const char *xacmn_log_csreturn(int32_t status);
// The client version's name without brackets, or "Unknown".
const char *xacmn_csversion_name(int32_t version);
// "[TMJOIN|...]" in table order; "[]" for 0.
const char *xacmn_log_tmflags(long flags);
// "value: %lx " for a non-zero value, "value: <nil>" for zero.
const char *xacmn_log_value(uintptr_t value);

#endif
