// Commands and results through the embedded server: RPCs with parameters, language
// commands, describe/bind/fetch with row arrays and conversions, cancel.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "unit/client/server_fixture.h"

namespace {

// Runs commands through the client library against the embedded server and checks the results that
// come back. A command is defined with ct_command, given parameters if it is an RPC, sent, and
// then read with ct_results until CS_END_RESULTS; rows and parameters inside a result go through
// describe, bind and fetch. Most checks compare the string from drain_results, such as
// "status[(1)] done", while others stop at a single result to look at buffers. The tests share one
// connection and one command through the fixture, so results must be drained or cancelled before
// the next send.
class ResultsTest : public ServerTest {
 protected:
  // The base set-up has to come first, because connect() and the command build on it. A fatal
  // failure in this function makes gtest skip the test body, so the tests use cmd_ without
  // checking it.
  void SetUp() override {
    ServerTest::SetUp();
    conn_ = connect();
    ASSERT_EQ(ct_cmd_alloc(conn_, &cmd_), CS_SUCCEED);
  }
  // Returns void because the ASSERT macros need it. A failure in here only leaves this helper; the
  // calling test goes on.
  void language(const std::string &text) {
    ASSERT_EQ(ct_command(cmd_, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
    ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  }
  // Reads to the end of the results, which leaves the command free for the next definition.
  std::string run(const std::string &text) {
    language(text);
    return drain_results(cmd_);
  }
  // Sends a DTM RPC the way the XA library does.
  void send_dtm(const char *rpc, const std::string &name, CS_INT status, CS_INT flags,
                bool with_mode = false) {
    ASSERT_EQ(ct_command(cmd_, CS_RPC_CMD, rpc, CS_NULLTERM, CS_NO_RECOMPILE), CS_SUCCEED);
    ASSERT_EQ(add_char_param(cmd_, "@name", name), CS_SUCCEED);
    // Only the begin call in these tests passes @mode; it goes between @name and @status.
    if (with_mode) {
      ASSERT_EQ(add_int_param(cmd_, "@mode", 0x30000), CS_SUCCEED);
    }
    ASSERT_EQ(add_int_param(cmd_, "@status", status), CS_SUCCEED);
    ASSERT_EQ(add_int_param(cmd_, "@flags", flags), CS_SUCCEED);
    ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. If the call fails
  // without setting a type, the 0 returned makes the caller's comparison fail.
  CS_INT next_result() {
    CS_INT type = 0;
    EXPECT_EQ(ct_results(cmd_, &type), CS_SUCCEED);
    return type;
  }
  void load_keys(int n) {
    for (int i = 0; i < n; ++i) {
      char text[64];
      // Three padded digits give the keys equal length and make text order agree with number
      // order; the values are not padded, so key k001 holds v1.
      std::snprintf(text, sizeof text, "insert k%03d v%d", i, i);
      ASSERT_EQ(run(text), "done") << text;
    }
  }

  CS_CONNECTION *conn_ = nullptr;
  CS_COMMAND *cmd_ = nullptr;
};

TEST_F(ResultsTest, RpcWithParametersGivesParameterAndStatusResults) {
  send_dtm("$beginZorDtmXact", "b1", 1, 0x10, true);
  EXPECT_EQ(drain_results(cmd_), "status[(0)] done");
  // Sends 0 as @status and gets 1 back, so the answer comes from what the server holds for b1 and
  // is not an echo of the parameter.
  send_dtm("$statusZorDtmXact", "b1", 0, 0);
  EXPECT_EQ(drain_results(cmd_), "status[(1)] done");
  // An unknown branch is reported through the values, -2 in the parameter and -128 as the status;
  // the command itself still ends with done and not with fail.
  send_dtm("$detachZorDtmXact", "nobranch", 2, 0);
  EXPECT_EQ(drain_results(cmd_), "param[@xactstatus(-2)] status[(-128)] done");
  // The command can be sent again as it stands, also after a definition that was refused.
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "param[@xactstatus(-2)] status[(-128)] done");
  // Both definitions are refused, one for a 256-character name and one for a length of -7, and
  // neither may damage the RPC defined before. The send that follows proves it by getting the same
  // reply a third time.
  EXPECT_EQ(ct_command(cmd_, CS_RPC_CMD, std::string(256, 'r').c_str(), CS_NULLTERM, CS_UNUSED),
            CS_FAIL);
  EXPECT_EQ(ct_command(cmd_, CS_LANG_CMD, "x", -7, CS_UNUSED), CS_FAIL);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "param[@xactstatus(-2)] status[(-128)] done");
  // A refused parameter is not sent: had it counted, the server would see a second @name.
  ASSERT_EQ(ct_command(cmd_, CS_RPC_CMD, "$statusZorDtmXact", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(add_char_param(cmd_, "@name", "b1"), CS_SUCCEED);
  EXPECT_EQ(add_char_param(cmd_, "@name", std::string(300, 'n')), CS_FAIL);
  ASSERT_EQ(add_int_param(cmd_, "@status", 0), CS_SUCCEED);
  ASSERT_EQ(add_int_param(cmd_, "@flags", 0), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "status[(1)] done");
  // A language command, then an RPC again: each carries only what it was given.
  EXPECT_EQ(run("insert k1 v1"), "done");
  send_dtm("$statusZorDtmXact", "b1", 0, 0);
  EXPECT_EQ(drain_results(cmd_), "status[(1)] done");
  // The three are the over-long RPC name, the length of -7 and the 300-character parameter. Client
  // messages and server messages are counted apart.
  EXPECT_EQ(count(conn_, CS_CLIENTMSG_TYPE), 3);

  // An RPC the server cannot run: a server message, the error parameter.
  ASSERT_EQ(ct_command(cmd_, CS_RPC_CMD, "$noSuchRpc", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  const std::string got = drain_results(cmd_);
  // rfind with position 0 is a prefix test; the error number after the bracket is left open.
  EXPECT_EQ(got.rfind("param[@$rpcerror(", 0), 0u) << got;
  EXPECT_EQ(count(conn_, CS_SERVERMSG_TYPE), 1);
}

TEST_F(ResultsTest, ParameterReadAsTheXaLibraryReadsIt) {
  // Parameter result into row arrays of 2, with a leftover check on the same result.
  send_dtm("$detachZorDtmXact", "nobranch", 2, 0);
  ASSERT_EQ(next_result(), CS_PARAM_RESULT);
  CS_INT ncols = 0;
  ASSERT_EQ(ct_res_info(cmd_, CS_NUMDATA, &ncols, CS_UNUSED, nullptr), CS_SUCCEED);
  ASSERT_EQ(ncols, 1);
  CS_DATAFMT fmt;
  ASSERT_EQ(ct__describe(cmd_, 1, &fmt), CS_SUCCEED);
  EXPECT_STREQ(fmt.name, "@xactstatus");
  EXPECT_EQ(fmt.datatype, CS_INT_TYPE);
  EXPECT_EQ(fmt.maxlength, 4);
  fmt.count = 2;
  // The starting values 7 and 9 differ from anything the fetch should store, so an element that
  // was written can be told from one left alone.
  CS_INT values[2] = {7, 7};
  CS_INT lens[2] = {0, 0};
  CS_INT inds[2] = {9, 9};
  ASSERT_EQ(ct__bind(cmd_, 1, &fmt, values, lens, inds), CS_SUCCEED);
  CS_INT rows = -1;
  EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), CS_SUCCEED);
  // The array has room for two, but the result has one row: the fetch succeeds with a count of 1
  // and does not report the end yet.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(values[0], -2);
  EXPECT_EQ(values[1], 7);  // a short result leaves the rest of the array alone
  EXPECT_EQ(lens[0], 4);
  EXPECT_EQ(inds[0], 0);
  fmt.count = 1;
  CS_INT extra = 0;
  // The count may change from 2 to 1 between fetches of the same result. The leftover check then
  // expects CS_END_DATA and 0 rows, which proves that the parameter had a single row.
  ASSERT_EQ(ct__bind(cmd_, 1, &fmt, &extra, nullptr, nullptr), CS_SUCCEED);  // rebinding
  EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), CS_END_DATA);
  EXPECT_EQ(rows, 0);
  ASSERT_EQ(next_result(), CS_STATUS_RESULT);
  ASSERT_EQ(next_result(), CS_CMD_DONE);
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd_, &type), CS_END_RESULTS);
}

TEST_F(ResultsTest, LanguageCommandRows) {
  EXPECT_EQ(run("insert alpha 1"), "done");
  EXPECT_EQ(run("insert beta two"), "done");
  EXPECT_EQ(run("select *"), "row[key,value(alpha,1)(beta,two)] done");
  EXPECT_EQ(run("select beta"), "row[key,value(beta,two)] done");
  // No match still gives a row result with its column names, just without rows, and the row count
  // read afterwards is 0.
  EXPECT_EQ(run("select gamma"), "row[key,value] done");
  CS_INT n = -1;
  ASSERT_EQ(ct_res_info(cmd_, CS_ROW_COUNT, &n, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(run("insert alpha again"), "fail");  // with a server message
  EXPECT_EQ(count(conn_, CS_SERVERMSG_TYPE), 1);
  // A text given in pieces.
  ASSERT_EQ(ct_command(cmd_, CS_LANG_CMD, "select ", CS_NULLTERM, CS_MORE), CS_SUCCEED);
  // CS_MORE keeps the text open and CS_END completes it. The pieces are joined as they are, so the
  // blank at the end of "select " is needed. The value 1 in the answer also shows that the refused
  // second insert of alpha changed nothing.
  ASSERT_EQ(ct_command(cmd_, CS_LANG_CMD, "alpha", 5, CS_END), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "row[key,value(alpha,1)] done");
}

TEST_F(ResultsTest, RowArraysFillUpToCountRowsPerFetch) {
  load_keys(5);
  language("select *");
  ASSERT_EQ(next_result(), CS_ROW_RESULT);
  CS_DATAFMT fmt;
  ASSERT_EQ(ct__describe(cmd_, 1, &fmt), CS_SUCCEED);
  EXPECT_EQ(fmt.datatype, CS_CHAR_TYPE);
  EXPECT_EQ(fmt.maxlength, 255);
  fmt.format = CS_FMT_NULLTERM;
  // The maximum length is also the distance between array elements, so it has to equal the second
  // dimension of keys: row 1 goes to keys + 8 bytes. Changing one without the other would put rows
  // in the wrong place.
  fmt.maxlength = 8;
  fmt.count = 2;
  char keys[2][8];
  CS_INT lens[2];
  ASSERT_EQ(ct__bind(cmd_, 1, &fmt, keys, lens, nullptr), CS_SUCCEED);
  std::string seen;
  CS_INT rows = 0;
  CS_RETCODE rc;
  std::vector<CS_INT> per_fetch;
  // A partly filled fetch is still CS_SUCCEED; CS_END_DATA comes only with the call after it. Each
  // pass may read just the first rows elements, since the last fetch leaves older data behind
  // them.
  while ((rc = ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows)) == CS_SUCCEED) {
    per_fetch.push_back(rows);
    for (CS_INT r = 0; r < rows; ++r) {
      EXPECT_EQ(lens[r], 5);  // four characters and the terminator
      seen += std::string(keys[r]) + " ";
    }
  }
  EXPECT_EQ(rc, CS_END_DATA);
  // Five rows into arrays of two: two full fetches and one with the row left over.
  EXPECT_EQ(per_fetch, (std::vector<CS_INT>{2, 2, 1}));
  EXPECT_EQ(seen, "k000 k001 k002 k003 k004 ");
  EXPECT_EQ(drain_results(cmd_), "done");

  // Columns bound with different counts cannot be fetched together.
  language("select *");
  ASSERT_EQ(next_result(), CS_ROW_RESULT);
  ASSERT_EQ(ct__bind(cmd_, 1, &fmt, keys, lens, nullptr), CS_SUCCEED);
  fmt.count = 3;
  char values[3][8];
  // Each bind is valid by itself, with counts of 2 and 3. The mismatch is found only by the fetch,
  // which sees all the columns together.
  ASSERT_EQ(ct__bind(cmd_, 2, &fmt, values, nullptr, nullptr), CS_SUCCEED);
  EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), CS_FAIL);
  EXPECT_NE(last_client_text(conn_).find("same count"), std::string::npos);
  // The refused fetch leaves the row result pending, so it is cancelled to free the connection.
  ASSERT_EQ(ct_cancel(nullptr, cmd_, CS_CANCEL_ALL), CS_SUCCEED);
}

TEST_F(ResultsTest, FormatsTruncationAndConversions) {
  ASSERT_EQ(run("insert key123 4711"), "done");
  ASSERT_EQ(run("insert word notanumber"), "done");
  struct Case {
    const char *what;
    const char *select;
    CS_INT column;
    CS_INT datatype;
    CS_INT format;
    CS_INT maxlength;
    CS_RETCODE fetch;
    // Null where the content is not checked. The text may hold zero bytes, so it is compared by
    // len and not as a C string.
    const char *bytes;  // expected buffer content (maxlength bytes for padded formats)
    CS_INT len;
    // 0 when the value fitted, the full length when it was cut ("key123" in 4 bytes gives 6), and
    // -2 when the conversion failed.
    CS_INT ind;
  };
  // The length counts what was stored, padding and terminator included: "key123" gives 6 as is, 7
  // with a terminator and 8 when padded to 8. Cut to 4 bytes with a terminator, three characters
  // remain. The integer 4711 is 0x1267, so its bytes in memory are 67 12 00 00, which holds on a
  // little-endian machine.
  const Case cases[] = {
      {"text as is", "select key123", 1, CS_CHAR_TYPE, CS_FMT_UNUSED, 10, CS_SUCCEED, "key123", 6,
       0},
      {"null-terminated", "select key123", 1, CS_CHAR_TYPE, CS_FMT_NULLTERM, 10, CS_SUCCEED,
       "key123\0", 7, 0},
      {"null-padded", "select key123", 1, CS_CHAR_TYPE, CS_FMT_PADNULL, 8, CS_SUCCEED, "key123\0\0",
       8, 0},
      {"blank-padded", "select key123", 1, CS_CHAR_TYPE, CS_FMT_PADBLANK, 8, CS_SUCCEED, "key123  ",
       8, 0},
      {"truncated text", "select key123", 1, CS_CHAR_TYPE, CS_FMT_UNUSED, 4, CS_ROW_FAIL, "key1", 4,
       6},
      {"truncated, terminator kept", "select key123", 1, CS_CHAR_TYPE, CS_FMT_NULLTERM, 4,
       CS_ROW_FAIL, "key\0", 4, 6},
      {"text to integer", "select key123", 2, CS_INT_TYPE, CS_FMT_UNUSED, 4, CS_SUCCEED,
       "\x67\x12\0\0", 4, 0},
      {"not a number", "select word", 2, CS_INT_TYPE, CS_FMT_UNUSED, 4, CS_ROW_FAIL, nullptr, 0,
       -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    language(c.select);
    ASSERT_EQ(next_result(), CS_ROW_RESULT);
    CS_DATAFMT fmt;
    ASSERT_EQ(ct__describe(cmd_, c.column, &fmt), CS_SUCCEED);
    // Describe gives the column's own format, and these fields then ask for another one. The
    // columns are text, so asking for CS_INT_TYPE is what makes the fetch convert.
    fmt.datatype = c.datatype;
    fmt.format = c.format;
    fmt.maxlength = c.maxlength;
    fmt.count = 1;
    char buf[16];
    // The fill makes a write past the limit visible. Each maxlength in the table must stay below
    // 16, because buf[c.maxlength] is read as the guard byte.
    std::memset(buf, '#', sizeof buf);
    CS_INT len = -1;
    CS_INT ind = -9;
    ASSERT_EQ(ct__bind(cmd_, c.column, &fmt, buf, &len, &ind), CS_SUCCEED);
    CS_INT rows = 0;
    EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), c.fetch);
    EXPECT_EQ(rows, 1);  // a failed row is still a row read
    if (c.bytes != nullptr) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(c.len)), std::string(c.bytes, c.len));
    }
    EXPECT_EQ(buf[c.maxlength], '#');  // nothing past the buffer
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(ind, c.ind);
    // Selecting by key gives a single row, so the second fetch meets the end even when the first
    // one reported a failed row.
    EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), CS_END_DATA);
    EXPECT_EQ(drain_results(cmd_), "done");
  }
}

TEST_F(ResultsTest, DescribeBindAndFetchRejectBadRequests) {
  CS_DATAFMT fmt;
  CS_INT v = 0;
  CS_INT rows = 0;
  // No current result yet.
  EXPECT_EQ(ct_res_info(cmd_, CS_NUMDATA, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct__describe(cmd_, 1, &fmt), CS_FAIL);
  EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), CS_FAIL);
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd_, &type), CS_FAIL);  // nothing sent
  language("select *");
  ASSERT_EQ(next_result(), CS_ROW_RESULT);
  EXPECT_EQ(ct__describe(cmd_, 0, &fmt), CS_FAIL);
  // The result has two columns, key and value, numbered from 1; 0 and 3 are the nearest numbers
  // outside.
  EXPECT_EQ(ct__describe(cmd_, 3, &fmt), CS_FAIL);
  ASSERT_EQ(ct__describe(cmd_, 1, &fmt), CS_SUCCEED);
  fmt.maxlength = 0;
  EXPECT_EQ(ct__bind(cmd_, 1, &fmt, &v, nullptr, nullptr), CS_FAIL);
  // The length is made valid again so that the unknown type alone is the reason for the next
  // refusal.
  fmt.maxlength = 4;
  fmt.datatype = 77;
  EXPECT_EQ(ct__bind(cmd_, 1, &fmt, &v, nullptr, nullptr), CS_FAIL);
  EXPECT_EQ(ct__bind(cmd_, 9, &fmt, &v, nullptr, nullptr), CS_FAIL);
  EXPECT_EQ(ct_res_info(cmd_, 4711, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_fetch(cmd_, 5, CS_UNUSED, CS_UNUSED, &rows), CS_FAIL);
  // Another command of the connection cannot send while this one has results.
  CS_COMMAND *other = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn_, &other), CS_SUCCEED);
  ASSERT_EQ(ct_command(other, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  EXPECT_EQ(ct_send(other), CS_FAIL);
  EXPECT_EQ(ct_cmd_drop(cmd_), CS_FAIL);  // results pending
  EXPECT_EQ(ct_command(cmd_, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_FAIL);
  EXPECT_EQ(ct_results(cmd_, nullptr), CS_FAIL);
  // None of the refusals above has disturbed the pending result. Its row part was already taken by
  // next_result, so only done is left.
  EXPECT_EQ(drain_results(cmd_), "done");
  // The refused send kept the definition of the other command, which goes out now without being
  // defined again.
  EXPECT_EQ(ct_send(other), CS_SUCCEED);
  EXPECT_EQ(drain_results(other), "row[key,value] done");
  // Parameters go with RPCs only; over-long texts are refused.
  ASSERT_EQ(ct_command(cmd_, CS_LANG_CMD, "select *", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  EXPECT_EQ(add_int_param(cmd_, "@x", 1), CS_FAIL);
  ASSERT_EQ(ct_command(cmd_, CS_RPC_CMD, "$statusZorDtmXact", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  EXPECT_EQ(add_char_param(cmd_, "@name", std::string(256, 'x')), CS_FAIL);
  // 255 characters is the longest value accepted, one fewer than the value refused just before.
  EXPECT_EQ(add_char_param(cmd_, "@name", std::string(255, 'x')), CS_SUCCEED);
  EXPECT_EQ(ct_command(cmd_, 4711, "x", CS_NULLTERM, CS_UNUSED), CS_FAIL);
  EXPECT_EQ(ct_command(cmd_, CS_RPC_CMD, nullptr, CS_NULLTERM, CS_UNUSED), CS_FAIL);
  // Four calls are refused before anything is sent, eleven while the results are pending and four
  // on later definitions and parameters, 19 together. A refused call added to this test has to be
  // added here.
  EXPECT_EQ(count(conn_, CS_CLIENTMSG_TYPE), 19);  // one message per refused call
}

TEST_F(ResultsTest, CancelAllAndCurrent) {
  load_keys(3);
  // The current result only: its rows are dropped, the next results come.
  send_dtm("$detachZorDtmXact", "nobranch", 2, 0);
  ASSERT_EQ(next_result(), CS_PARAM_RESULT);
  ASSERT_EQ(ct_cancel(nullptr, cmd_, CS_CANCEL_CURRENT), CS_SUCCEED);
  CS_INT rows = 0;
  // After the cancel there is no current result until ct_results moves to the next one, so a fetch
  // has nothing to read.
  EXPECT_EQ(ct_fetch(cmd_, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows), CS_FAIL);
  EXPECT_EQ(drain_results(cmd_), "status[(-128)] done");

  // Everything of the command.
  language("select *");
  ASSERT_EQ(next_result(), CS_ROW_RESULT);
  ASSERT_EQ(ct_cancel(nullptr, cmd_, CS_CANCEL_ALL), CS_SUCCEED);
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd_, &type), CS_FAIL);
  // This is the difference from CS_CANCEL_PENDING further down, after which the same command can
  // be sent again without a new definition.
  EXPECT_EQ(ct_send(cmd_), CS_FAIL);  // the command is gone too

  // Everything of the connection, sent or not yet read.
  language("select k001");
  ASSERT_EQ(ct_cancel(conn_, nullptr, CS_CANCEL_ALL), CS_SUCCEED);
  EXPECT_EQ(ct_results(cmd_, &type), CS_FAIL);
  // The connection stays usable, and the reply belongs to the new command and not to the cancelled
  // one.
  EXPECT_EQ(run("select k001"), "row[key,value(k001,v1)] done");

  // Discard what the server sent but keep the command for another send.
  language("select k002");
  ASSERT_EQ(next_result(), CS_ROW_RESULT);
  ASSERT_EQ(ct_cancel(conn_, nullptr, CS_CANCEL_PENDING), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd_), CS_SUCCEED);
  EXPECT_EQ(drain_results(cmd_), "row[key,value(k002,v2)] done");

  EXPECT_EQ(ct_cancel(conn_, nullptr, CS_CANCEL_CURRENT), CS_FAIL);  // needs a command
  EXPECT_EQ(ct_cancel(nullptr, cmd_, 4711), CS_FAIL);
  // The target is either a connection or a command: giving both is refused, and so is giving
  // neither.
  EXPECT_EQ(ct_cancel(conn_, cmd_, CS_CANCEL_ALL), CS_FAIL);
  EXPECT_EQ(ct_cancel(nullptr, nullptr, CS_CANCEL_ALL), CS_FAIL);
}

TEST_F(ResultsTest, CancelFromAnotherThreadEndsABlockedRequest) {
  const uint32_t session = engine_->sessions().front().id;
  // Thirty seconds is far longer than the pause below, so the reply cannot arrive before the
  // cancel does.
  ASSERT_TRUE(engine_->delay_next(session, std::chrono::seconds(30)));
  language("select *");
  // Written by the waiting thread and read only after the join, so it needs no lock.
  CS_RETCODE got = CS_SUCCEED;
  std::thread waiter([&] {
    CS_INT type = 0;
    got = ct_results(cmd_, &type);
  });
  // Nothing signals that the waiter has entered ct_results; the pause gives it time to block there
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ct_cancel(conn_, nullptr, CS_CANCEL_ATTN), CS_SUCCEED);
  waiter.join();
  EXPECT_EQ(got, CS_CANCELED);
  // The late answer to the cancelled select must not turn up here as the reply to the insert.
  EXPECT_EQ(run("insert after cancel"), "done");  // the connection goes on
}

TEST_F(ResultsTest, ScriptedRepliesReachTheCallerAsSent) {
  const uint32_t session = engine_->sessions().front().id;
  // The script takes the place of the server's own answer to the next request, so the branch name
  // x need not exist.
  ASSERT_TRUE(engine_->script_next(
      session, {qvs::param_result("@$rpcerror", 12), qvs::param_result("@xactstatus", 3),
                qvs::status_result(-4), qvs::cmd_fail(), qvs::cmd_done(2)}));
  send_dtm("$statusZorDtmXact", "x", 0, 0);
  // A failed part does not end the reading: the done that was scripted after it is still
  // delivered.
  EXPECT_EQ(drain_results(cmd_),
            "param[@$rpcerror(12)] param[@xactstatus(3)] status[(-4)] fail done");
  CS_INT n = 0;
  ASSERT_EQ(ct_res_info(cmd_, CS_ROW_COUNT, &n, CS_UNUSED, nullptr), CS_SUCCEED);
  // The count comes from cmd_done(2) and can still be read after the results have ended.
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(engine_->script_next(session, {}));
  send_dtm("$statusZorDtmXact", "x", 0, 0);
  EXPECT_EQ(drain_results(cmd_), "");  // nothing but the end
}

TEST_F(ResultsTest, HookFailsTheNthResultsCall) {
  // The 2 picks the second ct_results call after arming; the calls before and after it run
  // normally.
  zorcli_hook_fail("ct_results", 2, CS_FAIL);
  send_dtm("$statusZorDtmXact", "x", 0, 0);
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd_, &type), CS_SUCCEED);
  EXPECT_EQ(ct_results(cmd_, &type), CS_FAIL);
  // The injected failure used up no result: the call after it gets CS_CMD_DONE, which was next in
  // line.
  EXPECT_EQ(ct_results(cmd_, &type), CS_SUCCEED);
  EXPECT_EQ(type, CS_CMD_DONE);
  EXPECT_EQ(ct_results(cmd_, &type), CS_END_RESULTS);
  // Three calls that reached the results and the one made to fail add up to 4.
  EXPECT_EQ(zorcli_hook_calls("ct_results"), 4);
}

}  // namespace
