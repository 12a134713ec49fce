// The clean-up of what an application left in the object store for a connection: cursors,
// the dynamic statements they were mapped to, the mappings and the LRM's cursor table.
#include "conn/objclean.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/client_state.h"
#include "conn/lookup.h"
#include "log/xalog.h"
#include "unit/conn/conn_util.h"

namespace {

using conntest::Line;
using conntest::SerialHold;
using conntest::sessions_of;

constexpr int32_t kRmid = 31;

// A thread key as an object-store key takes it: absent, or bytes.
struct ThreadKey {
  std::vector<uint8_t> bytes;
  // When set, the key goes to the store with length CS_UNUSED and the bytes do not count; empty
  // bytes with absent false would be a key of length 0 instead.
  bool absent = true;
};

// Each test runs on conn_, a connection claimed for the LRM under kRmid, while the serialization
// is held. Helpers put real cursors and statements on the server and file matching objects in the
// store; a test then runs the clean-up and looks at both sides.
class ObjCleanTest : public conntest::ServerTest {
 protected:
  explicit ObjCleanTest(XA_TM_ADAPTER *adapter = &xa_tux_adapter) : ServerTest(adapter) {}

  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_NE(srv().add_lrm(kRmid), nullptr);
    serial_ = std::make_unique<SerialHold>();
    // The LRM is new and its list empty, so the lookup has to open a connection.
    ASSERT_EQ(xc_get(kRmid, nullptr, &conn_, 0xc), XCRET_CONN);
    XA_THREAD_KEY key{};
    ASSERT_EQ(xa_active_adapter->thread_key(&key), 1);
    // own_ must equal the key that the clean-up works with, or it would not find what the tests
    // store. A length of CS_UNUSED means that the adapter gives no key, and own_ stays absent.
    if (key.length != CS_UNUSED) {
      own_.absent = false;
      own_.bytes.assign(key.id, key.id + key.length);
    }
    lines();
  }
  void TearDown() override {
    // Let go before the base class tears down; left to the destructor, the serialization would be
    // held throughout that.
    serial_.reset();
    ServerTest::TearDown();
  }

  const std::string &lrm() const { return server_->lrm(); }

  // Builds the full key of an object: type, two names and thread, with the scope unused. The names
  // are copied by count and must fit the fixed arrays.
  CS_OBJNAME name(CS_INT type, const std::string &last, const std::string &first,
                  const ThreadKey &thread) {
    CS_OBJNAME n;
    std::memset(&n, 0, sizeof n);
    n.thinkexists = CS_FALSE;
    n.object_type = type;
    std::memcpy(n.last_name, last.data(), last.size());
    n.lnlen = static_cast<CS_INT>(last.size());
    std::memcpy(n.first_name, first.data(), first.size());
    n.fnlen = static_cast<CS_INT>(first.size());
    n.scope = nullptr;
    n.scopelen = CS_UNUSED;
    // n.thread is a bare pointer, so the bytes must outlive this function. When keep_ grows, its
    // vectors are moved, not copied, and their buffers stay put, which keeps earlier names valid.
    keep_.push_back(thread.bytes);
    n.thread = keep_.back().data();
    n.threadlen = thread.absent ? CS_UNUSED : static_cast<CS_INT>(thread.bytes.size());
    return n;
  }

  void store(CS_INT type, const std::string &last, const std::string &first, CS_COMMAND *cmd,
             const std::vector<uint8_t> &data, const ThreadKey &thread,
             XA_CONNECTION *on = nullptr) {
    CS_OBJNAME n = name(type, last, first, thread);
    // Empty data becomes a null buffer with length CS_UNUSED. The connection in the object is what
    // tells one branch's objects from another's under a shared thread key.
    CS_OBJDATA d = {CS_FALSE, (on != nullptr ? on : conn_)->xc_conn, cmd,
                    data.empty() ? nullptr : const_cast<uint8_t *>(data.data()),
                    data.empty() ? CS_UNUSED : static_cast<CS_INT>(data.size())};
    ASSERT_EQ(cs__objects(srv().context(), CS_SET, &n, &d), CS_SUCCEED);
  }
  void store(CS_INT type, const std::string &last, const std::string &first, CS_COMMAND *cmd,
             const std::vector<uint8_t> &data = {}) {
    store(type, last, first, cmd, data, own_);
  }

  bool stored(CS_INT type, const std::string &last, const std::string &first,
              const ThreadKey &thread) {
    CS_OBJNAME n = name(type, last, first, thread);
    CS_OBJDATA d = {CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
    // A missing object is also a successful lookup; only actuallyexists tells, so it starts out
    // false.
    EXPECT_EQ(cs__objects(srv().context(), CS_GET, &n, &d), CS_SUCCEED);
    return d.actuallyexists == CS_TRUE;
  }
  bool stored(CS_INT type, const std::string &last, const std::string &first) {
    return stored(type, last, first, own_);
  }

  // A command of the connection with a cursor declared, and opened / then closed.
  enum class Cursor { kDeclared, kOpen, kClosed };
  CS_COMMAND *cursor(const std::string &cursor_name, Cursor state, XA_CONNECTION *on = nullptr) {
    CS_COMMAND *cmd = nullptr;
    EXPECT_EQ(ct_cmd_alloc((on != nullptr ? on : conn_)->xc_conn, &cmd), CS_SUCCEED);
    EXPECT_EQ(ct_cursor(cmd, CS_CURSOR_DECLARE, cursor_name.c_str(), CS_NULLTERM, "select *",
                        CS_NULLTERM, CS_UNUSED),
              CS_SUCCEED);
    // Declare and open go out in one send. The close further down needs a send of its own, because
    // the cursor must be open on the server by then.
    if (state != Cursor::kDeclared) {
      EXPECT_EQ(ct_cursor(cmd, CS_CURSOR_OPEN, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
                CS_SUCCEED);
    }
    send(cmd);
    if (state == Cursor::kClosed) {
      EXPECT_EQ(ct_cursor(cmd, CS_CURSOR_CLOSE, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
                CS_SUCCEED);
      send(cmd);
    }
    return cmd;
  }
  CS_COMMAND *statement(const std::string &id) { return statement_on(id, conn_); }
  CS_COMMAND *statement_on(const std::string &id, XA_CONNECTION *on) {
    CS_COMMAND *cmd = nullptr;
    EXPECT_EQ(ct_cmd_alloc(on->xc_conn, &cmd), CS_SUCCEED);
    EXPECT_EQ(ct_dynamic(cmd, CS_PREPARE, id.c_str(), CS_NULLTERM, "select ?", CS_NULLTERM),
              CS_SUCCEED);
    send(cmd);
    return cmd;
  }
  static void send(CS_COMMAND *cmd) {
    EXPECT_EQ(ct_send(cmd), CS_SUCCEED);
    CS_INT type = 0;
    CS_RETCODE rc;
    // The results must be read to the end before the command can send again; anything but
    // CS_END_RESULTS as the last code fails the test.
    while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    }
    EXPECT_EQ(rc, CS_END_RESULTS);
  }

  static std::vector<uint8_t> mapping(const std::string &stmt, size_t size = XC_MAPPING_LEN) {
    // The filler is not zero, so the name has no terminator and its end follows from the stored
    // length alone.
    std::vector<uint8_t> m(size, 0xEE);
    std::memcpy(m.data() + XC_MAPPING_NAME, stmt.data(), stmt.size());
    const CS_INT len = static_cast<CS_INT>(stmt.size());
    if (size >= XC_MAPPING_NAMELEN + sizeof len) {
      std::memcpy(m.data() + XC_MAPPING_NAMELEN, &len, sizeof len);
    }
    return m;
  }

  qvs::SessionInfo session() {
    // Returns the first session in the list, so it suits tests where conn_ is the LRM's only
    // connection.
    for (const qvs::SessionInfo &s : sessions_of(srv(), lrm())) return s;
    ADD_FAILURE() << "no session";
    return {};
  }

  static CS_INT cursor_status(CS_COMMAND *cmd) {
    // -1 stands for a status that could not be read, which the tests take as the sign that the
    // command was dropped.
    CS_INT s = -1;
    return ct_cmd_props(cmd, CS_GET, CS_CUR_STATUS, &s, CS_UNUSED, nullptr) == CS_SUCCEED ? s : -1;
  }

  CS_RETCODE clean() { return xc_obj_cln_curs(xal_global_context, conn_); }

  // Reading the lines also consumes them: trace lines filtered out here are not there for a later
  // call.
  std::vector<Line> warnings_and_errors() {
    std::vector<Line> out;
    for (const Line &l : lines()) {
      if (l[1] == "Warning" || l[1] == "Error") out.push_back(l);
    }
    return out;
  }

  XA_CONNECTION *conn_ = nullptr;
  ThreadKey own_;
  std::vector<std::vector<uint8_t>> keep_;
  std::unique_ptr<SerialHold> serial_;
};

TEST_F(ObjCleanTest, WithNothingStoredOnlyTheCursorTableIsCleared) {
  zorcli_hook_reset();
  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_EQ(zorcli_hook_calls("cs__objects"), 2);  // one lookup, one clear
  EXPECT_TRUE(warnings_and_errors().empty());
}

TEST_F(ObjCleanTest, CursorsStatementsMappingsAndTheTableAreRemoved) {
  // c_open covers the long path: its mapping names s1, which leads to the statement object, and s1
  // and c_open together name the mapping entry. c_closed has no mapping and needs only the cursor
  // steps.
  CS_COMMAND *open = cursor("c_open", Cursor::kOpen);
  CS_COMMAND *closed = cursor("c_closed", Cursor::kClosed);
  CS_COMMAND *stmt = statement("s1");
  store(CS_CURSORNAME, lrm(), "c_open", open, mapping("s1"));
  store(CS_CURSORNAME, lrm(), "c_closed", closed);
  store(CS_STATEMENTNAME, lrm(), "s1", stmt);
  store(CS_TABLENAME, "s1", "c_open", nullptr);
  store(CS_TABLENAME, lrm(), "cursors", nullptr);
  // Another LRM's objects are not this connection's business.
  store(CS_CURSORNAME, "other_lrm", "c_open", open);
  // Shows that the server really holds both cursors and the statement; otherwise the empty lists
  // after the clean-up would prove nothing.
  ASSERT_EQ(session().cursors.size(), 2u);
  ASSERT_EQ(session().statements.size(), 1u);

  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_TRUE(warnings_and_errors().empty());
  EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c_open"));
  EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c_closed"));
  EXPECT_FALSE(stored(CS_STATEMENTNAME, lrm(), "s1"));
  EXPECT_FALSE(stored(CS_TABLENAME, "s1", "c_open"));
  EXPECT_FALSE(stored(CS_TABLENAME, lrm(), "cursors"));
  EXPECT_TRUE(stored(CS_CURSORNAME, "other_lrm", "c_open"));
  EXPECT_TRUE(session().cursors.empty());
  EXPECT_TRUE(session().statements.empty());
  // The commands went with their objects.
  EXPECT_EQ(cursor_status(open), -1);
  EXPECT_EQ(cursor_status(closed), -1);
  EXPECT_EQ(cursor_status(stmt), -1);
}

// Under Tuxedo (and MTS) every thread has the same key: another branch's cursors on another
// connection share this LRM's key space, stored even before this connection's, and stay.
TEST_F(ObjCleanTest, AnotherConnectionsObjectsUnderTheSameKeyAreLeftAlone) {
  XA_CONNECTION *other = nullptr;
  // conn_ is reserved since the set-up, so the same request cannot return it and opens a second
  // connection.
  ASSERT_EQ(xc_get(kRmid, nullptr, &other, 0xc), XCRET_CONN);
  ASSERT_NE(other, conn_);
  CS_COMMAND *theirs = cursor("c_theirs", Cursor::kOpen, other);
  CS_COMMAND *their_stmt = statement_on("s_theirs", other);
  store(CS_CURSORNAME, lrm(), "c_theirs", theirs, mapping("s_theirs"), own_, other);
  store(CS_STATEMENTNAME, lrm(), "s_theirs", their_stmt, {}, own_, other);
  store(CS_TABLENAME, lrm(), "their_cursors", nullptr, {}, own_, other);
  CS_COMMAND *mine = cursor("c_mine", Cursor::kOpen);
  store(CS_CURSORNAME, lrm(), "c_mine", mine);
  store(CS_TABLENAME, lrm(), "my_cursors", nullptr);

  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_TRUE(warnings_and_errors().empty());
  EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c_mine"));
  EXPECT_FALSE(stored(CS_TABLENAME, lrm(), "my_cursors"));
  EXPECT_EQ(cursor_status(mine), -1);
  EXPECT_TRUE(stored(CS_CURSORNAME, lrm(), "c_theirs"));
  EXPECT_TRUE(stored(CS_STATEMENTNAME, lrm(), "s_theirs"));
  EXPECT_TRUE(stored(CS_TABLENAME, lrm(), "their_cursors"));
  EXPECT_NE(cursor_status(theirs) & CS_CURSTAT_OPEN, 0);

  // Their own clean-up takes them.
  EXPECT_EQ(xc_obj_cln_curs(xal_global_context, other), CS_SUCCEED);
  EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c_theirs"));
  EXPECT_FALSE(stored(CS_STATEMENTNAME, lrm(), "s_theirs"));
  EXPECT_FALSE(stored(CS_TABLENAME, lrm(), "their_cursors"));
  EXPECT_EQ(cursor_status(theirs), -1);
}

TEST_F(ObjCleanTest, ACursorNeitherOpenNorClosedIsLeftButItsObjectIsCleared) {
  CS_COMMAND *declared = cursor("c_decl", Cursor::kDeclared);
  store(CS_CURSORNAME, lrm(), "c_decl", declared);
  zorcli_hook_reset();
  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_EQ(zorcli_hook_calls("ct_cursor"), 0);
  EXPECT_EQ(zorcli_hook_calls("ct_cmd_drop"), 0);
  EXPECT_EQ(cursor_status(declared), CS_CURSTAT_DECLARED);
  EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c_decl"));
  // Removing the object does not touch the server: the declared cursor outlives its store entry.
  EXPECT_EQ(session().cursors, std::vector<std::string>{"c_decl"});
}

TEST_F(ObjCleanTest, OnlyAMappingOfExactlyItsSizeNamesAStatement) {
  for (size_t size :
       {size_t{XC_MAPPING_LEN} - 1, size_t{XC_MAPPING_LEN} + 1, size_t{XC_MAPPING_LEN}}) {
    SCOPED_TRACE(size);
    CS_COMMAND *cur = cursor("c1", Cursor::kOpen);
    CS_COMMAND *stmt = statement("s_" + std::to_string(size));
    store(CS_CURSORNAME, lrm(), "c1", cur, mapping("s_" + std::to_string(size), size));
    store(CS_STATEMENTNAME, lrm(), "s_" + std::to_string(size), stmt);
    EXPECT_EQ(clean(), CS_SUCCEED);
    EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c1"));
    const bool mapped = size == XC_MAPPING_LEN;
    // A wrong size reads as no mapping at all: the cursor goes, but the statement stays in the
    // store and on the server.
    EXPECT_EQ(stored(CS_STATEMENTNAME, lrm(), "s_" + std::to_string(size)), !mapped);
    EXPECT_EQ(session().statements.empty(), mapped);
    // The clean-up left this statement alone, so it is put away by hand: deallocated on the
    // server, its command dropped, its object cleared. Without that, the last round, which expects
    // no statements at all, would still see it.
    if (!mapped) {
      ct_dynamic(stmt, CS_DEALLOC, ("s_" + std::to_string(size)).c_str(), CS_NULLTERM, nullptr,
                 CS_UNUSED);
      send(stmt);
      ct_cmd_drop(stmt);
      CS_OBJNAME n = name(CS_STATEMENTNAME, lrm(), "s_" + std::to_string(size), own_);
      cs__objects(srv().context(), CS_CLEAR, &n, nullptr);
    }
  }
}

TEST_F(ObjCleanTest, AMappingWhoseStatementIsGoneIsStillCleared) {
  CS_COMMAND *cur = cursor("c1", Cursor::kOpen);
  store(CS_CURSORNAME, lrm(), "c1", cur, mapping("gone"));
  // No statement object is stored under this name, so there is nothing to deallocate, but the name
  // in the cursor's mapping is enough to find and clear this entry.
  store(CS_TABLENAME, "gone", "c1", nullptr);
  zorcli_hook_reset();
  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_EQ(zorcli_hook_calls("ct_dynamic"), 0);
  EXPECT_FALSE(stored(CS_TABLENAME, "gone", "c1"));
  EXPECT_TRUE(warnings_and_errors().empty());
}

TEST_F(ObjCleanTest, ACursorWhoseNameCannotBeReadStopsTheCleanUp) {
  CS_COMMAND *cur = cursor("c1", Cursor::kOpen);
  store(CS_CURSORNAME, lrm(), "c1", cur);
  store(CS_TABLENAME, lrm(), "cursors", nullptr);
  // In this clean-up the first ct_cmd_props call is the one that reads the cursor's name.
  zorcli_hook_fail("ct_cmd_props", 1, CS_FAIL);
  {
    zortest::ScopedTrace trace(XAT_MISC | XAT_V);
    EXPECT_EQ(clean(), CS_FAIL);
  }
  const std::vector<Line> all = lines();
  std::vector<Line> dump;
  for (const Line &l : all) {
    if (l[0] == "xc__obj_log" && l[1] == "Verbose trace") dump.push_back(l);
  }
  ASSERT_GE(dump.size(), 2u);
  EXPECT_EQ(dump[0][2], "ct_cmd_props(CS_GET CS_CUR_NAME) failure\n");
  EXPECT_EQ(dump[1][2], "object name.think_exists 0");
  EXPECT_NE(std::find(all.begin(), all.end(),
                      Line{"xc_obj_cln_curs", "Warning",
                           "ct_cmd_props(CS_GET CS_CUR_NAME) failed, rc=0\n"}),
            all.end());
  // The name is needed to address the object, so the clean-up stops before clearing anything, the
  // table included.
  EXPECT_TRUE(stored(CS_CURSORNAME, lrm(), "c1"));
  EXPECT_TRUE(stored(CS_TABLENAME, lrm(), "cursors"));
}

TEST_F(ObjCleanTest, ACursorObjectThatCannotBeClearedEndsTheWalk) {
  // Stored under another name than its cursor's: the exact clear finds nothing, and the next
  // lookup would find the same object, whose command is dropped by then.
  CS_COMMAND *cur = cursor("real_name", Cursor::kOpen);
  store(CS_CURSORNAME, lrm(), "alias", cur);
  store(CS_TABLENAME, lrm(), "cursors", nullptr);
  // The failed clear ends only the walk over the cursors. The table step still runs and the result
  // is still CS_SUCCEED.
  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_EQ(warnings_and_errors(), (std::vector<Line>{{"xc_obj_cln_curs", "Warning",
                                                       "cs_objects clear cursor failed, rc=0\n"}}));
  EXPECT_TRUE(stored(CS_CURSORNAME, lrm(), "alias"));
  EXPECT_FALSE(stored(CS_TABLENAME, lrm(), "cursors"));
  // The cursor itself was deallocated before the clear was tried, so only its store entry is left.
  EXPECT_TRUE(session().cursors.empty());
}

TEST_F(ObjCleanTest, FailingClearsAreWarnedAndTheCleanUpGoesOn) {
  // Calls of the store: cursor lookup, statement lookup, statement clear, mapping clear,
  // cursor clear, next cursor lookup, table clear.
  struct Case {
    int nth;
    const char *text;
  };
  // The fifth call, the cursor clear, is not among these: failing it ends the walk, as the test
  // before this one shows.
  for (const Case &c : {Case{3, "cs_objects clear statement failed, rc=0\n"},
                        Case{4, "cs_objects clear of dynamic statement mapping failed, rc=0\n"},
                        Case{7, "cs_objects clear of cursor table failed, rc=0\n"}}) {
    SCOPED_TRACE(c.nth);
    // A failed clear leaves its entry in the store, so each round takes a new statement name to
    // keep clear of what earlier rounds left.
    const std::string stmt_name = "s" + std::to_string(c.nth);
    CS_COMMAND *cur = cursor("c1", Cursor::kOpen);
    CS_COMMAND *stmt = statement(stmt_name);
    store(CS_CURSORNAME, lrm(), "c1", cur, mapping(stmt_name));
    store(CS_STATEMENTNAME, lrm(), stmt_name, stmt);
    store(CS_TABLENAME, stmt_name, "c1", nullptr);
    zorcli_hook_reset();
    zorcli_hook_fail("cs__objects", c.nth, CS_FAIL);
    EXPECT_EQ(clean(), CS_SUCCEED);
    const std::vector<Line> got = warnings_and_errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][2], c.text);
    // The failure hits only the store, so the cursor and the statement are gone from the server in
    // each round.
    EXPECT_TRUE(session().cursors.empty());
    EXPECT_TRUE(session().statements.empty());
    zorcli_hook_reset();
  }
}

TEST_F(ObjCleanTest, DeallocationFailuresAreErrorsOfTheCursorStep) {
  struct Case {
    Cursor state;
    const char *call;
    int nth;
    // Both the code the hook returns and the one expected from xc__obj_curs_dealloc, which passes
    // the failing call's code on: CS_BUSY comes back as CS_BUSY and is logged as rc=-4.
    CS_RETCODE result;
    std::vector<Line> lines;
    // Whether the command is gone afterwards. In each failing case here it is still allocated,
    // even when the drop itself was the step that failed.
    bool dropped;
  };
  const Case cases[] = {
      {Cursor::kOpen,
       "ct_cmd_props",
       1,
       CS_FAIL,
       {{"xc__obj_curs_dealloc", "Error", "ct_cmd_props(CS_GET, CS_CUR_STATUS) failed, rc=0\n"}},
       false},
      {Cursor::kOpen,
       "ct_cursor",
       1,
       CS_FAIL,
       {{"xc__obj_curs_dealloc", "Error", "ct_cursor(CS_CURSOR_CLOSE, CS_DEALLOC) failed, rc=0\n"}},
       false},
      {Cursor::kClosed,
       "ct_cursor",
       1,
       CS_FAIL,
       {{"xc__obj_curs_dealloc", "Error", "ct_cursor(CS_CURSOR_DEALLOC) failed, rc=0\n"}},
       false},
      {Cursor::kOpen,
       "ct_send",
       1,
       CS_FAIL,
       {{"xc__obj_curs_dealloc", "Error", "ct_send failed, rc=0\n"}},
       false},
      {Cursor::kClosed,
       "ct_cmd_drop",
       1,
       CS_BUSY,
       {{"xc__obj_curs_dealloc", "Error", "ct_cmd_drop failed, rc=-4\n"}},
       false},
      {Cursor::kClosed, "ct_results", 0, CS_SUCCEED, {}, true},  // no hook: all goes well
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    CS_COMMAND *cmd = cursor("cd", c.state);
    // The helper has just used the same calls; after the reset, nth counts from the start of the
    // deallocation.
    zorcli_hook_reset();
    if (c.nth > 0) zorcli_hook_fail(c.call, c.nth, c.result);
    EXPECT_EQ(xc__obj_curs_dealloc(cmd), c.result);
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(cursor_status(cmd) == -1, c.dropped);
    // The calls below are the ones that were made to fail, so the hook has to go first.
    zorcli_hook_reset();
    // What is left depends on where the step failed. An open cursor can be closed and deallocated
    // in one go, a closed one needs CS_CURSOR_DEALLOC; where only the drop failed, the cursor is
    // already gone and the command alone remains.
    if (!c.dropped) {
      // Put the cursor away for the next case.
      if (cursor_status(cmd) == CS_CURSTAT_OPEN) {
        ct_cursor(cmd, CS_CURSOR_CLOSE, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_DEALLOC);
        send(cmd);
      } else if (cursor_status(cmd) == CS_CURSTAT_CLOSED) {
        ct_cursor(cmd, CS_CURSOR_DEALLOC, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED);
        send(cmd);
      }
      ct_cmd_drop(cmd);
    }
  }
}

TEST_F(ObjCleanTest, StatementDropFailuresAreWarningsAndTheCommandGoesAnyway) {
  CS_COMMAND *stmt = statement("s1");
  CS_OBJNAME n = name(CS_STATEMENTNAME, lrm(), "s1", own_);
  CS_OBJDATA d = {CS_TRUE, conn_->xc_conn, stmt, nullptr, CS_UNUSED};
  zorcli_hook_fail("ct_dynamic", 1, CS_FAIL);
  EXPECT_EQ(xa__obj_dynsql_drop(conn_, nullptr, &n, &d), CS_SUCCEED);
  EXPECT_EQ(lines(),
            (std::vector<Line>{{"xa__obj_dynsql_drop", "Warning", "ct_dynamic failed, rc=0\n"}}));
  EXPECT_EQ(cursor_status(stmt), -1);
  // The deallocation never reached the server, so the statement is still there although its
  // command is gone.
  EXPECT_EQ(session().statements, std::vector<std::string>{"s1"});
}

class TxsObjCleanTest : public ObjCleanTest {
 protected:
  // Under this adapter the thread key has bytes that tell threads apart, unlike the shared key
  // under the default one.
  TxsObjCleanTest() : ObjCleanTest(&xa_txs_adapter) {}
};

TEST_F(TxsObjCleanTest, OnlyTheCallingThreadsObjectsAreCleaned) {
  ASSERT_FALSE(own_.absent);
  ThreadKey other = own_;
  // Flipping all the bits of one byte gives a key of the same length that is sure to differ.
  other.bytes[0] ^= 0xFF;
  CS_COMMAND *mine = cursor("c_mine", Cursor::kOpen);
  CS_COMMAND *theirs = cursor("c_theirs", Cursor::kOpen);
  store(CS_CURSORNAME, lrm(), "c_mine", mine);
  // Same connection, LRM name and type as c_mine; only the thread key differs, so nothing else can
  // keep this object from being cleaned.
  store(CS_CURSORNAME, lrm(), "c_theirs", theirs, {}, other);
  store(CS_TABLENAME, lrm(), "cursors", nullptr, {}, other);
  EXPECT_EQ(clean(), CS_SUCCEED);
  EXPECT_FALSE(stored(CS_CURSORNAME, lrm(), "c_mine"));
  EXPECT_TRUE(stored(CS_CURSORNAME, lrm(), "c_theirs", other));
  EXPECT_TRUE(stored(CS_TABLENAME, lrm(), "cursors", other));
  EXPECT_EQ(cursor_status(theirs), CS_CURSTAT_OPEN);
}

TEST(ObjHex, RendersBytesInGroupsOfFour) {
  const unsigned char eight[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const unsigned char ff[] = {0xFF};
  const unsigned char five[] = {1, 2, 3, 4, 5};
  unsigned char many[100];
  for (size_t i = 0; i < sizeof many; ++i) many[i] = static_cast<unsigned char>(i);
  std::string fourteen_groups;
  // Expected text for the 100-byte case: 14 groups of eight digits and a point make 126
  // characters, from bytes 0 to 55. Group 1 is 04050607.
  for (int g = 0; g < 14; ++g) {
    char group[9];
    std::snprintf(group, sizeof group, "%02X%02X%02X%02X", 4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3);
    fourteen_groups += std::string(group) + ".";
  }
  const std::string long_text(200, 't');
  struct Case {
    const char *label;
    const void *bytes;
    CS_INT length;
    size_t size;
    std::string want;
  };
  // In the small-output case each byte takes two digits, and the terminator has to fit as well.
  // Three bytes need 7 of the 8 places; a fourth would need 9.
  const Case cases[] = {
      {"eight bytes", eight, 8, XC_OBJ_HEX_SIZE, "01234567.89ABCDEF"},
      {"one byte", ff, 1, XC_OBJ_HEX_SIZE, "FF"},
      {"four bytes: no point at the end", eight, 4, XC_OBJ_HEX_SIZE, "01234567"},
      {"five bytes", five, 5, XC_OBJ_HEX_SIZE, "01020304.05"},
      // Stops once the text could outgrow the output; the point says more was there.
      {"too many bytes", many, 100, XC_OBJ_HEX_SIZE, fourteen_groups},
      {"small output", eight, 8, 8, "012345"},
      {"text", "thread-7", CS_NULLTERM, XC_OBJ_HEX_SIZE, "thread-7"},
      {"text cut to the output", long_text.c_str(), CS_NULLTERM, XC_OBJ_HEX_SIZE,
       long_text.substr(0, XC_OBJ_HEX_SIZE - 1)},
      {"zero length", eight, 0, XC_OBJ_HEX_SIZE, ""},
      {"wildcard", eight, CS_WILDCARD, XC_OBJ_HEX_SIZE, ""},
      {"absent", eight, CS_UNUSED, XC_OBJ_HEX_SIZE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Eight marked bytes follow the size passed to the function; the loop at the end sees whether
    // any was overwritten.
    std::vector<char> out(c.size + 8, '#');
    xc__obj_hex(c.bytes, c.length, out.data(), c.size);
    EXPECT_EQ(std::string(out.data()), c.want);
    for (size_t i = c.size; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << "written past " << i;
  }
}

TEST_F(ObjCleanTest, TheObjectDumpNeedsTheVerboseFlag) {
  const uint8_t thread[] = {0x0A, 0x0B, 0x0C, 0x0D};
  CS_OBJNAME n;
  std::memset(&n, 0, sizeof n);
  n.thinkexists = CS_TRUE;
  n.object_type = CS_CURSORNAME;
  std::strcpy(n.last_name, "sales");
  n.lnlen = CS_NULLTERM;
  // Only the counted part may be printed, so length 4 cuts this to cur9, while the CS_NULLTERM
  // name above is printed up to its terminator.
  std::memcpy(n.first_name, "cur9xxxx", 8);
  n.fnlen = 4;
  n.scopelen = CS_WILDCARD;
  n.thread = const_cast<uint8_t *>(thread);
  n.threadlen = 4;
  CS_OBJDATA d = {CS_TRUE, nullptr, nullptr, nullptr, 276};
  d.command = reinterpret_cast<CS_COMMAND *>(0xabc0);
  {
    // The misc flag alone yields entry and return but no fields; the verbose flag alone, below,
    // yields the fields without entry and return.
    zortest::ScopedTrace misc(XAT_MISC);
    xc__obj_log("title", &n, &d);
  }
  EXPECT_EQ(lines(), (std::vector<Line>{{"xc__obj_log", "Misc trace", "Enter"},
                                        {"xc__obj_log", "Misc trace", "return: Void"}}));
  {
    zortest::ScopedTrace v(XAT_V);
    xc__obj_log("title", &n, &d);
  }
  const std::string V = "Verbose trace";
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {"xc__obj_log", V, "title\n"},
                         {"xc__obj_log", V, "object name.think_exists 1"},
                         {"xc__obj_log", V, "object name.obj_type 2"},
                         {"xc__obj_log", V, "object name.lnlen -9"},
                         {"xc__obj_log", V, "object name.last_name sales"},
                         {"xc__obj_log", V, "object name.fnlen 4"},
                         {"xc__obj_log", V, "object name.first_name cur9"},
                         {"xc__obj_log", V, "object name.scopelen -99"},
                         {"xc__obj_log", V, "object name.threadlen 4"},
                         {"xc__obj_log", V, "object name.thread 0A0B0C0D"},
                         {"xc__obj_log", V, "object data.actuallyexists 1"},
                         {"xc__obj_log", V, "object data.connection 0x0"},
                         {"xc__obj_log", V, "object data.command 0xabc0"},
                         {"xc__obj_log", V, "object data.buffer 0x0"},
                         {"xc__obj_log", V, "object data.buflen 276"},
                     }));
}

}  // namespace
