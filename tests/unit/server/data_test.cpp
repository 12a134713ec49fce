// The command language: each command's result, work inside and outside branches, key
// locks between sessions, cursors and dynamic statements.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace qvs::test {
namespace {

using DataTest = EngineTest;

// Reduces the first item of the given kind to the text of its first two columns, row by row. A
// missing item and an item with no rows both give an empty list, so tests that must tell them
// apart call first() themselves. Rows need at least two columns, since both are read unchecked.
std::vector<std::pair<std::string, std::string>> rows_of(const Reply &r, ItemKind kind) {
  std::vector<std::pair<std::string, std::string>> out;
  const Item *it = r.first(kind);
  if (it == nullptr) return out;
  for (const auto &row : it->rows) out.emplace_back(row[0].text, row[1].text);
  return out;
}

// The steps share one table and run in order, so a later result depends on the earlier ones: key a
// goes 1, 5, -2. Adding -9223372036854775807 to -2 would give -9223372036854775809, one below the
// lowest 64-bit integer, so that step must fail and leave -2. Deleting d at the end leaves two
// rows for the select.
TEST_F(DataTest, CommandsAndTheirResults) {
  struct {
    const char *text;
    int32_t done;  // row count of the command done, or -2 when it fails
    // On steps that succeed this is only a filler, as the loop reads it just when done is -2.
    Msg msg;       // when it fails
  } const kSteps[] = {
      {"insert a 1", 1, Msg::kSyntax},
      {"INSERT 'b c' 'x y'", 1, Msg::kSyntax},
      {"insert a 2", -2, Msg::kDuplicateKey},
      {"update a set 5", 1, Msg::kSyntax},
      {"update a add -7", 1, Msg::kSyntax},
      {"update a add -9223372036854775807", -2, Msg::kOverflow},
      {"update 'b c' add 1", -2, Msg::kNotANumber},
      {"update missing set 1", 0, Msg::kSyntax},
      {"delete missing", 0, Msg::kSyntax},
      {"insert d 'it''s'", 1, Msg::kSyntax},
      {"delete d", 1, Msg::kSyntax},
  };
  for (const auto &s : kSteps) {
    SCOPED_TRACE(s.text);
    Reply r = a_->language(s.text);
    if (s.done == -2) {
      EXPECT_TRUE(failed(r));
      EXPECT_EQ(first_message(r), num(s.msg));
      // Stops here when there is no message, because the next check indexes the first one.
      ASSERT_FALSE(r.messages().empty());
      EXPECT_EQ(r.messages()[0].server, engine_->server_name());
    } else {
      EXPECT_FALSE(failed(r));
      EXPECT_EQ(done_count(r), s.done);
    }
  }
  Reply all = a_->language("select *");
  const Item *rows = all.first(ItemKind::kRowResult);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->columns.size(), 2u);
  EXPECT_EQ(rows->columns[0].name, "key");
  EXPECT_EQ(rows->columns[1].type, Type::kChar);
  using P = std::pair<std::string, std::string>;
  // Rows come back in key order and numbers come back as text.
  EXPECT_EQ(rows_of(all, ItemKind::kRowResult), (std::vector<P>{{"a", "-2"}, {"b c", "x y"}}));
  EXPECT_EQ(done_count(all), 2);
  Reply one = a_->language("select missing");
  // An absent key gives a row result with no rows, not a reply without one. rows_of() would hide
  // that difference.
  ASSERT_NE(one.first(ItemKind::kRowResult), nullptr);
  EXPECT_TRUE(one.first(ItemKind::kRowResult)->rows.empty());
}

TEST_F(DataTest, BranchWorkIsInvisibleUntilCommitAndReadsItsOwnWrites) {
  ASSERT_EQ(done_count(a_->language("insert a 1")), 1);
  ASSERT_EQ(S(dtm(*b_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(b_->language("update a add 10")), 1);
  ASSERT_EQ(done_count(b_->language("insert n new")), 1);
  // n is inserted and deleted inside the same branch, so it must leave no trace after the commit.
  ASSERT_EQ(done_count(b_->language("delete n")), 1);
  ASSERT_EQ(done_count(b_->language("insert z 26")), 1);
  using P = std::pair<std::string, std::string>;
  // The branch's own session sees its pending work: a is 1 + 10 = 11, and n is already gone.
  EXPECT_EQ(rows_of(b_->language("select *"), ItemKind::kRowResult),
            (std::vector<P>{{"a", "11"}, {"z", "26"}}));
  ASSERT_EQ(S(dtm(*b_, kDetach, "X", 2, 0)), 1);
  // Flag 0x20 commits in one phase, with no prepare before it. Without the flag an ended branch
  // that is not prepared answers -128.
  ASSERT_EQ(S(dtm(*b_, kCommit, "X", 100, 0x20)), 100);
  EXPECT_EQ(read("a"), "11");
  EXPECT_EQ(read("n"), std::nullopt);
  EXPECT_EQ(read("z"), "26");
}

TEST_F(DataTest, ContendingSessionWaitsThenTimesOut) {
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(a_->language("insert k 1")), 1);
  auto start = std::chrono::steady_clock::now();
  // This select runs outside a branch and still has to wait for the lock that a's open branch
  // holds on k.
  Reply r = b_->language("select k");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(failed(r));
  EXPECT_EQ(first_message(r), num(Msg::kLockTimeout));
  // The lower bound proves that the request waited instead of failing at once. There is no upper
  // bound, since a loaded machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  // inside a branch too; the failed command leaves the branch usable
  ASSERT_EQ(S(dtm(*b_, kBegin, "Y", 1, 0x10)), 0);
  EXPECT_TRUE(failed(b_->language("update k set 2")));
  EXPECT_EQ(done_count(b_->language("insert other 1")), 1);
  // Status 1 means that Y is still attached after the time-out.
  EXPECT_EQ(S(dtm(*b_, kStatus, "Y", 0, 0)), 1);
}

// A waiter that must outlast the holder's durable commit: a loaded machine (or a sanitizer)
// can take longer than the fixture's short lock wait to sync it.
class PatientDataTest : public EngineTest {
 protected:
  EngineOptions options() override {
    EngineOptions o = EngineTest::options();
    // A ceiling, not a delay: the waiter goes on once the commit frees the lock.
    o.lock_wait_timeout = std::chrono::seconds(60);
    return o;
  }
};

// k goes 1, then 2 in the branch, then 12 after the waiter adds 10. A waiter working from the
// value before the commit would store 11.
TEST_F(PatientDataTest, ContendingSessionProceedsWhenTheFirstCompletes) {
  ASSERT_EQ(done_count(a_->language("insert k 1")), 1);
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(a_->language("update k add 1")), 1);
  ASSERT_EQ(S(dtm(*a_, kDetach, "X", 2, 0)), 1);
  // A prepared branch keeps its locks, so the other session stays blocked until the commit.
  ASSERT_EQ(S(dtm(*a_, kPrepare, "X", 7, 0)), 7);
  Reply r;
  std::thread t([&] { r = b_->language("update k add 10"); });
  // Gives the thread time to reach the lock. If it starts later than the commit, the result is
  // still 12.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(S(dtm(*a_, kCommit, "X", 100, 0)), 100);
  t.join();
  EXPECT_EQ(done_count(r), 1);
  EXPECT_EQ(read("k"), "12");  // the waiter saw the committed value
}

TEST_F(DataTest, SharedLocksDoNotBlockEachOtherButBlockWriters) {
  ASSERT_EQ(done_count(a_->language("insert k 1")), 1);
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  // Inside a branch the shared lock outlives the select and is held until the branch completes.
  ASSERT_EQ(rows_of(a_->language("select k"), ItemKind::kRowResult).size(), 1u);
  ASSERT_EQ(S(dtm(*b_, kBegin, "Y", 1, 0x10)), 0);
  EXPECT_EQ(rows_of(b_->language("select k"), ItemKind::kRowResult).size(), 1u);
  // b already shares k and now needs it alone.
  EXPECT_TRUE(failed(b_->language("update k set 2")));  // a's shared lock
  // and a read-only branch prepares as read-only and lets go of its locks
  ASSERT_EQ(S(dtm(*a_, kDetach, "X", 2, 0)), 1);
  // -256 also ends the branch, so no commit follows.
  EXPECT_EQ(S(dtm(*a_, kPrepare, "X", 7, 0)), -256);
  // Only b's own shared lock is left on k, so the same update now succeeds.
  EXPECT_EQ(done_count(b_->language("update k set 2")), 1);
}

TEST_F(DataTest, SelectAllWaitsForAnUncommittedInsert) {
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(a_->language("insert new 1")), 1);
  // The scan may neither show the uncommitted key nor silently leave it out, so it waits and
  // fails.
  EXPECT_TRUE(failed(b_->language("select *")));
}

TEST_F(DataTest, CancelMakesABlockedRequestGiveUp) {
  ASSERT_EQ(S(dtm(*a_, kBegin, "X", 1, 0x10)), 0);
  ASSERT_EQ(done_count(a_->language("insert k 1")), 1);
  Reply r;
  // Read by this thread while the other one writes it, hence atomic. The reply itself is plain
  // data and is read only after the join.
  std::atomic<bool> done{false};
  std::thread t([&] {
    r = b_->language("update k set 2");
    done = true;
  });
  // A cancel before the update runs has no effect, so cancel until the blocked update gives up:
  // a loaded machine may start the thread late.
  while (!done) {
    b_->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(first_message(r), num(Msg::kCancelled));
  b_->cancel();  // nothing runs: no effect on the next request
  // k is still locked by a's branch, so another key is read to keep a lock wait out of this check.
  EXPECT_FALSE(b_->language("select other").cancelled);
}

TEST_F(DataTest, CursorLifecycle) {
  for (const char *c : {"insert a 1", "insert b 2", "insert c 3"}) a_->language(c);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(a_->cursor_declare("cur", "select *").items.front().kind, ItemKind::kCmdSucceed);
  EXPECT_EQ(first_message(a_->cursor_declare("cur", "select *")), num(Msg::kCursorExists));
  // Declaring does not open the cursor, so a fetch is refused until the open.
  EXPECT_EQ(first_message(a_->cursor_fetch("cur", 1)), num(Msg::kCursorNotOpen));
  EXPECT_FALSE(failed(a_->cursor_open("cur")));
  EXPECT_EQ(first_message(a_->cursor_open("cur")), num(Msg::kCursorOpen));
  // The count is an upper limit: three rows fetched by two come as two, then one, then none.
  EXPECT_EQ(rows_of(a_->cursor_fetch("cur", 2), ItemKind::kCursorResult),
            (std::vector<P>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(rows_of(a_->cursor_fetch("cur", 2), ItemKind::kCursorResult),
            (std::vector<P>{{"c", "3"}}));
  Reply end = a_->cursor_fetch("cur", 2);
  // Past the end there is no cursor result at all, only a done with count 0.
  EXPECT_EQ(end.first(ItemKind::kCursorResult), nullptr);
  EXPECT_EQ(done_count(end), 0);
  EXPECT_FALSE(failed(a_->cursor_close("cur")));
  // left declared: visible to the administrator, as the library's clean-up needs
  ASSERT_EQ(engine_->sessions().front().cursors, std::vector<std::string>{"cur"});
  EXPECT_FALSE(failed(a_->cursor_open("cur")));  // reopens from the start
  EXPECT_EQ(rows_of(a_->cursor_fetch("cur", 1), ItemKind::kCursorResult),
            (std::vector<P>{{"a", "1"}}));
  // The cursor is still open here; deallocating it needs no close first.
  EXPECT_FALSE(failed(a_->cursor_deallocate("cur")));
  EXPECT_EQ(first_message(a_->cursor_deallocate("cur")), num(Msg::kNoSuchCursor));
  EXPECT_TRUE(failed(a_->cursor_declare("w", "insert x 1")));  // only selects
  // The refused declare of w left no name behind.
  EXPECT_TRUE(engine_->sessions().front().cursors.empty());
}

TEST_F(DataTest, DynamicStatementsBindArgumentsAsWholeValues) {
  EXPECT_FALSE(failed(a_->dynamic_prepare("ins", "insert ? ?")));
  EXPECT_EQ(first_message(a_->dynamic_prepare("ins", "insert ? ?")), num(Msg::kStatementExists));
  // The integer argument is stored as a value like any other and reads back as the text "42".
  EXPECT_EQ(done_count(a_->dynamic_execute(
                "ins", {Param{"", Value::Char("k"), 0}, Param{"", Value::Int(42), 0}})),
            1);
  // an argument cannot change the command: "*" is a key here, not "all keys"
  EXPECT_FALSE(failed(a_->dynamic_prepare("sel", "select ?")));
  Reply star = a_->dynamic_execute("sel", {Param{"", Value::Char("*"), 0}});
  ASSERT_NE(star.first(ItemKind::kRowResult), nullptr);
  // k exists by now, so a "*" taken as all keys would return a row.
  EXPECT_TRUE(star.first(ItemKind::kRowResult)->rows.empty());
  Reply k = a_->dynamic_execute("sel", {Param{"", Value::Char("k"), 0}});
  EXPECT_EQ(rows_of(k, ItemKind::kRowResult).at(0).second, "42");
  EXPECT_EQ(first_message(a_->dynamic_execute("sel", {})), num(Msg::kArgumentCount));
  EXPECT_EQ(first_message(a_->dynamic_execute("none", {})), num(Msg::kNoSuchStatement));
  // An insert without a value is refused when it is prepared, not when it is executed, so "bad" is
  // missing from the list below.
  EXPECT_TRUE(failed(a_->dynamic_prepare("bad", "insert ?")));
  EXPECT_EQ(engine_->sessions().front().statements, (std::vector<std::string>{"ins", "sel"}));
  EXPECT_FALSE(failed(a_->dynamic_deallocate("ins")));
  EXPECT_TRUE(failed(a_->dynamic_deallocate("ins")));
}

}  // namespace
}  // namespace qvs::test
