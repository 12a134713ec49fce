// The DTM RPCs and "sp_transactions": parameter checks, then the branch state machine of
// internal.h. Every answer is one of the shapes of reply.h: [@xactstatus] status done, or
// message @$rpcerror done when the RPC cannot run at all.
#include <algorithm>
#include <utility>

#include "internal.h"

namespace qvs {
namespace {

enum class Rpc : uint8_t {
  kBegin,
  kAttach,
  kDetach,
  kStatus,
  kPrepare,
  kCommit,
  kRollback,
  kForget
};

struct RpcDef {
  const char *name;
  Rpc rpc;
  bool claims;  // completes the branch: a scripted delay is served after the claim
};

constexpr RpcDef kRpcs[] = {
    {"$beginZorDtmXact", Rpc::kBegin, false},      {"$attachZorDtmXact", Rpc::kAttach, false},
    {"$detachZorDtmXact", Rpc::kDetach, false},    {"$statusZorDtmXact", Rpc::kStatus, false},
    {"$prepareZorDtmXact", Rpc::kPrepare, true},   {"$commitZorDtmXact", Rpc::kCommit, true},
    {"$rollbackZorDtmXact", Rpc::kRollback, true}, {"$forgetZorDtmXact", Rpc::kForget, true},
};

// @flags bits the server acts on; every other bit is ignored.
constexpr int32_t kFlagNoWait = 0x2;
constexpr int32_t kFlagFailed = 0x8;  // detach: the work failed, the branch may only roll back
constexpr int32_t kFlagOnePhase = 0x20;
constexpr int32_t kFlagAsyncAbort = 0x100;
constexpr int32_t kFlagMtsPrepare = 0x2000;
constexpr int32_t kFlagMts = 0x4000;
constexpr int32_t kFlagOpt1 = 0x80000;

// Status codes (S).
constexpr int32_t kInternal = -1;
constexpr int32_t kNoBranch = -2;
constexpr int32_t kExists = -3;
constexpr int32_t kAttachedElsewhere = -4;
constexpr int32_t kInvalid = -5;
constexpr int32_t kNoDtmRight = -6;
constexpr int32_t kBusy = -9;
constexpr int32_t kWrongState = -128;
constexpr int32_t kReadOnly = -256;

// The format field of the readiness check's probe XID (formatID -1): no TM names a branch so,
// and a branch of that name would make every check of its LRM fail for good.
constexpr std::string_view kProbeFormat = "ffffffff_";

const RpcDef *find_rpc(std::string_view name) {
  for (const RpcDef &d : kRpcs) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

// The @status values each RPC accepts.
bool status_fits(Rpc rpc, int32_t s) {
  switch (rpc) {
    case Rpc::kBegin:
      return s == 1;
    case Rpc::kAttach:
      return s == 1 || s == 6;
    case Rpc::kDetach:
      return s == 2 || s == 3 || s == 4;
    case Rpc::kStatus:
      return s == 0;
    case Rpc::kPrepare:
      return s == 7;
    case Rpc::kCommit:
      return s == 100;
    case Rpc::kRollback:
      return s == 101;
    case Rpc::kForget:
      return s == 102;
  }
  return false;
}

Reply answer(int32_t s) {
  Reply r;
  r.items.push_back(status_result(s));
  r.items.push_back(cmd_done(-1));
  return r;
}

Reply answer(int32_t s, int32_t x) {
  Reply r;
  r.items.push_back(param_result("@xactstatus", x));
  r.items.push_back(status_result(s));
  r.items.push_back(cmd_done(-1));
  return r;
}

struct Args {
  std::string name;
  int32_t mode = 0;
  int32_t status = 0;
  int32_t flags = 0;
};

struct Expected {
  const char *name;
  Type type;
};

constexpr Expected kBeginParams[] = {{"@name", Type::kChar},
                                     {"@mode", Type::kInt4},
                                     {"@status", Type::kInt4},
                                     {"@flags", Type::kInt4}};
constexpr Expected kOtherParams[] = {
    {"@name", Type::kChar}, {"@status", Type::kInt4}, {"@flags", Type::kInt4}};

bool is_state(const Branch &b, std::initializer_list<BranchState> states) {
  for (BranchState s : states) {
    if (b.state == s) return true;
  }
  return false;
}

int32_t code(BranchState s) {
  return static_cast<int32_t>(s);
}

}  // namespace

bool Engine::Impl::claims_branch(std::string_view rpc_name) {
  const RpcDef *d = find_rpc(rpc_name);
  return d != nullptr && d->claims;
}

Reply Engine::Impl::dtm_rpc(Request &r, std::string_view rpc_name,
                            const std::vector<Param> &params) {
  auto rpcerror = [&](Msg id, std::string_view arg) {
    Reply out;
    ServerMessage m = msg(id, arg, rpc_name.substr(0, 64));
    int32_t number = m.number;
    out.items.push_back(message(std::move(m)));
    out.items.push_back(param_result("@$rpcerror", number));
    out.items.push_back(cmd_done(-1));
    return out;
  };
  const RpcDef *def = find_rpc(rpc_name);
  if (def == nullptr) return rpcerror(Msg::kUnknownProcedure, rpc_name);
  if (!dtm_enabled) return rpcerror(Msg::kDtmDisabled, {});

  // Parameters: each expected one exactly once, with its type; nothing else.
  const Expected *exp = def->rpc == Rpc::kBegin ? kBeginParams : kOtherParams;
  size_t nexp = def->rpc == Rpc::kBegin ? std::size(kBeginParams) : std::size(kOtherParams);
  bool seen[4] = {};
  Args a;
  for (const Param &p : params) {
    size_t k = 0;
    while (k < nexp && p.name != exp[k].name) ++k;
    if (k == nexp) return rpcerror(Msg::kUnknownParameter, p.name);
    if (seen[k]) return rpcerror(Msg::kDuplicateParameter, p.name);
    if (p.value.type != exp[k].type || p.value.is_null) {
      return rpcerror(Msg::kBadParameterType, p.name);
    }
    seen[k] = true;
    std::string_view n = exp[k].name;
    if (n == "@name") a.name = p.value.text;
    if (n == "@mode") a.mode = p.value.i;
    if (n == "@status") a.status = p.value.i;
    if (n == "@flags") a.flags = p.value.i;
  }
  for (size_t k = 0; k < nexp; ++k) {
    if (!seen[k]) return rpcerror(Msg::kMissingParameter, exp[k].name);
  }
  if (!r.st.dtm) return answer(kNoDtmRight);
  if (a.name.empty() || a.name.size() > 255 || !status_fits(def->rpc, a.status)) {
    return answer(kInvalid);
  }

  const uint32_t me = r.st.id;
  const std::string &name = a.name;
  BranchShard &sh = shard_of(name);

  if (def->rpc == Rpc::kBegin) {
    // Looked at before the branch's shard is taken: only one shard is held at a time. Only
    // this session's requests attach it, so what is seen cannot become untrue meanwhile.
    const bool has_branch = attached_branch(r.st, false).branch != nullptr;
    std::lock_guard<std::mutex> g(sh.mu);
    if (find_branch(sh, name) != nullptr) return answer(kExists);
    if (has_branch || name.starts_with(kProbeFormat)) return answer(kWrongState);
    Branch &b = sh.branches.try_emplace(name).first->second;
    b.name = name;
    b.state = BranchState::kAttached;
    b.attached = me;
    b.opt1 = (a.flags & kFlagOpt1) != 0;
    b.mode = a.mode;
    b.txn.owner = next_owner++;
    std::lock_guard<std::mutex> n(r.st.names_mu);
    r.st.attached = name;
    return answer(0);
  }

  bool has_branch = def->rpc == Rpc::kAttach && attached_branch(r.st, false).branch != nullptr;
  std::unique_lock<std::mutex> bl(sh.mu);
  // Claims the branch for this request's completion and serves a scripted delay with the
  // shard given up; nullptr when the branch is gone meanwhile (only a close can do that).
  auto claim = [&](Branch *b, WaitEnd *w) {
    b->completing = true;
    b->completing_by = me;
    if (r.delay <= Clock::duration::zero()) return b;
    bl.unlock();
    *w = serve_delay(r);
    bl.lock();
    b = find_branch(sh, name);
    if (b == nullptr && *w == WaitEnd::kTimeout) *w = WaitEnd::kGone;
    return b;
  };
  auto unclaim = [&](Branch *b) {
    if (b != nullptr) b->completing = false;
    sh.cv.notify_all();
  };
  auto storage_failure = [&](const std::string &error) {
    Reply out = answer(kInternal);
    out.items.insert(out.items.begin(), message(msg(Msg::kStorage, error)));
    return out;
  };
  // Attach may wait for the branch to be let go, and then looks at it afresh.
  Clock::time_point attach_deadline = Clock::now() + options.attach_wait_timeout;
  for (;;) {
    Branch *b = find_branch(sh, name);
    if (b == nullptr) return def->rpc == Rpc::kDetach ? answer(kWrongState, -2) : answer(kNoBranch);
    if (b->heuristic != Heuristic::kNone) {
      if (def->rpc != Rpc::kForget) {
        return answer(old_heuristic ? kNoBranch : static_cast<int32_t>(b->heuristic));
      }
      if (b->completing) return answer(kBusy);
      WaitEnd w = WaitEnd::kTimeout;
      b = claim(b, &w);
      if (w != WaitEnd::kTimeout) {
        unclaim(b);
        return ended_reply(w);
      }
      std::string error;
      bool ok = durable(
          bl, [&](Store &s, std::string *e) { return s.remove_branch(name, e); }, &error);
      b = find_branch(sh, name);
      if (!ok) {
        unclaim(b);
        return storage_failure(error);
      }
      if (b != nullptr) erase_branch(sh, *b);
      return answer(102);
    }
    if (b->completing && b->completing_by != me) return answer(kBusy);
    const bool mine = b->attached == me;
    const bool elsewhere = b->attached != 0 && !mine;

    switch (def->rpc) {
      case Rpc::kBegin:
        return answer(kInternal);  // handled above

      case Rpc::kAttach: {
        if (mine) return a.status == 6 ? answer(code(BranchState::kAttached)) : answer(kWrongState);
        if (elsewhere) {
          if ((a.flags & kFlagNoWait) != 0) return answer(kAttachedElsewhere);
          WaitEnd w = wait(r, bl, sh.cv, attach_deadline, [&] {
            const Branch *cur = find_branch(sh, name);
            return cur == nullptr || cur->attached == 0;
          });
          if (w == WaitEnd::kTimeout) return answer(kAttachedElsewhere);
          if (w != WaitEnd::kReady) return ended_reply(w);
          // The branch this session held may have been rolled back meanwhile.
          bl.unlock();
          has_branch = attached_branch(r.st, false).branch != nullptr;
          bl.lock();
          continue;
        }
        if (has_branch) return answer(kWrongState);
        const int32_t previous = code(b->state);
        if (a.status == 1) {
          // The previous state, with or without opt1: the checks before prepare and
          // one-phase commit accept only 2, 3 or 4 from this attach.
          if (!is_state(*b, {BranchState::kDetached, BranchState::kSuspended,
                             BranchState::kSuspendedMigrate})) {
            return answer(kWrongState);
          }
          b->state = BranchState::kAttached;
          b->opt1 = (a.flags & kFlagOpt1) != 0;
        } else {
          if (!is_state(*b, {BranchState::kDetached, BranchState::kSuspended,
                             BranchState::kSuspendedMigrate, BranchState::kPrepared})) {
            return answer(kWrongState);
          }
          b->rollback_hold = true;
        }
        b->attached = me;
        b->idle_since = {};
        std::lock_guard<std::mutex> n(r.st.names_mu);
        r.st.attached = name;
        return answer(previous);
      }

      case Rpc::kDetach: {
        if (mine) {
          if (b->abort_marked) {
            erase_branch(sh, *b);
            forget_attached(r.st);
            return answer(code(BranchState::kAborting));
          }
          const int32_t s = b->opt1 ? 2 : 1;
          if ((a.flags & kFlagFailed) != 0) b->rollback_only = true;
          if (b->rollback_hold) {
            b->rollback_hold = false;
          } else {
            b->state = static_cast<BranchState>(a.status);
          }
          b->attached = 0;
          b->idle_since = Clock::now();
          forget_attached(r.st);
          sh.cv.notify_all();
          return answer(s);
        }
        if (!elsewhere && is_state(*b, {BranchState::kSuspended, BranchState::kSuspendedMigrate})) {
          const int32_t previous = code(b->state);
          if ((a.flags & kFlagFailed) != 0) b->rollback_only = true;
          b->state = BranchState::kDetached;
          return answer(b->opt1 ? 2 : previous);
        }
        return answer(kWrongState, -2);
      }

      case Rpc::kStatus:
        if (b->abort_marked) return answer(code(BranchState::kAborting));
        return answer(code(b->state));

      case Rpc::kForget:
        return answer(kWrongState);

      case Rpc::kPrepare:
      case Rpc::kCommit:
      case Rpc::kRollback:
        break;
    }

    // Completion: prepare, commit, rollback.
    const bool one_phase = def->rpc == Rpc::kCommit && (a.flags & kFlagOnePhase) != 0;
    if (def->rpc == Rpc::kRollback) {
      // A hold by another session's check is no work in progress: it does not block.
      if (elsewhere && !b->rollback_hold) {
        if ((a.flags & kFlagAsyncAbort) != 0) {
          b->abort_marked = true;
          wake_lock_waits();
          return answer(101);
        }
        return answer((a.flags & kFlagMts) != 0 ? kInternal : kWrongState);
      }
    } else {
      // The MTS forms complete a branch still attached to the asking session.
      const bool mts_own = mine && !b->rollback_hold && !b->abort_marked &&
                           ((def->rpc == Rpc::kPrepare && (a.flags & kFlagMtsPrepare) != 0) ||
                            (one_phase && (a.flags & kFlagMts) != 0));
      if (b->attached != 0 && !mts_own) return answer(kAttachedElsewhere);
      if (mts_own) {
        b->state = BranchState::kDetached;
        b->attached = 0;
        forget_attached(r.st);
      }
      if (def->rpc == Rpc::kPrepare && b->state == BranchState::kPrepared) {
        return answer(kWrongState);
      }
      if (def->rpc == Rpc::kCommit && !one_phase && b->state != BranchState::kPrepared) {
        return answer(kWrongState);
      }
    }

    WaitEnd w = WaitEnd::kTimeout;
    b = claim(b, &w);
    if (w != WaitEnd::kTimeout) {
      unclaim(b);
      return ended_reply(w);
    }
    std::string error;
    bool ok = true;
    if (b->rollback_only && (def->rpc == Rpc::kPrepare || one_phase)) {
      // Nothing of it is on disk (it was never prepared): undone by forgetting it.
      erase_branch(sh, *b);
      return answer(kNoBranch);
    }
    if (def->rpc == Rpc::kPrepare) {
      StoredBranch sb;
      {
        std::lock_guard<std::mutex> d(data_mu);
        if (!b->txn.writes.empty()) {
          sb.record = encode_branch_record(b->txn.writes, locks.held(b->txn.owner));
        }
      }
      if (sb.record.empty()) {
        erase_branch(sh, *b);
        return answer(kReadOnly);
      }
      sb.name = name;
      sb.state = code(BranchState::kPrepared);
      sb.mode = b->mode;
      sb.opt1 = b->opt1;
      ok = durable(
          bl, [&](Store &s, std::string *e) { return s.prepare(sb, e); }, &error);
      b = find_branch(sh, name);
      if (ok) {
        b->state = BranchState::kPrepared;
        b->completing = false;
        return answer(code(BranchState::kPrepared));
      }
    } else if (def->rpc == Rpc::kCommit) {
      const bool stored = b->state == BranchState::kPrepared;
      WriteSet writes;
      {
        std::lock_guard<std::mutex> d(data_mu);
        writes = b->txn.writes;
      }
      if (writes.empty() && !stored) {
        erase_branch(sh, *b);
        return answer(kReadOnly);
      }
      WriteHook h = write_hook();
      ok = durable(
          bl, [&](Store &s, std::string *e) { return s.commit(name, stored, writes, h, e); },
          &error);
      b = find_branch(sh, name);
      if (ok) {
        erase_branch(sh, *b, &writes);
        return answer(100);
      }
    } else {
      if (b->state == BranchState::kPrepared) {
        ok = durable(
            bl, [&](Store &s, std::string *e) { return s.remove_branch(name, e); }, &error);
        b = find_branch(sh, name);
      }
    }
    if (!ok) {
      unclaim(b);
      return storage_failure(error);
    }
    // Only a rollback comes here done: a prepare or a commit that succeeded answered above.
    erase_branch(sh, *b);
    return answer(101);
  }
}

Reply Engine::Impl::sp_transactions(Request &r, const std::vector<Param> &params) {
  (void)r;
  auto rpcerror = [&](Msg id, std::string_view arg) {
    Reply out;
    ServerMessage m = msg(id, arg, "sp_transactions");
    int32_t number = m.number;
    out.items.push_back(message(std::move(m)));
    out.items.push_back(param_result("@$rpcerror", number));
    out.items.push_back(cmd_done(-1));
    return out;
  };
  const Param *qt = nullptr;
  for (const Param &p : params) {
    if (p.name != "@query_type") return rpcerror(Msg::kUnknownParameter, p.name);
    if (qt != nullptr) return rpcerror(Msg::kDuplicateParameter, p.name);
    qt = &p;
  }
  if (qt == nullptr) return rpcerror(Msg::kMissingParameter, "@query_type");
  if (qt->value.type != Type::kChar || qt->value.is_null) {
    return rpcerror(Msg::kBadParameterType, "@query_type");
  }
  if (qt->value.text != "xa_recover") return rpcerror(Msg::kBadQueryType, qt->value.text);
  std::vector<std::string> names;
  for (BranchShard &sh : shards) {
    std::lock_guard<std::mutex> g(sh.mu);
    for (const auto &[name, b] : sh.branches) {
      if (b.state == BranchState::kPrepared || b.heuristic != Heuristic::kNone) {
        names.push_back(name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::vector<Value>> rows;
  rows.reserve(names.size());
  for (std::string &n : names) rows.push_back({Value::Char(std::move(n))});
  Reply out;
  // Always one row result, empty when nothing is in doubt, so that the status comes after
  // the rows where a scan looks for it.
  const int32_t n = int32_t(rows.size());
  out.items.push_back(row_result({Column{"xactname", Type::kChar, 255}}, std::move(rows)));
  out.items.push_back(cmd_done(n));
  out.items.push_back(status_result(recovery_status));
  out.items.push_back(cmd_done(-1));
  return out;
}

}  // namespace qvs
