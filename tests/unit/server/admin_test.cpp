// Logins, the system queries, "sp_transactions", and administration with fault injection,
// through the C++ API and the admin command set.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace qvs::test {
namespace {

using AdminTest = EngineTest;

// Null when the reply holds no row result, for example after an error, so tests assert on it
// before reading rows that may be absent.
const Item *rows(const Reply &r) {
  return r.first(ItemKind::kRowResult);
}

std::vector<Param> recover_params() {
  return {Param{"@query_type", Value::Char("xa_recover"), 255}};
}

// Leaves a branch prepared and detached, so the session is free to begin another. The expected
// statuses are 0 for the begin, 1 for the detach and 7 for the prepare. Callers give each branch
// in a test its own key. A failed ASSERT returns from this helper only, not from the test that
// called it.
void prepared(Session &s, const std::string &name, const std::string &key) {
  ASSERT_EQ(S(dtm(s, kBegin, name, 1, 0x10)), 0);
  ASSERT_EQ(done_count(s.language("insert " + key + " v")), 1);
  ASSERT_EQ(S(dtm(s, kDetach, name, 2, 0)), 1);
  ASSERT_EQ(S(dtm(s, kPrepare, name, 7, 0)), 7);
}

TEST_F(AdminTest, LoginsAreCheckedAndCanBeRefused) {
  EXPECT_EQ(engine_->login("tm", "wrong", "x").refusal.number, num(Msg::kLoginFailed));
  // An unknown user gets the same number as a wrong password, so the refusal does not tell which
  // of the two was wrong.
  EXPECT_EQ(engine_->login("nobody", "tm-secret", "x").refusal.number, num(Msg::kLoginFailed));
  EXPECT_EQ(engine_->login("tm", "", "x").session, nullptr);
  LoginResult ok = engine_->login("tm", "tm-secret", "my app");
  ASSERT_NE(ok.session, nullptr);
  EXPECT_EQ(ok.session->application(), "my app");
  // The server name is left unset here. The engine fills in its own before sending the refusal, as
  // the check on refusal.server shows.
  ServerMessage m;
  m.number = 4711;
  m.severity = 14;
  m.text = "go away";
  engine_->refuse_logins(true, m);
  LoginResult no = engine_->login("tm", "tm-secret", "x");
  EXPECT_EQ(no.session, nullptr);
  EXPECT_EQ(no.refusal.number, 4711);
  EXPECT_EQ(no.refusal.server, engine_->server_name());
  engine_->refuse_logins(false);
  EXPECT_NE(engine_->login("tm", "tm-secret", "x").session, nullptr);
}

TEST_F(AdminTest, SystemQueriesAreRecognisedAfterFoldingSpaceAndCase) {
  // The runs of tabs and the trailing space are part of the test: they have to be folded away
  // before the text is matched.
  const char *kConfig =
      "select value from master.dbo.sysconfigures \t\t\t \t\twhere name = \"enable DTM\" ";
  const char *kTable =
      "select id from master.dbo.sysobjects \t\t\t\twhere name = \"systransactions\" "
      "\t\t\t\t\tand type = \"S\" ";
  // A null column marks a query that must fail. A column with no values marks one that succeeds
  // with an empty row result. The configuration name matches in any case, but a transaction name
  // keeps its case, so "p" does not find P. Extra text such as "or 1=1" makes the query unknown
  // instead of being ignored.
  struct {
    const char *text;
    const char *column;
    std::vector<int32_t> values;
  } const kQueries[] = {
      {kConfig, "value", {1}},
      {"SELECT  VALUE\nFROM master.dbo.SYSCONFIGURES where NAME='Enable DTM'", "value", {1}},
      {kTable, "id", {5100}},
      {"select state from master..systransactions where xactname = \"P\" ", "state", {7}},
      {"select state\tfrom MASTER..systransactions where xactname = 'P'", "state", {7}},
      {"select state from master..systransactions where xactname = \"p\" ", "state", {}},
      {"select state from master..systransactions where xactname = \"P\" or 1=1", nullptr, {}},
  };
  // Prepared through b and queried through a: the table shows branches of the whole engine, not
  // just the asking session's.
  prepared(*b_, "P", "k");
  for (const auto &q : kQueries) {
    SCOPED_TRACE(q.text);
    Reply r = a_->language(q.text);
    if (q.column == nullptr) {
      EXPECT_TRUE(failed(r));
      continue;
    }
    ASSERT_NE(rows(r), nullptr);
    EXPECT_EQ(rows(r)->columns, (std::vector<Column>{Column{q.column, Type::kInt4, 4}}));
    std::vector<int32_t> got;
    for (const auto &row : rows(r)->rows) got.push_back(row[0].i);
    EXPECT_EQ(got, q.values);
  }
  // Completing P by hand does not remove it from the table. Its row stays, and the state changes
  // from 7 to 65548.
  ASSERT_EQ(engine_->heuristic_complete("P", Heuristic::kCommit), 0);
  Reply h = a_->language("select state from master..systransactions where xactname = \"P\" ");
  EXPECT_EQ(rows(h)->rows.at(0).at(0).i, 65548);
}

TEST_F(AdminTest, DtmDisabledAndMissingTransactionTable) {
  engine_->set_dtm_enabled(false);
  Reply r = dtm(*a_, kStatus, "X", 0, 0);
  int32_t e = 0;
  // The error comes back twice, as the @$rpcerror parameter and as a message, and both must carry
  // the same number.
  EXPECT_TRUE(r.param("@$rpcerror", &e));
  EXPECT_EQ(e, num(Msg::kDtmDisabled));
  EXPECT_EQ(first_message(r), e);
  EXPECT_EQ(r.status(), -19999);  // no status: the RPC did not run
  // The setting can still be read while it is off. It answers with a row holding 0, not with an
  // error.
  Reply c = a_->language("select value from master.dbo.sysconfigures where name = \"enable DTM\"");
  EXPECT_EQ(rows(c)->rows.at(0).at(0).i, 0);
  engine_->set_dtm_enabled(true);
  // With DTM on again the call runs, and a name no branch has gives -2.
  EXPECT_EQ(S(dtm(*a_, kStatus, "X", 0, 0)), -2);

  engine_->set_systransactions(false);
  // The two queries fail differently without the table: looking up its id succeeds with no rows,
  // while selecting from the table itself is an error.
  Reply id = a_->language(
      "select id from master.dbo.sysobjects where name = \"systransactions\" and type = \"S\"");
  ASSERT_NE(rows(id), nullptr);
  EXPECT_TRUE(rows(id)->rows.empty());
  Reply st = a_->language("select state from master..systransactions where xactname = \"X\"");
  EXPECT_TRUE(failed(st));
  EXPECT_EQ(first_message(st), num(Msg::kNoSystransactions));
}

TEST_F(AdminTest, RecoveryListsPreparedAndHeuristicBranchesWithTheSetStatus) {
  // Nothing in doubt is still one row result, then the status.
  engine_->set_recovery_status(3);
  Reply empty = a_->rpc("sp_transactions", recover_params());
  ASSERT_NE(rows(empty), nullptr);
  EXPECT_TRUE(rows(empty)->rows.empty());
  EXPECT_EQ(empty.status(), 3);
  // Prepared in the order P2, P1, H, so the expected H, P1, P2 shows that the listing is sorted by
  // name.
  prepared(*b_, "P2", "k2");
  prepared(*b_, "P1", "k1");
  prepared(*b_, "H", "kh");
  ASSERT_EQ(engine_->heuristic_complete("H", Heuristic::kRollback), 0);
  // Begun but not prepared, so this branch must be absent from the listing below.
  ASSERT_EQ(S(dtm(*b_, kBegin, "OPEN", 1, 0x10)), 0);
  // The status is handed back as it was set, negative or not, and has no effect on the rows
  // listed.
  for (int32_t status : {0, 5, -1}) {
    SCOPED_TRACE(status);
    engine_->set_recovery_status(status);
    Reply r = a_->rpc("sp_transactions", recover_params());
    ASSERT_NE(rows(r), nullptr);
    EXPECT_EQ(rows(r)->columns, (std::vector<Column>{Column{"xactname", Type::kChar, 255}}));
    std::vector<std::string> names;
    for (const auto &row : rows(r)->rows) names.push_back(row[0].text);
    EXPECT_EQ(names, (std::vector<std::string>{"H", "P1", "P2"}));
    EXPECT_EQ(r.status(), status);
    EXPECT_EQ(r.items.back().kind, ItemKind::kCmdDone);
  }
}

TEST_F(AdminTest, ScriptedRepliesAreReproducedExactly) {
  // The server name differs from the engine's own, so an engine that filled in its name, as it
  // does for a login refusal, would fail the comparison.
  ServerMessage m{123, 16, 2, "scripted", "ELSEWHERE", "proc", 7};
  // The scripts include replies a client would not expect from a begin: nothing at all, an
  // @xactstatus holding text with two statuses after it, and a row result.
  const std::vector<std::vector<Item>> kScripts = {
      {},
      {status_result(3), param_result("@xactstatus", 7), cmd_done()},
      {param_result({Column{"@xactstatus", Type::kChar, 10}}, {Value::Char("oops")}),
       status_result(0), status_result(1), cmd_fail(), message(m)},
      {row_result({Column{"state", Type::kInt4, 4}}, {{Value::Int(1)}, {Value::Int(2)}}),
       cmd_succeed(), cmd_done(2)},
  };
  for (const auto &script : kScripts) {
    // A script belongs to one session and replaces the answer to its next request. The begin is
    // not carried out, so each round can use the name X again.
    ASSERT_TRUE(engine_->script_next(a_->id(), script));
    Reply r = dtm(*a_, kBegin, "X", 1, 0x10);
    EXPECT_EQ(r.items, script);
    EXPECT_FALSE(branch("X").has_value()) << "a scripted request must not run";
  }
  // Scripts given together answer the requests that follow, in turn, and only those.
  ASSERT_TRUE(engine_->script_next(a_->id(), kScripts[1]));
  ASSERT_TRUE(engine_->script_next(a_->id(), kScripts[3]));
  EXPECT_EQ(dtm(*a_, kBegin, "X", 1, 0x10).items, kScripts[1]);
  EXPECT_EQ(dtm(*a_, kBegin, "X", 1, 0x10).items, kScripts[3]);
  EXPECT_FALSE(branch("X").has_value());
  // Both scripts are used up, so this begin really runs. Its status 0 also shows that none of the
  // scripted begins created X.
  EXPECT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  // A session id that is not in use is reported by the return value.
  EXPECT_FALSE(engine_->script_next(9999, {}));
}

TEST_F(AdminTest, ScriptedDropEndsTheSessionAfterTheItemsBeforeIt) {
  // A real branch, attached and not prepared, so that the drop has something to let go of.
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  // The item after the drop must never arrive: the reply is cut right behind dropped().
  ASSERT_TRUE(engine_->script_next(a_->id(), {status_result(1), dropped(), cmd_done()}));
  Reply r = a_->language("select *");
  EXPECT_EQ(r.items, (std::vector<Item>{status_result(1), dropped()}));
  EXPECT_FALSE(a_->alive());
  // The session object can still be called after the drop. Further requests on it are answered as
  // dropped.
  EXPECT_TRUE(a_->language("select *").is_dropped());
  EXPECT_FALSE(branch("X").has_value());  // let go as at logout
}

TEST_F(AdminTest, DropNowEndsABlockedRequestAndDropNextWaitsForTheRequest) {
  // b keeps its branch open with k inserted, so a's select of k has to wait for b's key lock.
  ASSERT_EQ(S(dtm(*b_, kBegin, "HOLD", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("insert k v")), 1);
  Reply blocked;
  std::thread t([&] { blocked = a_->language("select k"); });
  // The pause makes it likely that a is already waiting. If it is not, the outcome is the same,
  // because a request on a dropped session is answered as dropped too.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(engine_->drop_session(a_->id(), DropWhen::kNow));
  t.join();
  EXPECT_TRUE(blocked.is_dropped());
  // The drop is the only item: the waiting select had sent nothing before it.
  EXPECT_EQ(blocked.items.size(), 1u);

  // This kind of drop is only armed here. The session stays alive until it sends its next request.
  ASSERT_TRUE(engine_->drop_session(b_->id(), DropWhen::kNextRequest));
  EXPECT_TRUE(b_->alive());
  EXPECT_TRUE(b_->language("select *").is_dropped());
  EXPECT_FALSE(b_->alive());
  EXPECT_FALSE(branch("HOLD").has_value());
  // Dropping a session that has already gone returns false.
  EXPECT_FALSE(engine_->drop_session(b_->id(), DropWhen::kNow));
}

// A lost reply: the request is carried out in full and only its answer goes, with the
// connection. Each case is a request whose effect must outlive the drop.
TEST_F(AdminTest, DropAfterTheNextRequestCarriesItOutAndLosesTheReply) {
  // Prepares the ground for the cases below: P is ready to be committed, and E is detached but not
  // yet prepared, so the prepare itself is what gets tested.
  prepared(*b_, "P", "kp");
  ASSERT_EQ(S(dtm(*b_, kBegin, "E", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("insert ke v")), 1);
  ASSERT_EQ(S(dtm(*b_, kDetach, "E", 2, 0)), 1);
  // Each request goes out on a session about to be lost, and each check uses b or the engine,
  // which outlive it.
  struct {
    const char *what;
    std::function<Reply(Session &)> request;
    std::function<void()> check;
  } const kCases[] = {
      {"a commit is applied", [](Session &s) { return dtm(s, kCommit, "P", 100, 0); },
       [&] {
         EXPECT_FALSE(branch("P").has_value());
         // A rollback would also make the branch disappear, so the key has to be read to show that
         // P was committed.
         EXPECT_EQ(rows(b_->language("select kp"))->rows.size(), 1u);
       }},
      {"a prepare is durable", [](Session &s) { return dtm(s, kPrepare, "E", 7, 0); },
       [&] { EXPECT_EQ(branch("E")->state, BranchState::kPrepared); }},
      {"a data command outside a branch is committed",
       [](Session &s) { return s.language("insert kd v"); },
       [&] { EXPECT_EQ(rows(b_->language("select kd"))->rows.size(), 1u); }},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, since the drop ends the one that was used.
    LoginResult l = engine_->login("tm", "tm-secret", "lost reply");
    ASSERT_NE(l.session, nullptr);
    ASSERT_TRUE(engine_->drop_session(l.session->id(), DropWhen::kAfterNextRequest));
    EXPECT_TRUE(l.session->alive());
    Reply r = c.request(*l.session);
    // Not even the status gets through, so a client cannot tell from this reply that the request
    // was carried out.
    EXPECT_EQ(r.items, std::vector<Item>{dropped()});
    EXPECT_FALSE(l.session->alive());
    c.check();
  }
  // A branch attached by the request whose reply was lost goes as at logout.
  ASSERT_TRUE(engine_->drop_session(a_->id(), DropWhen::kAfterNextRequest));
  // The begin did run, but B was attached and unprepared, so it ends with the connection. E came
  // through the same kind of drop because its prepare had been completed.
  EXPECT_TRUE(dtm(*a_, kBegin, "B", 1, 0x10).is_dropped());
  EXPECT_FALSE(branch("B").has_value());
}

TEST_F(AdminTest, DelayBlocksTheNextRequestAndCanBeCancelled) {
  ASSERT_TRUE(engine_->delay_next(a_->id(), std::chrono::milliseconds(60)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(S(dtm(*a_, kStatus, "X", 0, 0)), -2);
  // Only a lower bound is checked, since a slow machine may take longer than the 60 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  // Far longer than the test should take, so an early end can only come from the cancel.
  ASSERT_TRUE(engine_->delay_next(a_->id(), std::chrono::seconds(30)));
  Reply r;
  // Atomic because the loop below polls it while the thread is running. The reply itself is read
  // only after the join.
  std::atomic<bool> over{false};
  std::thread t([&] {
    r = dtm(*a_, kBegin, "X", 1, 0x10);
    over.store(true);
  });
  // A cancel before the request has started is a no-op: cancel until it is over.
  while (!over.load()) {
    a_->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  EXPECT_TRUE(r.cancelled);
  // The cancel arrived during the delay, before the begin was carried out, so there is no branch
  // X.
  EXPECT_FALSE(branch("X").has_value());
}

TEST_F(AdminTest, CloseEndsEverySessionAndBlockedRequest) {
  // b's open branch holds k, so that a request of a is waiting inside the engine when it closes.
  ASSERT_EQ(S(dtm(*b_, kBegin, "HOLD", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("insert k v")), 1);
  Reply blocked;
  std::thread t([&] { blocked = a_->language("select k"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  engine_->close();
  t.join();
  EXPECT_TRUE(blocked.is_dropped());
  EXPECT_TRUE(b_->rpc(kStatus, dtm_params("HOLD", 0, 0)).is_dropped());
  // Closing also takes the engine out of the lookup by name, although the object still exists and
  // can be asked for its name.
  EXPECT_EQ(Engine::find(engine_->server_name()), nullptr);
}

TEST_F(AdminTest, FindReturnsTheOpenEngineByName) {
  EXPECT_EQ(Engine::find(engine_->server_name()), engine_);
  EXPECT_EQ(Engine::find("no such server"), nullptr);
}

TEST_F(AdminTest, AdminCommandSet) {
  auto sa = login("sa");
  ASSERT_NE(sa, nullptr);
  prepared(*b_, "P", "k");
  // The commands run in order on one engine and build on each other. The first moves P out of the
  // prepared state, so its repeat fails, and adding ops a second time fails because the user
  // exists. DTM ends switched on, while systransactions stays off and old_heuristic on for the
  // checks after the loop.
  struct {
    const char *text;
    bool ok;
  } const kCommands[] = {
      {"admin heuristic mixed P", true},
      {"admin heuristic mixed P", false},  // no longer prepared
      {"admin heuristic maybe P", false},
      {"admin set recovery_status 4", true},
      {"admin set dtm off", true},
      {"admin set dtm maybe", false},
      {"admin set dtm on", true},
      {"admin set systransactions off", true},
      {"admin set old_heuristic on", true},
      {"admin user add ops 'pass word' dtm", true},
      {"admin user add ops x", false},
      {"admin user remove nobody", false},
      {"admin delay 1 0", true},
      {"admin drop 1 later", false},
      {"admin frobnicate", false},
  };
  for (const auto &c : kCommands) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failed(sa->language(c.text)), !c.ok);
  }
  EXPECT_EQ(branch("P")->heuristic, Heuristic::kMixed);
  EXPECT_EQ(a_->rpc("sp_transactions", recover_params()).status(), 4);
  // In this mode the status call answers -2, as for an unknown name, although P still exists and
  // is listed further down.
  EXPECT_EQ(S(dtm(*a_, kStatus, "P", 0, 0)), -2);  // old heuristic mode
  // Fails because the loop left the transaction table switched off, not because P is gone.
  EXPECT_TRUE(
      failed(a_->language("select state from master..systransactions where xactname = 'P'")));
  // The quoted password was taken as one word, space included.
  EXPECT_NE(engine_->login("ops", "pass word", "x").session, nullptr);
  Reply list = sa->language("admin list branches");
  ASSERT_NE(rows(list), nullptr);
  ASSERT_EQ(rows(list)->rows.size(), 1u);
  EXPECT_EQ(rows(list)->rows[0][1].text, "heuristic mixed");
  Reply sessions = sa->language("admin list sessions");
  // Compared with the engine's own list, so the test does not depend on how many sessions are open
  // at this point.
  EXPECT_EQ(rows(sessions)->rows.size(), engine_->sessions().size());
  EXPECT_TRUE(failed(sa->language("admin logins off")) == false);
  // New logins of tm are refused, but sa's open session keeps working and can switch them on
  // again.
  EXPECT_EQ(engine_->login("tm", "tm-secret", "x").session, nullptr);
  EXPECT_FALSE(failed(sa->language("admin logins on")));
  std::unique_ptr<Session> lost = login("tm");
  ASSERT_NE(lost, nullptr);
  // The word "reply" asks for the drop after the next request: the insert below is answered as
  // dropped, yet its key can be read afterwards.
  EXPECT_FALSE(failed(sa->language("admin drop " + std::to_string(lost->id()) + " reply")));
  EXPECT_TRUE(lost->alive());
  EXPECT_TRUE(lost->language("insert kr v").is_dropped());
  EXPECT_EQ(rows(sa->language("select kr"))->rows.size(), 1u);
  // Without a word after the id the drop takes effect at once, so b is gone without having sent a
  // request.
  EXPECT_FALSE(failed(sa->language("admin drop " + std::to_string(b_->id()))));
  EXPECT_FALSE(b_->alive());
  // not for ordinary users
  Reply denied = a_->language("admin set dtm off");
  EXPECT_EQ(first_message(denied), num(Msg::kNotAdmin));
}

// An engine as qvsd runs it: fault injection off, its log kept.
class AuditedAdminTest : public EngineTest {
 protected:
  EngineOptions options() override {
    EngineOptions o = test_options(unique_server());
    o.admin_fault_injection = faults_;
    // The function captures the fixture, so it may only be called while the fixture exists. It
    // takes the lock because the engine may log from whichever thread a request runs on.
    o.log = [this](const std::string &line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    };
    return o;
  }
  // Returns a copy made under the lock, so a test can walk the lines while more are being added.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  // Read when options() builds the settings for an engine. Changing it has no effect on a running
  // one, so tests set it and then call fresh().
  bool faults_ = false;
  // Guards lines_.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AuditedAdminTest, FaultsAreInjectedOnlyWhereAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    faults_ = allowed;
    // Makes an engine with the new setting, along with new sessions, which is why a's id is read
    // only after this call.
    fresh();
    auto sa = login("sa");
    ASSERT_NE(sa, nullptr);
    prepared(*b_, "P", "k");
    const std::string a = std::to_string(a_->id());
    // The fault flag marks commands that need fault injection to be allowed. Switching logins off
    // needs it, switching them on does not. a sends no request during the loop, so the delay and
    // the first two drops stay pending, and only the last command, which drops at once, ends the
    // session.
    const struct {
      std::string text;
      bool fault;
    } kCommands[] = {
        {"admin delay " + a + " 1", true},   {"admin drop " + a + " reply", true},
        {"admin drop " + a + " next", true}, {"admin heuristic commit P", true},
        {"admin logins off", true},          {"admin logins on", false},
        {"admin list sessions", false},      {"admin set recovery_status 2", false},
        {"admin drop " + a, true},
    };
    for (const auto &c : kCommands) {
      SCOPED_TRACE(c.text);
      const Reply r = sa->language(c.text);
      // For example, "admin delay" must fail in the first round (a fault, not allowed) and succeed
      // in the second, while "admin list sessions" succeeds in both.
      EXPECT_EQ(failed(r), c.fault && !allowed);
      if (c.fault && !allowed) {
        EXPECT_EQ(r.first(ItemKind::kMessage)->message.text,
                  "Administration command failed: fault injection is not allowed on this "
                  "server.");
      }
    }
    // Nothing happened where nothing was allowed.
    EXPECT_EQ(a_->alive(), !allowed);
    EXPECT_EQ(branch("P")->heuristic, allowed ? Heuristic::kCommit : Heuristic::kNone);
    // Holds in both rounds for different reasons: either "logins off" was refused, or it worked
    // and "logins on" undid it.
    EXPECT_NE(engine_->login("tm", "tm-secret", "x").session, nullptr);
  }
}

TEST_F(AuditedAdminTest, LoginsOffNeverRefusesAnAdministrator) {
  // Without this, "admin logins off" would itself be refused. The engine has to be made anew to
  // take the setting up.
  faults_ = true;
  fresh();
  auto sa = login("sa");
  ASSERT_FALSE(failed(sa->language("admin logins off")));
  // The password is right here, so the refusal says that logins are off.
  EXPECT_EQ(engine_->login("tm", "tm-secret", "x").refusal.number, num(Msg::kLoginsRefused));
  // A wrong password hears only that it is wrong.
  EXPECT_EQ(engine_->login("tm", "wrong", "x").refusal.number, num(Msg::kLoginFailed));
  EXPECT_EQ(engine_->login("sa", "wrong", "x").refusal.number, num(Msg::kLoginFailed));
  // An administrator can still log in while logins are off. Otherwise nobody could switch them on
  // again once the last administrator session had ended.
  auto again = login("sa");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(failed(again->language("admin logins on")));
  EXPECT_NE(login("tm"), nullptr);
}

TEST_F(AuditedAdminTest, EveryAdminCommandIsLoggedWithWhoGaveItAndNoPassword) {
  auto sa = login("sa");
  ASSERT_NE(sa, nullptr);
  const std::string id = std::to_string(sa->id());
  const std::string by = "admin command of session " + id + " (sa): ";
  // The log shows eight asterisks whatever the password's length: this one has 10 characters and
  // the next has 12. The words after it, admin and dtm, are logged as given.
  EXPECT_FALSE(failed(sa->language("admin user add evil 'pw of evil' admin dtm")));
  EXPECT_TRUE(failed(sa->language("admin user add evil other-secret")));
  EXPECT_FALSE(failed(sa->language("admin list sessions")));
  // The name holds a real newline and one backslash. They are logged as \x0a and \x5c, so a
  // command stays on one line and an escape cannot be mistaken for typed text.
  EXPECT_TRUE(failed(sa->language("admin abort 'no\nsuch\\branch'")));
  // Refused because this engine was made with faults_ still false. The refusal is logged as well.
  EXPECT_TRUE(failed(sa->language("admin drop " + std::to_string(b_->id()))));
  // Given by tm, who lacks the administrator right. The command is refused but still logged, under
  // a's session id and user.
  EXPECT_TRUE(failed(a_->language("admin user remove evil")));
  // The whole log is compared, so the order must match and no further line may appear, for
  // instance one for the login of sa.
  const std::vector<std::string> want = {
      by + "user add evil ******** admin dtm: done",
      by + "user add evil ********: refused: Administration command failed: the user exists or "
           "was not stored.",
      by + "list sessions: done",
      by + "abort no\\x0asuch\\x5cbranch: refused: Administration command failed: no such "
           "branch.",
      by + "drop " + std::to_string(b_->id()) +
          ": refused: Administration command failed: fault injection is not allowed on this "
          "server.",
      "admin command of session " + std::to_string(a_->id()) +
          " (tm): user remove evil: refused: Permission denied: 'admin' needs the "
          "administrator right.",
  };
  EXPECT_EQ(lines(), want);
  // Looks for the passwords in any position, so this check still counts when the wording of the
  // lines changes.
  for (const std::string &l : lines()) {
    EXPECT_EQ(l.find("pw of evil"), std::string::npos);
    EXPECT_EQ(l.find("other-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvs::test
