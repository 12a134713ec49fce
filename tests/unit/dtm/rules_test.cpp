// The outcome rule chains: which XA code each chain gives for ret and the outcome fields.
#include "dtm/rules.h"

#include <gtest/gtest.h>

#include "conn/connection.h"
#include "dtm/rpc.h"
#include "log/codenames.h"
#include "zorxa/xa.h"

namespace {

using enum DtmChain;

struct Case {
  DtmChain chain;
  int32_t ret, transtat, rpcret, rpcstat;
  int32_t want;
};

std::string describe(const Case &c) {
  return std::string(dtm_rule_chain(c.chain).name) + " ret=" + std::to_string(c.ret) +
         " transtat=" + std::to_string(c.transtat) + " rpcret=" + std::to_string(c.rpcret) +
         " rpcstat=" + std::to_string(c.rpcstat);
}

void expect_cases(std::initializer_list<Case> cases) {
  for (const Case &c : cases) {
    XA_CONNECTION conn{};
    conn.transtat = c.transtat;
    conn.rpcret = c.rpcret;
    conn.rpcstat = c.rpcstat;
    EXPECT_EQ(dtm_ret_to_xa(c.chain, &conn, c.ret), c.want)
        << describe(c) << " gives " << xacmn_xareturn_name(dtm_ret_to_xa(c.chain, &conn, c.ret));
  }
}

// The shared tables as every chain that ends with them sees them.
TEST(DtmRules, FailureAndDtmErrorTables) {
  expect_cases({
      {STATUS_RULES, 0, 0, 0, 0, XAER_RMERR},  // ret 0 decides before the fields are read
      {STATUS_RULES, -205, 0, -4, 0, XAER_RMERR},
      {STATUS_RULES, 1, -1, -5, 0, XAER_RMERR},
      {STATUS_RULES, 1, -1, 1, -16777215, XAER_RMFAIL},
      {STATUS_RULES, 1, -1, 1, -16777214, XAER_RMFAIL},
      {STATUS_RULES, 1, -1, 1, -16777213, XAER_RMFAIL},
      {STATUS_RULES, 1, -1, 1, -5, XAER_INVAL},
      {STATUS_RULES, 1, -1, 1, -6, XAER_RMERR},
      {STATUS_RULES, 1, -2, 1, -128, XAER_NOTA},  // before the plain -128 rule
      {STATUS_RULES, 1, 7, 1, -128, XAER_PROTO},
      {STATUS_RULES, 1, -1, 1, -2, XAER_NOTA},
      {STATUS_RULES, 1, -1, 1, -3, XAER_DUPID},
      {STATUS_RULES, 1, -1, 1, -9, XAER_RMFAIL},
      {STATUS_RULES, 1, -1, 1, -4, XAER_PROTO},
      {STATUS_RULES, 1, -1, 1, -1, XAER_RMERR},
      {BEGIN_RULES, 1, 6, 0, 0, XA_RBROLLBACK},
      {BEGIN_RULES, 1, 100, 0, 0, XAER_NOTA},
      {BEGIN_RULES, 1, 101, 0, 0, XAER_NOTA},
      {BEGIN_RULES, 1, 102, 0, 0, XAER_NOTA},
      {BEGIN_RULES, 1, 255, 0, 0, XA_RETRY},
      {BEGIN_RULES, 1, 5, 0, 0, XAER_PROTO},  // rpcret 0 in an unknown state
      {BEGIN_RULES, 1, 5, 1, 7, XAER_RMERR},  // nothing applies: the default
  });
}

TEST(DtmRules, LeadingRulesWinOverTheSharedTables) {
  expect_cases({
      // rpcstat -9: busy where BUSY leads, a failed RM elsewhere, fine before prepare.
      {COMMIT_RULES, 1, -1, 1, -9, XA_RETRY},
      {PREPARE_RULES, 1, -1, 1, -9, XA_RETRY},
      {ROLLBACK_RULES, 1, -1, 1, -9, XA_RETRY},
      {COMMIT_1PC_RULES, 1, -1, 1, -9, XA_RETRY},
      {STATUS_RULES, 1, -1, 1, -9, XAER_RMFAIL},
      {END_RULES, 1, -1, 1, -9, XAER_RMFAIL},
      {PREPARE_CHECK_RULES, 1, -1, 1, -9, XA_OK},
      {COMMIT_CHECK_RULES, 1, -1, 1, -9, XAER_RMFAIL},
      // rpcstat -4: retry in the attach chains, a protocol error elsewhere.
      {JOIN_RULES, 1, -1, 1, -4, XA_RETRY},
      {RESUME_RULES, 1, -1, 1, -4, XA_RETRY},
      {PREPARE_CHECK_RULES, 1, -1, 1, -4, XA_RETRY},
      {COMMIT_CHECK_RULES, 1, -1, 1, -4, XA_RETRY},
      {END_RULES, 1, -1, 1, -4, XAER_PROTO},
      {COMMIT_RULES, 1, -1, 1, -4, XAER_PROTO},
      // The end chains read "not attached here" as a protocol rollback.
      {END_RULES, 1, -2, 1, -128, XA_RBPROTO},
      {END_FAIL_RULES, 1, -2, 1, -128, XA_RBPROTO},
      {SUSPEND_RULES, 1, -2, 1, -128, XA_RBPROTO},
      // A leading rule needs ret 1: a failed request falls through to FAILURE.
      {COMMIT_RULES, 0, -1, 0, 0, XAER_RMERR},
      {BEGIN_RULES, 0, 0, 0, 0, XAER_RMERR},
  });
}

TEST(DtmRules, BranchStatesPerChain) {
  expect_cases({
      {BEGIN_RULES, 1, 0, 0, 0, XA_OK},
      {BEGIN_RULES, 1, -1, 1, -3, XAER_DUPID},
      {JOIN_RULES, 1, 2, 0, 0, XA_OK},
      {JOIN_RULES, 1, 3, 0, 0, XA_OK},
      {JOIN_RULES, 1, 4, 0, 0, XA_OK},
      {JOIN_RULES, 1, 0, 0, 0, XAER_PROTO},
      {RESUME_RULES, 1, 0, 0, 0, XA_OK},
      {END_RULES, 1, 1, 0, 0, XA_OK},
      {END_RULES, 1, 3, 0, 0, XA_OK},
      {END_RULES, 1, 2, 0, 0, XAER_PROTO},
      {END_FAIL_RULES, 1, 1, 0, 0, XA_RBROLLBACK},
      {END_FAIL_RULES, 1, 3, 0, 0, XA_RBROLLBACK},
      {SUSPEND_RULES, 1, 1, 0, 0, XA_OK},
      {SUSPEND_RULES, 1, 3, 0, 0, XAER_PROTO},
      {PREPARE_CHECK_RULES, 1, 2, 0, 0, XA_OK},
      {PREPARE_CHECK_RULES, 1, 1, 0, 0, XAER_PROTO},
      {COMMIT_CHECK_RULES, 1, 4, 0, 0, XA_OK},
      {PREPARE_RULES, 1, 7, 0, 0, XA_OK},
      {PREPARE_RULES, 1, -1, 1, -256, XA_RDONLY},
      {COMMIT_1PC_RULES, 1, -1, 1, -256, XA_OK},
      {PREPARE_RULES, 1, 1, 0, 0, XA_OK},  // rpcret 0 is enough without MTS
      {COMMIT_RULES, 1, 100, 0, 0, XA_OK},
      {COMMIT_RULES, 1, -1, 1, -258, XA_HEURCOM},
      {COMMIT_RULES, 1, -1, 1, -257, XA_HEURHAZ},
      {COMMIT_RULES, 1, -1, 1, -259, XA_HEURRB},
      {COMMIT_RULES, 1, -1, 1, -260, XA_HEURMIX},
      {COMMIT_RULES, 1, -1, 1, -128, XAER_PROTO},
      {ROLLBACK_RULES, 1, 101, 0, 0, XA_OK},
      {ROLLBACK_RULES, 1, -1, 1, -128, XA_RBOTHER},
      {ROLLBACK_RULES, 1, -1, 1, -1, XAER_RMERR},
      {ROLLBACK_RULES, 1, -1, 1, -259, XA_HEURRB},
      {ROLLBACK_MTS_RULES, 1, -1, 1, -1, XA_RBOTHER},
      {ROLLBACK_MTS_RULES, 1, -1, 1, -128, XAER_PROTO},
      {FORGET_RULES, 1, 102, 0, 0, XA_OK},
      {FORGET_RULES, 1, -1, 1, -128, XAER_PROTO},
      {STATUS_RULES, 1, 7, 0, 0, XA_OK},
  });
}

// A heuristically completed branch answers every RPC but forget with its code. Commit and
// rollback report the outcome; the requests that would work on the branch are the TM's
// protocol error, whatever the heuristic.
TEST(DtmRules, HeuristicCodesOutsideCommitAndRollbackAreProtocolErrors) {
  for (int32_t code : {-257, -258, -259, -260}) {
    SCOPED_TRACE(code);
    expect_cases({
        {JOIN_RULES, 1, -1, 1, code, XAER_PROTO},
        {JOIN_OPT1_RULES, 1, -1, 1, code, XAER_PROTO},
        {RESUME_RULES, 1, -1, 1, code, XAER_PROTO},
        {RESUME_OPT1_RULES, 1, -1, 1, code, XAER_PROTO},
        {PREPARE_CHECK_RULES, 1, -1, 1, code, XAER_PROTO},
        {COMMIT_CHECK_RULES, 1, -1, 1, code, XAER_PROTO},
        {PREPARE_RULES, 1, -1, 1, code, XAER_PROTO},
        {PREPARE_MTS_RULES, 1, -1, 1, code, XAER_PROTO},
        {COMMIT_1PC_RULES, 1, -1, 1, code, XAER_PROTO},
        {COMMIT_1PC_MTS_RULES, 1, -1, 1, code, XAER_PROTO},
        // A status names the branch as held by the server; the end keeps its chain.
        {STATUS_RULES, 1, -1, 1, code, XAER_PROTO},
        {END_RULES, 1, -1, 1, code, XAER_RMERR},
    });
  }
}

TEST(DtmRules, ChainsWithTheirOwnDefaults) {
  expect_cases({
      {ROLLBACK_CHECK_RULES, 1, -1, 1, -9, XA_RETRY},
      {ROLLBACK_CHECK_RULES, 1, -1, 1, -4, XA_RBOTHER},
      {ROLLBACK_CHECK_RULES, 1, 7, 0, 0, XA_OK},
      {ROLLBACK_CHECK_RULES, 0, 0, -4, 0, XA_OK},  // even a failed check lets rollback go
      {ROLLBACK_CHECK_RULES, 1, -1, 1, -2, XA_OK},
      {AWAIT_RULES, 1, 7, 0, 0, XA_RETRY},  // still there: keep polling
      {AWAIT_RULES, 1, -1, 1, -2, XAER_NOTA},
      {AWAIT_RULES, 1, -1, 1, -9, XA_RETRY},
      {AWAIT_RULES, 1, -1, 1, -258, XA_HEURCOM},
      {AWAIT_RULES, 1, -1, 1, -5, XAER_INVAL},
      {AWAIT_RULES, 0, 0, -4, 0, XAER_RMERR},
      {AWAIT_RULES, 1, -1, 1, -3, XAER_RMERR},  // no DTM_ERROR table here
      {PROBE_RULES, 1, -1, 1, -2, XAER_NOTA},
      {PROBE_RULES, 1, -1, 1, -3, XAER_DUPID},
      {PROBE_RULES, 1, 2, 0, 0, XA_OK},
      {PROBE_RULES, 1, -1, 1, -6, XAER_RMERR},
      {PROBE_RULES, 0, -1, -2, 12, XAER_RMERR},
      {PROBE_RULES, 1, -1, 1, -16777215, XAER_RMERR},  // no FAILURE table either
      {HEURISTIC_DETECT_RULES, 1, -1, 1, -258, XA_HEURCOM},
      {HEURISTIC_DETECT_RULES, 1, -1, 1, -260, XA_HEURMIX},
      {HEURISTIC_DETECT_RULES, 0, -1, 1, -258, XA_OK},
      {HEURISTIC_DETECT_RULES, 1, -1, 1, -128, XA_OK},
  });
}

TEST(DtmRules, OptionOneAndMtsVariants) {
  struct Variant {
    DtmChain chain;
    bool option1, mts;
    int32_t transtat;
    int32_t want;
  };
  // The option-1 rule accepts the state the server reports after the request.
  const Variant variants[] = {
      {JOIN_RULES, false, false, 1, XAER_PROTO},
      {JOIN_RULES, true, false, 1, XA_OK},
      {RESUME_RULES, false, false, 1, XAER_PROTO},
      {RESUME_RULES, true, false, 1, XA_OK},
      {END_RULES, false, false, 2, XAER_PROTO},
      {END_RULES, true, false, 2, XA_OK},
      {END_FAIL_RULES, false, false, 2, XAER_PROTO},
      {END_FAIL_RULES, true, false, 2, XA_OK},
      {SUSPEND_RULES, false, false, 2, XAER_PROTO},
      {SUSPEND_RULES, true, false, 2, XA_OK},
      {END_FAIL_RULES, true, false, 1, XA_RBROLLBACK},
      {JOIN_RULES, false, true, 1, XAER_PROTO},  // MTS alone changes no attach chain
  };
  for (const Variant &v : variants) {
    const DtmChain c = dtm_chain_for(v.chain, v.option1, v.mts);
    EXPECT_EQ(dtm_rules_decide(c, 1, v.transtat, 0, 0), v.want)
        << dtm_rule_chain(v.chain).name << " option1=" << v.option1 << " mts=" << v.mts;
  }
  EXPECT_EQ(dtm_chain_for(PREPARE_RULES, false, true), PREPARE_MTS_RULES);
  EXPECT_EQ(dtm_chain_for(COMMIT_1PC_RULES, false, true), COMMIT_1PC_MTS_RULES);
  EXPECT_EQ(dtm_chain_for(ROLLBACK_RULES, false, true), ROLLBACK_MTS_RULES);
  EXPECT_EQ(dtm_chain_for(PREPARE_RULES, true, false), PREPARE_RULES);
  // Both prepare variants accept rpcret 0 and reject a busy branch first.
  EXPECT_EQ(dtm_rules_decide(PREPARE_MTS_RULES, 1, 1, 0, 0), XA_OK);
  EXPECT_EQ(dtm_rules_decide(PREPARE_MTS_RULES, 1, -1, 1, -9), XA_RETRY);
  EXPECT_EQ(dtm_rules_decide(COMMIT_1PC_MTS_RULES, 1, -1, 1, -256), XA_OK);
}

}  // namespace
