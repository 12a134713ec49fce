/*
 * rules.cpp: the outcome rule tables and the chains built from them.
 *
 * NOTES
 * Order is meaning here: a leading rule of a chain wins over the shared FAILURE and
 * DTM_ERROR tables, which is how rpcstat -9 reads as "busy, retry" where BUSY leads but as a
 * failed resource manager elsewhere, and rpcstat -4 as "retry" only in the attach chains.
 */
#include "dtm/rules.h"

#include <array>

#include "zorxa/xa.h"

namespace {

// Test bits, combined to say which fields a rule compares; a field whose bit is missing is
// ignored, whatever number stands in the rule. Note that R is the ret of xa__dtm_rpc and C the
// connection's rpcret.
constexpr uint8_t R = DTM_T_RET;
constexpr uint8_t T = DTM_T_TRANSTAT;
constexpr uint8_t C = DTM_T_RPCRET;
constexpr uint8_t S = DTM_T_RPCSTAT;

// Closes a table: decide stops at it without comparing anything, so each table needs one. Its xa
// counts just in the last table of a chain; in an earlier table the search moves on to the next.
constexpr DTM_RULE end_of(int32_t xa) {
  return {DTM_T_END, 0, 0, 0, 0, xa};
}
// ret 1 and rpcstat s.
constexpr DTM_RULE stat(int32_t s, int32_t xa) {
  // Does not look at rpcret or transtat, so it matches a given rpcstat whichever of S and X
  // supplied it.
  return {R | S, 1, 0, 0, s, xa};
}
// ret 1, rpcret 0 and transtat t.
constexpr DTM_RULE state(int32_t t, int32_t xa) {
  // The rpcret test matters because transtat can hold a state beside an error. S = 4 with X = -2
  // gives rpcret 1, rpcstat -2 and transtat 4: state(4) must not match, so that stat(-2) can
  // report XAER_NOTA.
  return {R | C | T, 1, t, 0, 0, xa};
}
// ret 1 and rpcret c.
constexpr DTM_RULE rpcret(int32_t c, int32_t xa) {
  return {R | C, 1, 0, c, 0, xa};
}
// ret 1, rpcret c and rpcstat s.
constexpr DTM_RULE rpcret_stat(int32_t c, int32_t s, int32_t xa) {
  return {R | C | S, 1, 0, c, s, xa};
}
// ret 1, transtat t and rpcstat s.
constexpr DTM_RULE state_stat(int32_t t, int32_t s, int32_t xa) {
  return {R | T | S, 1, t, 0, s, xa};
}

// ---- shared tables ----------------------------------------------------------------------

constexpr DTM_RULE kBusy[] = {stat(-9, XA_RETRY), end_of(XA_OK)};

// Used where the TM may be told how the branch ended, in commit, rollback and await. Alone, it is
// also the chain by which send_rpc notices that the server reports heuristic outcomes itself.
constexpr DTM_RULE kHeuristic[] = {
    stat(-257, XA_HEURHAZ), stat(-258, XA_HEURCOM), stat(-259, XA_HEURRB),
    stat(-260, XA_HEURMIX), end_of(XA_OK),
};

// The branch was completed heuristically: the server keeps it until it is forgotten, and
// nothing but a commit, rollback or forget applies to it. A request that would work on it
// (attach, prepare, one-phase commit) is the TM's protocol error, not a failed server.
constexpr DTM_RULE kHeuristicDone[] = {
    stat(-257, XAER_PROTO), stat(-258, XAER_PROTO), stat(-259, XAER_PROTO),
    stat(-260, XAER_PROTO), end_of(XA_OK),
};

// Its first rule answers ret 0 before rpcstat is looked at, so the rpcstat rules count for other
// values of ret alone. The rpcret -4 rule catches a result loop that ended with a client code
// other than 0, such as CS_CANCELED. Outside the last place in a chain the end rule's XAER_RMERR
// is not used, and the search goes on.
constexpr DTM_RULE kFailure[] = {
    {R, 0, 0, 0, 0, XAER_RMERR},
    {C, 0, 0, -4, 0, XAER_RMERR},
    {C, 0, 0, -5, 0, XAER_RMERR},
    {S, 0, 0, 0, -16777215, XAER_RMFAIL},  // 0xFF000001
    {S, 0, 0, 0, -16777214, XAER_RMFAIL},  // 0xFF000002
    {S, 0, 0, 0, -16777213, XAER_RMFAIL},  // 0xFF000003
    {S, 0, 0, 0, -5, XAER_INVAL},
    {S, 0, 0, 0, -6, XAER_RMERR},
    end_of(XAER_RMERR),
};

// The pair -2 and -128 must stand before stat(-128), or a missing branch would be reported as
// XAER_PROTO. Likewise rpcret(0) follows the state rules: it turns every state not named before it
// into XAER_PROTO, so a state rule placed after it would never be reached.
constexpr DTM_RULE kDtmError[] = {
    state_stat(-2, -128, XAER_NOTA),
    stat(-2, XAER_NOTA),
    stat(-3, XAER_DUPID),
    stat(-9, XAER_RMFAIL),
    stat(-4, XAER_PROTO),
    stat(-128, XAER_PROTO),
    stat(-1, XAER_RMERR),
    state(6, XA_RBROLLBACK),
    state(100, XAER_NOTA),
    state(101, XAER_NOTA),
    state(102, XAER_NOTA),
    state(255, XA_RETRY),
    rpcret(0, XAER_PROTO),
    end_of(XAER_RMERR),
};

// ---- leading rules of the chains ----------------------------------------------------------

constexpr DTM_RULE kBegin[] = {state(0, XA_OK), end_of(XAER_RMERR)};

// Put in front of the ordinary table, these add one accepted state under option 1: 1 after an
// attach and 2 after a detach. The states of the ordinary table stay valid behind them.
constexpr DTM_RULE kOpt1Attached[] = {state(1, XA_OK), end_of(XAER_RMERR)};
constexpr DTM_RULE kOpt1Detached[] = {state(2, XA_OK), end_of(XAER_RMERR)};

constexpr DTM_RULE kJoin[] = {state(4, XA_OK), state(3, XA_OK), state(2, XA_OK), stat(-4, XA_RETRY),
                              end_of(XAER_RMERR)};
// Like the join rules, but state 0 is accepted too; for a join that state ends as XAER_PROTO
// through rpcret(0) in DTM_ERROR.
constexpr DTM_RULE kResume[] = {state(4, XA_OK), state(3, XA_OK),    state(2, XA_OK),
                                state(0, XA_OK), stat(-4, XA_RETRY), end_of(XAER_RMERR)};

// transtat -2 with rpcstat -128 (S = -128, X = -2) means XA_RBPROTO here. As a leading rule it
// wins over DTM_ERROR, which would give XAER_NOTA.
constexpr DTM_RULE kEnd[] = {state(1, XA_OK), state(3, XA_OK), state(4, XA_OK),
                             state_stat(-2, -128, XA_RBPROTO), end_of(XAER_RMERR)};
// The states that make a normal end succeed are reported as XA_RBROLLBACK here, as the branch can
// then do nothing but roll back.
constexpr DTM_RULE kEndFail[] = {state(1, XA_RBROLLBACK), state(3, XA_RBROLLBACK),
                                 state(4, XA_RBROLLBACK), state_stat(-2, -128, XA_RBPROTO),
                                 end_of(XAER_RMERR)};
// Accepts state 1 and not 3 or 4 as the end rules do; those two reach rpcret(0) in DTM_ERROR and
// give XAER_PROTO.
constexpr DTM_RULE kSuspend[] = {state(1, XA_OK), state_stat(-2, -128, XA_RBPROTO),
                                 end_of(XAER_RMERR)};

// Differs from the commit check in its first rule: rpcstat -9 passes the check here, while the
// commit check has no rule for it and gets XAER_RMFAIL from DTM_ERROR.
constexpr DTM_RULE kPrepareCheck[] = {stat(-9, XA_OK), state(4, XA_OK),    state(3, XA_OK),
                                      state(2, XA_OK), stat(-4, XA_RETRY), end_of(XAER_RMERR)};
constexpr DTM_RULE kCommitCheck[] = {state(4, XA_OK), state(3, XA_OK), state(2, XA_OK),
                                     stat(-4, XA_RETRY), end_of(XAER_RMERR)};

constexpr DTM_RULE kMtsAttached[] = {state(1, XA_OK), end_of(XAER_RMERR)};
// rpcret 0 is enough, whatever transtat says. The pair rpcret 1 and rpcstat -256 is a read-only
// branch, which has nothing left to commit; a one-phase commit reads the same pair as plain
// success.
constexpr DTM_RULE kPrepare[] = {rpcret(0, XA_OK), rpcret_stat(1, -256, XA_RDONLY),
                                 end_of(XAER_RMERR)};
constexpr DTM_RULE kCommit[] = {rpcret(0, XA_OK), end_of(XAER_RMERR)};
constexpr DTM_RULE kCommit1pc[] = {rpcret(0, XA_OK), rpcret_stat(1, -256, XA_OK),
                                   end_of(XAER_RMERR)};
// Without this rule -128 would fall to DTM_ERROR and become XAER_PROTO. The MTS form below does
// the same for -1, which would otherwise be XAER_RMERR, and leaves -128 to DTM_ERROR.
constexpr DTM_RULE kRollback[] = {rpcret(0, XA_OK), rpcret_stat(1, -128, XA_RBOTHER),
                                  end_of(XAER_RMERR)};
constexpr DTM_RULE kRollbackMts[] = {rpcret(0, XA_OK), rpcret_stat(1, -1, XA_RBOTHER),
                                     end_of(XAER_RMERR)};
constexpr DTM_RULE kRpcretZero[] = {rpcret(0, XA_OK), end_of(XAER_RMERR)};

// Ends in XA_OK, unlike the other leading tables here, and closes its chain, so that value is
// really used: apart from -9 (retry) and -4 with rpcret 1, each outcome counts as passed.
constexpr DTM_RULE kRollbackCheck[] = {rpcret_stat(1, -4, XA_RBOTHER), end_of(XA_OK)};
// rpcret 0 means the server still answers for the branch, so the wait goes on with XA_RETRY; -2
// says that the branch is gone.
constexpr DTM_RULE kAwait[] = {rpcret(0, XA_RETRY), stat(-2, XAER_NOTA), end_of(XAER_RMERR)};
// The -2 and -3 rules repeat those of DTM_ERROR because this table is used alone; any outcome not
// named here ends as XAER_RMERR.
constexpr DTM_RULE kProbe[] = {stat(-2, XAER_NOTA), stat(-3, XAER_DUPID), rpcret(0, XA_OK),
                               end_of(XAER_RMERR)};

// ---- chains -------------------------------------------------------------------------------

template <size_t N>
using Tables = std::array<const DTM_RULE *, N>;

// The leading tables, then FAILURE and DTM_ERROR.
template <size_t N>
constexpr Tables<N + 2> lead_then_errors(const DTM_RULE *const (&lead)[N]) {
  // The leading tables keep the order given, and the two error tables follow them. FAILURE must
  // stay before DTM_ERROR so that ret 0 is settled first, and DTM_ERROR's end rule supplies the
  // chain's default.
  Tables<N + 2> t{};
  for (size_t i = 0; i < N; ++i) t[i] = lead[i];
  t[N] = kFailure;
  t[N + 1] = kDtmError;
  return t;
}

constexpr auto cBegin = lead_then_errors({kBegin});
// kHeuristicDone stands before the error tables because neither has a rule for -257 to -260;
// without it such a branch would end at the default XAER_RMERR.
constexpr auto cJoin = lead_then_errors({kJoin, kHeuristicDone});
constexpr auto cJoinOpt1 = lead_then_errors({kOpt1Attached, kJoin, kHeuristicDone});
constexpr auto cResume = lead_then_errors({kResume, kHeuristicDone});
constexpr auto cResumeOpt1 = lead_then_errors({kOpt1Attached, kResume, kHeuristicDone});
constexpr auto cEnd = lead_then_errors({kEnd});
constexpr auto cEndOpt1 = lead_then_errors({kOpt1Detached, kEnd});
constexpr auto cEndFail = lead_then_errors({kEndFail});
constexpr auto cEndFailOpt1 = lead_then_errors({kOpt1Detached, kEndFail});
constexpr auto cSuspend = lead_then_errors({kSuspend});
constexpr auto cSuspendOpt1 = lead_then_errors({kOpt1Detached, kSuspend});
constexpr auto cPrepareCheck = lead_then_errors({kPrepareCheck, kHeuristicDone});
constexpr auto cCommitCheck = lead_then_errors({kCommitCheck, kHeuristicDone});
constexpr auto cPrepare = lead_then_errors({kBusy, kPrepare, kHeuristicDone});
constexpr auto cPrepareMts = lead_then_errors({kBusy, kMtsAttached, kPrepare, kHeuristicDone});
// Takes kHeuristic where the one-phase chains take kHeuristicDone: -258 is XA_HEURCOM for a commit
// and XAER_PROTO for a one-phase commit.
constexpr auto cCommit = lead_then_errors({kBusy, kCommit, kHeuristic});
constexpr auto cCommit1pc = lead_then_errors({kBusy, kCommit1pc, kHeuristicDone});
constexpr auto cCommit1pcMts = lead_then_errors({kBusy, kMtsAttached, kCommit1pc, kHeuristicDone});
constexpr auto cRollback = lead_then_errors({kBusy, kRollback, kHeuristic});
constexpr auto cRollbackMts = lead_then_errors({kBusy, kRollbackMts, kHeuristic});
constexpr auto cForget = lead_then_errors({kRpcretZero});
// A status request is answered with the heuristic code of a branch completed by hand: the server
// holds that branch, so the answer says so rather than failing like an unusable server.
constexpr auto cStatus = lead_then_errors({kRpcretZero, kHeuristicDone});

constexpr Tables<2> cRollbackCheck = {kBusy, kRollbackCheck};
// FAILURE comes last without DTM_ERROR behind it, so its own end rule gives the default
// XAER_RMERR.
constexpr Tables<4> cAwait = {kAwait, kBusy, kHeuristic, kFailure};
constexpr Tables<1> cProbe = {kProbe};
constexpr Tables<1> cHeuristicDetect = {kHeuristic};

// dtm_rule_chain indexes by enum value, so an entry belongs at the position of its DtmChain.
// Option variants carry the name of their base chain, so the name does not tell which of the two
// was used.
constexpr DTM_RULE_CHAIN kChains[] = {
    {"BEGIN_RULES", cBegin},
    {"JOIN_RULES", cJoin},
    {"JOIN_RULES", cJoinOpt1},
    {"RESUME_RULES", cResume},
    {"RESUME_RULES", cResumeOpt1},
    {"END_RULES", cEnd},
    {"END_RULES", cEndOpt1},
    {"END_FAIL_RULES", cEndFail},
    {"END_FAIL_RULES", cEndFailOpt1},
    {"SUSPEND_RULES", cSuspend},
    {"SUSPEND_RULES", cSuspendOpt1},
    {"PREPARE_CHECK_RULES", cPrepareCheck},
    {"COMMIT_CHECK_RULES", cCommitCheck},
    {"PREPARE_RULES", cPrepare},
    {"PREPARE_RULES", cPrepareMts},
    {"COMMIT_RULES", cCommit},
    {"COMMIT_1PC_RULES", cCommit1pc},
    {"COMMIT_1PC_RULES", cCommit1pcMts},
    {"ROLLBACK_RULES", cRollback},
    {"ROLLBACK_MTS_RULES", cRollbackMts},
    {"FORGET_RULES", cForget},
    {"STATUS_RULES", cStatus},
    {"ROLLBACK_CHECK_RULES", cRollbackCheck},
    {"AWAIT_RULES", cAwait},
    {"PROBE_RULES", cProbe},
    {"HEURISTIC_DETECT_RULES", cHeuristicDetect},
};
static_assert(std::size(kChains) == static_cast<size_t>(DtmChain::kCount),
              "one chain per DtmChain, in enum order");

constexpr bool holds(const DTM_RULE &r, int32_t ret, int32_t transtat, int32_t rpc_ret,
                     int32_t rpcstat) {
  return ((r.tests & DTM_T_RET) == 0 || r.ret == ret) &&
         ((r.tests & DTM_T_TRANSTAT) == 0 || r.transtat == transtat) &&
         ((r.tests & DTM_T_RPCRET) == 0 || r.rpcret == rpc_ret) &&
         ((r.tests & DTM_T_RPCSTAT) == 0 || r.rpcstat == rpcstat);
}

// Walks the tables in order and returns the xa of the first rule that holds. If none does, last
// points to the end rule of the final table, whose xa is the default. A chain without tables
// leaves last null and gives XAER_RMERR.
constexpr int32_t decide(const DTM_RULE_CHAIN &chain, int32_t ret, int32_t transtat,
                         int32_t rpc_ret, int32_t rpcstat) {
  const DTM_RULE *last = nullptr;
  for (const DTM_RULE *table : chain.tables) {
    for (last = table; (last->tests & DTM_T_END) == 0; ++last) {
      if (holds(*last, ret, transtat, rpc_ret, rpcstat)) return last->xa;
    }
  }
  return last != nullptr ? last->xa : XAER_RMERR;
}

// The order effects the chains are built for, checked where the tables are written.
static_assert(decide(kChains[static_cast<int>(DtmChain::COMMIT_RULES)], 1, -1, 1, -9) == XA_RETRY);
// STATUS has no BUSY table, so -9 passes its leading tables and FAILURE and is matched in
// DTM_ERROR.
static_assert(decide(kChains[static_cast<int>(DtmChain::STATUS_RULES)], 1, -1, 1, -9) ==
              XAER_RMFAIL);
static_assert(decide(kChains[static_cast<int>(DtmChain::PREPARE_CHECK_RULES)], 1, -1, 1, -9) ==
              XA_OK);
static_assert(decide(kChains[static_cast<int>(DtmChain::JOIN_RULES)], 1, -1, 1, -4) == XA_RETRY);
// With the previous check this pins down -4: the join's leading rule says retry, while the end
// chain has no such rule and falls to DTM_ERROR.
static_assert(decide(kChains[static_cast<int>(DtmChain::END_RULES)], 1, -1, 1, -4) == XAER_PROTO);
static_assert(decide(kChains[static_cast<int>(DtmChain::COMMIT_RULES)], 1, -1, 1, -258) ==
              XA_HEURCOM);
static_assert(decide(kChains[static_cast<int>(DtmChain::COMMIT_1PC_RULES)], 1, -1, 1, -258) ==
              XAER_PROTO);

}  // namespace

// The reference is to a constant table with static lifetime, so callers may keep it. The index is
// not checked: chain must be below kCount.
const DTM_RULE_CHAIN &dtm_rule_chain(DtmChain chain) {
  return kChains[static_cast<int>(chain)];
}

int32_t dtm_rules_decide(DtmChain chain, int32_t ret, int32_t transtat, int32_t rpc_ret,
                         int32_t rpcstat) {
  return decide(dtm_rule_chain(chain), ret, transtat, rpc_ret, rpcstat);
}

// Turns a base chain into the variant for option 1 (join, resume, end, suspend) or for MTS
// (prepare, one-phase commit, rollback). A chain without a variant comes back unchanged, and so
// does one that is already a variant, so calling it twice does no harm.
DtmChain dtm_chain_for(DtmChain chain, bool option1, bool mts) {
  using enum DtmChain;
  switch (chain) {
    case JOIN_RULES:
      return option1 ? JOIN_OPT1_RULES : chain;
    case RESUME_RULES:
      return option1 ? RESUME_OPT1_RULES : chain;
    case END_RULES:
      return option1 ? END_OPT1_RULES : chain;
    case END_FAIL_RULES:
      return option1 ? END_FAIL_OPT1_RULES : chain;
    case SUSPEND_RULES:
      return option1 ? SUSPEND_OPT1_RULES : chain;
    case PREPARE_RULES:
      return mts ? PREPARE_MTS_RULES : chain;
    case COMMIT_1PC_RULES:
      return mts ? COMMIT_1PC_MTS_RULES : chain;
    case ROLLBACK_RULES:
      return mts ? ROLLBACK_MTS_RULES : chain;
    default:
      return chain;
  }
}
