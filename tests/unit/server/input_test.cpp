// Bad input: every malformed request gets a message and a failed command or @$rpcerror,
// and changes nothing.
#include "fixture.h"

namespace qvs::test {
namespace {

// Sends malformed RPCs, out-of-range values and broken commands to a running engine and checks how
// each is answered. Every test builds its state first, takes snapshot(), runs a table of bad
// requests over the session a_, and takes snapshot() again. Equal strings mean that no branch and
// no row was disturbed. The set-up must therefore come before the first snapshot, and any valid
// call that changes a branch after the second one.
class InputTest : public EngineTest {
 protected:
  // Everything a bad request could have disturbed.
  std::string snapshot() {
    std::string s;
    // A branch X in state 1, attached to session 3, with no writes adds "X:1:3:0;". A row k with
    // value v later adds "k=v;".
    for (const BranchInfo &b : engine_->branches()) {
      s += b.name + ":" + std::to_string(int(b.state)) + ":" + std::to_string(b.attached_session) +
           ":" + std::to_string(b.writes) + ";";
    }
    // The rows are read through a session of their own, so a_, which is attached to X in two of
    // the tests, runs no command just for the comparison.
    Reply all = login("tm")->language("select *");
    if (const Item *rows = all.first(ItemKind::kRowResult)) {
      for (const auto &row : rows->rows) s += row[0].text + "=" + row[1].text + ";";
    }
    return s;
  }
};

TEST_F(InputTest, RpcsThatCannotRunAnswerRpcerror) {
  // The row goes in before X begins, so both snapshots hold a row and a branch that a bad call
  // could change.
  ASSERT_EQ(done_count(a_->language("insert k v")), 1);
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  const std::string before = snapshot();
  const std::string longname(300, 'n');
  // Several cases aim at the live branch X, rollbacks among them, so a call that ran in spite of
  // its bad parameter could show in the snapshot.
  struct {
    const char *label;
    std::string rpc;
    std::vector<Param> params;
    Msg msg;
  } const kCases[] = {
      {"unknown rpc", "$frobZorDtmXact", dtm_params("X", 0, 0), Msg::kUnknownProcedure},
      {"unknown long rpc", std::string(5000, 'r'), {}, Msg::kUnknownProcedure},
      {"case matters", "$STATUSZORDTMXACT", dtm_params("X", 0, 0), Msg::kUnknownProcedure},
      {"missing @name",
       kStatus,
       {Param{"@status", Value::Int(0)}, Param{"@flags", Value::Int(0)}},
       Msg::kMissingParameter},
      {"missing @flags",
       kStatus,
       {Param{"@name", Value::Char("X")}, Param{"@status", Value::Int(0)}},
       Msg::kMissingParameter},
      {"begin without @mode", kBegin, dtm_params("Y", 1, 0x10), Msg::kMissingParameter},
      {"@mode on status", kStatus, dtm_params("X", 0, 0, 1), Msg::kUnknownParameter},
      {"@status as text",
       kStatus,
       {Param{"@name", Value::Char("X")}, Param{"@status", Value::Char("0")},
        Param{"@flags", Value::Int(0)}},
       Msg::kBadParameterType},
      {"@name as int",
       kStatus,
       {Param{"@name", Value::Int(1)}, Param{"@status", Value::Int(0)},
        Param{"@flags", Value::Int(0)}},
       Msg::kBadParameterType},
      {"null @flags",
       kRollback,
       {Param{"@name", Value::Char("X")}, Param{"@status", Value::Int(101)},
        Param{"@flags", Value::Null(Type::kInt4)}},
       Msg::kBadParameterType},
      {"twice @status",
       kRollback,
       {Param{"@name", Value::Char("X")}, Param{"@status", Value::Int(101)},
        Param{"@status", Value::Int(101)}, Param{"@flags", Value::Int(0)}},
       Msg::kDuplicateParameter},
      {"unknown query type",
       "sp_transactions",
       {Param{"@query_type", Value::Char("all")}},
       Msg::kBadQueryType},
      {"sp_transactions without type", "sp_transactions", {}, Msg::kMissingParameter},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.label);
    Reply r = a_->rpc(c.rpc, c.params);
    int32_t e = 0;
    // Asserted, because e is compared next and would still be 0 if the reply had no such
    // parameter.
    ASSERT_TRUE(r.param("@$rpcerror", &e));
    EXPECT_EQ(e, num(c.msg));
    // Exactly one message, carrying the same number as @$rpcerror. The assertion also guards the
    // index 0 used below.
    ASSERT_EQ(r.messages().size(), 1u);
    EXPECT_EQ(r.messages()[0].number, e);
    EXPECT_LE(r.messages()[0].text.size(), 200u);  // over-long names are not echoed whole
    // A refused call still ends with a command-done item, so a reader of the reply finds its end
    // as usual.
    EXPECT_EQ(r.items.back().kind, ItemKind::kCmdDone);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(InputTest, InvalidValuesAnswerMinusFive) {
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  const std::string before = snapshot();
  // Apart from the names under test, the calls other than begin name the existing X. Their -5 thus
  // comes from the status value and not from a branch that isn't there.
  struct {
    const char *rpc;
    std::string name;
    int32_t status;
  } const kCases[] = {
      {kBegin, "", 1},       {kBegin, std::string(256, 'n'), 1},
      {kBegin, "Y", 2},      {kAttach, "X", 2},
      {kDetach, "X", 7},     {kStatus, "X", 1},
      {kPrepare, "X", 100},  {kCommit, "X", 7},
      {kRollback, "X", 100}, {kForget, "X", 101},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.rpc) + " " + std::to_string(c.status));
    // The parameters have the right names and types here, so the refusal comes back as the call's
    // own status and not as @$rpcerror.
    EXPECT_EQ(S(dtm(*a_, c.rpc, c.name, c.status, 0)), -5);
  }
  EXPECT_EQ(snapshot(), before);
  // 255 characters is a valid name
  ASSERT_EQ(S(dtm(*a_, kDetach, "X", 2, 0)), 1);
  // One character less than the 256 refused in the table. The detach above leaves a_ without a
  // branch before it begins this one.
  EXPECT_EQ(S(dtm(*a_, kBegin, std::string(255, 'n'), 1, 0x10)), 0);
}

TEST_F(InputTest, MalformedCommandsFailWithAMessage) {
  ASSERT_EQ(done_count(a_->language("insert k v")), 1);
  const std::string before = snapshot();
  const std::string longkey(256, 'k');
  // The number in the "add" case has 20 digits and exceeds even an unsigned 64-bit integer
  // (18446744073709551615), so it must be refused and not wrapped. Keys and values are tried at
  // 256 characters, and a value also at 20000.
  struct {
    std::string text;
    Msg msg;
  } const kCases[] = {
      {"", Msg::kSyntax},
      {"   \t\n", Msg::kSyntax},
      {"frobnicate k", Msg::kSyntax},
      {"select", Msg::kSyntax},
      {"select a b", Msg::kSyntax},
      {"insert k", Msg::kSyntax},
      {"insert 'k v", Msg::kSyntax},
      {"update k", Msg::kSyntax},
      {"update k add x", Msg::kSyntax},
      {"update k add 99999999999999999999", Msg::kSyntax},
      {"update k set", Msg::kSyntax},
      {"delete k extra", Msg::kSyntax},
      {"insert ? v", Msg::kSyntax},
      {"insert " + longkey + " v", Msg::kTooLong},
      {"insert k2 " + std::string(256, 'v'), Msg::kTooLong},
      {"insert k3 " + std::string(20000, 'v'), Msg::kTooLong},
      {"select state from master..systransactions where xactname = \"" + std::string(300, 'x') +
           "\"",
       Msg::kTooLong},
  };
  for (const auto &c : kCases) {
    // Cut to 40 characters so that a failure in the 20000-character case doesn't flood the output.
    SCOPED_TRACE(c.text.substr(0, 40));
    Reply r = a_->language(c.text);
    EXPECT_TRUE(failed(r));
    EXPECT_EQ(first_message(r), num(c.msg));
    // Stops here when there is no message, since the next line reads the first one.
    ASSERT_FALSE(r.messages().empty());
    EXPECT_LE(r.messages()[0].text.size(), 200u);
  }
  // cursor and statement names
  EXPECT_EQ(first_message(a_->cursor_declare(std::string(256, 'c'), "select *")),
            num(Msg::kTooLong));
  EXPECT_EQ(first_message(a_->cursor_declare("", "select *")), num(Msg::kSyntax));
  EXPECT_EQ(first_message(a_->dynamic_prepare(std::string(256, 'd'), "select ?")),
            num(Msg::kTooLong));
  // The name is fine and the statement is not: the error comes at the declare and isn't put off
  // until the cursor is opened.
  EXPECT_EQ(first_message(a_->cursor_declare("c", "select")), num(Msg::kSyntax));
  EXPECT_EQ(snapshot(), before);
  // snapshot() doesn't cover cursors, so it needs this extra check that the refused declares left
  // none behind.
  EXPECT_TRUE(engine_->sessions().front().cursors.empty());
}

}  // namespace
}  // namespace qvs::test
