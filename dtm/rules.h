/*
 * rules.h: the outcome rules that turn the summary of a DTM request into an XA code.
 *
 * A rule tests any of four values for equality: the request's result `ret` and the
 * connection's outcome fields transtat, rpcret and rpcstat. Rules are grouped in tables; a
 * table ends with a terminator carrying the table's default. A chain is an ordered list of
 * tables: the first rule, in chain order, whose tests all hold gives the code; when none
 * holds the default of the chain's last table does (the terminators of earlier tables never
 * match).
 *
 * Variants that depend on LRM option 1 or on the MTS adapter are chains of their own, so the
 * mapping reads nothing but the chain, ret and the outcome fields: the caller picks the
 * variant (dtm_chain_for).
 *
 * All of it is constant data; any thread may read it at any time.
 */
#ifndef ZORXA_DTM_RULES_H
#define ZORXA_DTM_RULES_H

#include <cstdint>
#include <span>

// Which values a rule tests.
inline constexpr uint8_t DTM_T_RET = 0x1;
inline constexpr uint8_t DTM_T_TRANSTAT = 0x2;
inline constexpr uint8_t DTM_T_RPCRET = 0x4;
inline constexpr uint8_t DTM_T_RPCSTAT = 0x8;
inline constexpr uint8_t DTM_T_END = 0x80;  // the terminator; `xa` is the table's default

struct DTM_RULE {
  uint8_t tests;
  int32_t ret;
  int32_t transtat;
  int32_t rpcret;
  int32_t rpcstat;
  int32_t xa;
};

struct DTM_RULE_CHAIN {
  const char *name;
  std::span<const DTM_RULE *const> tables;
};

enum class DtmChain : uint8_t {
  BEGIN_RULES,
  JOIN_RULES,
  JOIN_OPT1_RULES,
  RESUME_RULES,
  RESUME_OPT1_RULES,
  END_RULES,
  END_OPT1_RULES,
  END_FAIL_RULES,
  END_FAIL_OPT1_RULES,
  SUSPEND_RULES,
  SUSPEND_OPT1_RULES,
  PREPARE_CHECK_RULES,
  COMMIT_CHECK_RULES,
  PREPARE_RULES,
  PREPARE_MTS_RULES,
  COMMIT_RULES,
  COMMIT_1PC_RULES,
  COMMIT_1PC_MTS_RULES,
  ROLLBACK_RULES,
  ROLLBACK_MTS_RULES,
  FORGET_RULES,
  STATUS_RULES,
  ROLLBACK_CHECK_RULES,
  AWAIT_RULES,
  PROBE_RULES,
  HEURISTIC_DETECT_RULES,
  kCount,
};

// The chain's tables, in scan order.
const DTM_RULE_CHAIN &dtm_rule_chain(DtmChain chain);

// The code the chain gives for these values (the scan described above).
int32_t dtm_rules_decide(DtmChain chain, int32_t ret, int32_t transtat, int32_t rpcret,
                         int32_t rpcstat);

// The variant of a chain that has one: JOIN, RESUME, END, END_FAIL and SUSPEND with option 1;
// PREPARE and COMMIT_1PC under MTS. Other chains come back unchanged.
DtmChain dtm_chain_for(DtmChain chain, bool option1, bool mts);

#endif
