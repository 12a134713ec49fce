// Cursors and dynamic statements, and the clean-up of what an application records about them
// in the object store.
#include <cstring>
#include <string>

#include "unit/client/server_fixture.h"

namespace {

// Drives cursors and prepared statements against the fixture's server engine. A test queues work
// on a command with ct_cursor or ct_dynamic, sends it, and compares the result stream that
// drain_results turns into a short text such as "succeed done". The command remembers the state of
// its cursor, so a test checks both that client view and the names the server session holds. The
// last test also records commands in the object store and finds them again there to clean up,
// which has to happen before the entries are cleared.
class CursorTest : public ServerTest {
 protected:
  // The base set-up runs first, then each test gets a connection and a command of its own. A test
  // of the cursor states can therefore start from "no cursor".
  void SetUp() override {
    ServerTest::SetUp();
    conn_ = connect();
    ASSERT_EQ(ct_cmd_alloc(conn_, &cmd_), CS_SUCCEED);
  }
  // Sends a language command and reads its results to the end, which leaves the command free for
  // the next request.
  std::string run(CS_COMMAND *cmd, const std::string &text) {
    EXPECT_EQ(ct_command(cmd, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
    EXPECT_EQ(ct_send(cmd), CS_SUCCEED);
    return drain_results(cmd);
  }
  CS_INT cursor_status(CS_COMMAND *cmd) {
    CS_INT s = -1;
    EXPECT_EQ(ct_cmd_props(cmd, CS_GET, CS_CUR_STATUS, &s, CS_UNUSED, nullptr), CS_SUCCEED);
    return s;
  }
  // Passes no name or text: the request applies to the cursor that was declared on this command.
  // The option matters for a close that should also deallocate.
  std::string send_cursor(CS_COMMAND *cmd, CS_INT type, CS_INT option = CS_UNUSED) {
    EXPECT_EQ(ct_cursor(cmd, type, nullptr, CS_UNUSED, nullptr, CS_UNUSED, option), CS_SUCCEED);
    EXPECT_EQ(ct_send(cmd), CS_SUCCEED);
    return drain_results(cmd);
  }
  std::vector<std::string> server_cursors() {
    // Returns from the first pass, so this is the cursor list of the first session. It is empty
    // when there is no session.
    for (const qvs::SessionInfo &s : engine_->sessions()) return s.cursors;
    return {};
  }
  std::vector<std::string> server_statements() {
    for (const qvs::SessionInfo &s : engine_->sessions()) return s.statements;
    return {};
  }

  CS_CONNECTION *conn_ = nullptr;
  CS_COMMAND *cmd_ = nullptr;
};

TEST_F(CursorTest, DeclareOpenFetchCloseDeallocate) {
  ASSERT_EQ(run(cmd_, "insert a 1"), "done");
  ASSERT_EQ(run(cmd_, "insert b 2"), "done");
  EXPECT_EQ(cursor_status(cmd_), CS_CURSTAT_NONE);
  char name[64];
  CS_INT len = 0;
  // There is no name to read until a cursor has been declared, so this fails rather than giving an
  // empty text.
  EXPECT_EQ(ct_cmd_props(cmd_, CS_GET, CS_CUR_NAME, name, sizeof name, &len), CS_FAIL);

  // Declared and opened in one send: the rows come as a cursor result.
  ASSERT_EQ(
      ct_cursor(cmd_, CS_CURSOR_DECLARE, "cur1", CS_NULLTERM, "select *", CS_NULLTERM, CS_UNUSED),
      CS_SUCCEED);
  // Both requests wait on the command until the one send below. The declare then shows no result
  // of its own, whereas a declare sent alone yields "succeed done".
  ASSERT_EQ(ct_cursor(cmd_, CS_CURSOR_OPEN, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "cursor[key,value(a,1)(b,2)] done");
  EXPECT_EQ(cursor_status(cmd_), CS_CURSTAT_OPEN);
  ASSERT_EQ(ct_cmd_props(cmd_, CS_GET, CS_CUR_NAME, name, sizeof name, &len), CS_SUCCEED);
  EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "cur1");
  // Two bytes cannot hold "cur1". The next call fails for another reason: the name can be read but
  // not set.
  EXPECT_EQ(ct_cmd_props(cmd_, CS_GET, CS_CUR_NAME, name, 2, &len), CS_FAIL);
  EXPECT_EQ(ct_cmd_props(cmd_, CS_SET, CS_CUR_NAME, name, 2, &len), CS_FAIL);
  EXPECT_EQ(server_cursors(), std::vector<std::string>{"cur1"});

  // Transitions the state does not allow are refused before anything is sent.
  EXPECT_EQ(ct_cursor(cmd_, CS_CURSOR_OPEN, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_FAIL);
  EXPECT_EQ(ct_cursor(cmd_, CS_CURSOR_DEALLOC, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_FAIL);
  EXPECT_EQ(
      ct_cursor(cmd_, CS_CURSOR_DECLARE, "cur2", CS_NULLTERM, "select *", CS_NULLTERM, CS_UNUSED),
      CS_FAIL);

  EXPECT_EQ(send_cursor(cmd_, CS_CURSOR_CLOSE), "succeed done");
  // Closing keeps the declaration, which is why the cursor can be opened again below without
  // declaring it anew.
  EXPECT_EQ(cursor_status(cmd_), CS_CURSTAT_CLOSED);
  EXPECT_EQ(ct_cursor(cmd_, CS_CURSOR_CLOSE, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_FAIL);
  // Open again, then close and deallocate in one send.
  EXPECT_EQ(send_cursor(cmd_, CS_CURSOR_OPEN), "cursor[key,value(a,1)(b,2)] done");
  // One request with CS_DEALLOC does two things on the server, so "succeed done" comes twice: once
  // for the close and once for the deallocation.
  EXPECT_EQ(send_cursor(cmd_, CS_CURSOR_CLOSE, CS_DEALLOC), "succeed done succeed done");
  EXPECT_EQ(cursor_status(cmd_), CS_CURSTAT_NONE);
  EXPECT_TRUE(server_cursors().empty());
}

TEST_F(CursorTest, CursorRowsComeInBatchesFromTheServer) {
  // Inside a branch, so that the rows need no durable writes.
  ASSERT_EQ(ct_command(cmd_, CS_RPC_CMD, "$beginZorDtmXact", CS_NULLTERM, CS_NO_RECOMPILE),
            CS_SUCCEED);
  ASSERT_EQ(add_char_param(cmd_, "@name", "rows"), CS_SUCCEED);
  ASSERT_EQ(add_int_param(cmd_, "@mode", 0x30000), CS_SUCCEED);
  ASSERT_EQ(add_int_param(cmd_, "@status", 1), CS_SUCCEED);
  ASSERT_EQ(add_int_param(cmd_, "@flags", 0x10), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  ASSERT_EQ(drain_results(cmd_), "status[(0)] done");
  constexpr int kRows = 150;
  // Numbering from 1000 keeps the keys r1000 to r1149 equally long, so text order matches
  // insertion order. The values then come back as 0, 1, 2 and so on, which the fetch loop relies
  // on.
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(run(cmd_, "insert r" + std::to_string(1000 + i) + " " + std::to_string(i)), "done");
  }
  // The explicit lengths cover the whole texts: 4 for "many" and 8 for "select *".
  ASSERT_EQ(ct_cursor(cmd_, CS_CURSOR_DECLARE, "many", 4, "select *", 8, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "succeed done");
  // Sent without an open, the cursor stops in the declared state.
  EXPECT_EQ(cursor_status(cmd_), CS_CURSTAT_DECLARED);
  ASSERT_EQ(ct_cursor(cmd_, CS_CURSOR_OPEN, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  CS_INT type = 0;
  ASSERT_EQ(ct_results(cmd_, &type), CS_SUCCEED);
  ASSERT_EQ(type, CS_CURSOR_RESULT);
  CS_DATAFMT fmt;
  ASSERT_EQ(ct__describe(cmd_, 2, &fmt), CS_SUCCEED);
  // Column 2 is described first and then asked for as an integer, so the caller gets numbers to
  // compare whatever type was described.
  fmt.datatype = CS_INT_TYPE;
  fmt.count = 40;  // batches of the server and of the caller do not line up
  CS_INT values[40];
  ASSERT_EQ(ct__bind(cmd_, 2, &fmt, values, nullptr, nullptr), CS_SUCCEED);
  int next = 0;
  CS_INT rows = 0;
  CS_RETCODE rc;
  // next runs on across fetches, so a lost, repeated or misplaced row shows as a mismatch. With
  // full batches, the 150 rows arrive as three lots of 40 and one of 30, and rows tells how many
  // array elements are valid.
  while ((rc = ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows)) == CS_SUCCEED) {
    for (CS_INT r = 0; r < rows; ++r) EXPECT_EQ(values[r], next++);
  }
  // The loop also stops on an error, so the final code has to be checked to know that the data
  // really ended.
  EXPECT_EQ(rc, CS_END_DATA);
  EXPECT_EQ(next, kRows);
  EXPECT_EQ(drain_results(cmd_), "done");
}

TEST_F(CursorTest, DynamicStatementsPrepareExecuteDeallocate) {
  ASSERT_EQ(ct_dynamic(cmd_, CS_PREPARE, "ins", CS_NULLTERM, "insert ? ?", CS_NULLTERM),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "succeed done");
  EXPECT_EQ(server_statements(), std::vector<std::string>{"ins"});
  // The statement is found by its id, given here with the explicit length 3 and elsewhere as
  // terminated text.
  ASSERT_EQ(ct_dynamic(cmd_, CS_EXECUTE, "ins", 3, nullptr, CS_UNUSED), CS_SUCCEED);
  // Parameters fill the two question marks in the order they are added and need no name. The
  // semicolon and spaces show that a value is passed as a whole and not parsed as statement text.
  ASSERT_EQ(add_char_param(cmd_, "", "a key; with spaces"), CS_SUCCEED);
  ASSERT_EQ(add_int_param(cmd_, "", 42), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "done");
  EXPECT_EQ(run(cmd_, "select 'a key; with spaces'"), "row[key,value(a key; with spaces,42)] done");
  ASSERT_EQ(ct_dynamic(cmd_, CS_DEALLOC, "ins", CS_NULLTERM, nullptr, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "succeed done");
  EXPECT_TRUE(server_statements().empty());
  // Executing what is gone is the server's failure, with its message.
  ASSERT_EQ(ct_dynamic(cmd_, CS_EXECUTE, "ins", 3, nullptr, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "fail");
  // The send itself succeeded. The failure arrives as a result, together with one server message.
  EXPECT_EQ(count(conn_, CS_SERVERMSG_TYPE), 1);

  // These are refused before any send: an empty id, a prepare without statement text, and an
  // unknown action.
  EXPECT_EQ(ct_dynamic(cmd_, CS_PREPARE, "", CS_NULLTERM, "x", CS_NULLTERM), CS_FAIL);
  EXPECT_EQ(ct_dynamic(cmd_, CS_PREPARE, "id", CS_NULLTERM, nullptr, CS_UNUSED), CS_FAIL);
  EXPECT_EQ(ct_dynamic(cmd_, 4711, "id", CS_NULLTERM, nullptr, CS_UNUSED), CS_FAIL);
}

// What an application records (a cursor with its statement mapping, the statement) and the
// clean-up a branch end runs over it, through the calls and in the order the XA library uses.
TEST_F(CursorTest, ObjectStoreCleanUpOfAnApplicationsCursorAndStatement) {
  // The statement gets a command of its own because the store records one command per entry, and
  // the clean-up drops the two separately.
  CS_COMMAND *stmt_cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn_, &stmt_cmd), CS_SUCCEED);
  ASSERT_EQ(ct_dynamic(stmt_cmd, CS_PREPARE, "stmt1", CS_NULLTERM, "select ?", CS_NULLTERM),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(stmt_cmd), CS_SUCCEED);
  ASSERT_EQ(drain_results(stmt_cmd), "succeed done");
  ASSERT_EQ(
      ct_cursor(cmd_, CS_CURSOR_DECLARE, "cur1", CS_NULLTERM, "select *", CS_NULLTERM, CS_UNUSED),
      CS_SUCCEED);
  ASSERT_EQ(ct_cursor(cmd_, CS_CURSOR_OPEN, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  ASSERT_EQ(drain_results(cmd_), "done");  // no rows: no cursor result

  // Builds a key for the object store. Without a first name it becomes a wildcard search. Scope
  // and thread start as CS_UNUSED, and callers widen them to CS_WILDCARD where a search needs it.
  auto name = [](CS_INT type, const char *last, const char *first, CS_BOOL think) {
    CS_OBJNAME o;
    std::memset(&o, 0, sizeof o);
    o.thinkexists = think;
    o.object_type = type;
    std::strcpy(o.last_name, last);
    o.lnlen = CS_NULLTERM;
    if (first != nullptr) std::strcpy(o.first_name, first);
    o.fnlen = first != nullptr ? CS_NULLTERM : CS_WILDCARD;
    o.scopelen = CS_UNUSED;
    o.threadlen = CS_UNUSED;
    return o;
  };
  // The application's records.
  unsigned char mapping[276] = {};
  // In this record the statement name starts at byte 16 and its length is a 4-byte integer at byte
  // 272, for 276 bytes in all. The clean-up reads the same offsets.
  std::memcpy(mapping + 16, "stmt1", 5);
  const CS_INT stmt_len = 5;
  std::memcpy(mapping + 272, &stmt_len, 4);
  CS_OBJNAME o = name(CS_CURSORNAME, "lrm1", "cur1", CS_FALSE);
  CS_OBJDATA d{CS_FALSE, conn_, cmd_, mapping, sizeof mapping};
  ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED);
  o = name(CS_STATEMENTNAME, "lrm1", "stmt1", CS_FALSE);
  d = CS_OBJDATA{CS_FALSE, conn_, stmt_cmd, nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED);
  // This entry ties the statement name to the cursor name. It reuses d and so carries the
  // statement's command as well.
  o = name(CS_TABLENAME, "stmt1", "cur1", CS_FALSE);
  ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED);

  // The clean-up: find the cursor, read its name and state, close and deallocate it, drop
  // the statement it maps to, clear the entries.
  unsigned char got[277];
  // The clean-up knows only the last name "lrm1", so it searches with wildcards for the first name
  // and the scope.
  o = name(CS_CURSORNAME, "lrm1", nullptr, CS_FALSE);
  o.scopelen = CS_WILDCARD;
  d = CS_OBJDATA{CS_FALSE, nullptr, nullptr, got, sizeof got};
  cs__objects(ctx_, CS_GET, &o, &d);
  // Whether the search found the entry is judged by the command it handed back.
  ASSERT_EQ(d.command, cmd_);
  ASSERT_EQ(d.buflen, 276);
  char cursor[255];
  CS_INT len = 0;
  ASSERT_EQ(ct_cmd_props(d.command, CS_GET, CS_CUR_NAME, cursor, sizeof cursor, &len), CS_SUCCEED);
  // Puts the real cursor name in place of the wildcard, so that the clear at the end removes this
  // cursor's entry and not whichever one matches.
  std::memcpy(o.first_name, cursor, static_cast<size_t>(len));
  o.fnlen = len;
  CS_INT status = 0;
  ASSERT_EQ(ct_cmd_props(d.command, CS_GET, CS_CUR_STATUS, &status, CS_UNUSED, nullptr),
            CS_SUCCEED);
  // The status is tested as a set of bits, not compared as a whole.
  ASSERT_NE(status & CS_CURSTAT_OPEN, 0);
  ASSERT_EQ(
      ct_cursor(d.command, CS_CURSOR_CLOSE, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_DEALLOC),
      CS_SUCCEED);
  ASSERT_EQ(ct_send(d.command), CS_SUCCEED);
  CS_INT type = 0;
  // The results have to be read to the end before the command can be dropped.
  while (ct_results(d.command, &type) == CS_SUCCEED) {
  }
  ASSERT_EQ(ct_cmd_drop(d.command), CS_SUCCEED);

  CS_INT mapped_len = 0;
  // Reads the length first, here 5, and then copies that many bytes of the name. Copying the
  // integer avoids any demand on the alignment of the byte buffer.
  std::memcpy(&mapped_len, got + 272, 4);
  CS_OBJNAME s = name(CS_STATEMENTNAME, "lrm1", nullptr, CS_FALSE);
  std::memcpy(s.first_name, got + 16, static_cast<size_t>(mapped_len));
  s.fnlen = mapped_len;
  s.scopelen = CS_WILDCARD;
  CS_OBJDATA sd{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(ctx_, CS_GET, &s, &sd), CS_SUCCEED);
  // The return code alone is not relied on: actuallyexists says whether an entry was found.
  ASSERT_EQ(sd.actuallyexists, CS_TRUE);
  // The statement is deallocated through the command the store returned, so this must come before
  // the entry is cleared.
  ASSERT_EQ(ct_dynamic(sd.command, CS_DEALLOC, s.first_name, s.fnlen, nullptr, CS_UNUSED),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(sd.command), CS_SUCCEED);
  while (ct_results(sd.command, &type) == CS_SUCCEED) {
  }
  ASSERT_EQ(ct_cmd_drop(sd.command), CS_SUCCEED);
  // The searches ran with thinkexists false. The clears set it to true, since the entry is
  // expected to be there.
  s.thinkexists = CS_TRUE;
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &s, nullptr), CS_SUCCEED);
  CS_OBJNAME m = name(CS_TABLENAME, "stmt1", "cur1", CS_TRUE);
  m.scopelen = CS_WILDCARD;
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &m, nullptr), CS_SUCCEED);
  // o still holds the wildcard scope from the search and now the exact cursor name as well.
  o.thinkexists = CS_TRUE;
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_SUCCEED);

  // Nothing left, on the server or in the store.
  EXPECT_TRUE(server_cursors().empty());
  EXPECT_TRUE(server_statements().empty());
  // Matches entries of any type, first name, scope and thread under "lrm1". A failed clear
  // therefore means that none of the three records is left.
  CS_OBJNAME any = name(CS_WILDCARD, "lrm1", nullptr, CS_TRUE);
  any.threadlen = CS_WILDCARD;
  any.scopelen = CS_WILDCARD;
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &any, nullptr), CS_FAIL);
  // The dropped commands the store handed out now fail cleanly.
  EXPECT_EQ(ct_cmd_props(d.command, CS_GET, CS_CUR_STATUS, &status, CS_UNUSED, nullptr), CS_FAIL);
}

}  // namespace
