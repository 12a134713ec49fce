// Publishing the connection of a branch in the object store, read back as the application
// would look it up.
#include <cstring>
#include <string>
#include <thread>

#include "adapter_fixture.h"
#include "config/client_state.h"
#include "config/lrminfo.h"
#include "log/codenames.h"

namespace tmtest {
namespace {

// Prepares one connection record and a client context, then checks the store through lookups of
// its own. The adapters differ in the name they publish under: with a first name, for a thread, or
// for the process.
class PublishTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    ASSERT_EQ(cs_ctx_global(CS_VERSION_150, &xal_global_context), CS_SUCCEED);
    ASSERT_EQ(xa_tm_get_thread_fns(xal_global_context, &xa_txs_thread_fns), CS_SUCCEED);
    std::strcpy(lrm_.lrm_name, "LRM_ONE");
    std::strcpy(lrm_.lookup_key, "AppKey");
    conn_.xc_lrm = &lrm_;
    // The tests only compare these pointers and do not dereference them. Two members give two
    // distinct addresses that are not null.
    conn_.xc_conn = reinterpret_cast<CS_CONNECTION *>(&conn_marker_);
    conn_.xc_cmd = reinterpret_cast<CS_COMMAND *>(&cmd_marker_);
  }
  void TearDown() override {
    // Leave nothing behind for the next test, whatever the test left published.
    for (const char *first : {"AppKey", static_cast<const char *>(nullptr)}) {
      // Covers the two names that are not tied to a thread; a test that publishes under another
      // name has to clear it itself.
      CS_OBJNAME n = name(first, nullptr, CS_UNUSED);
      cs__objects(xal_global_context, CS_CLEAR, &n, nullptr);
    }
    AdapterTest::TearDown();
  }

  // Builds the name for a lookup. A null first name becomes the length CS_UNUSED, and a null
  // thread with CS_UNUSED means the entry is for no particular thread.
  static CS_OBJNAME name(const char *first, const void *thread, CS_INT threadlen) {
    CS_OBJNAME n;
    std::memset(&n, 0, sizeof n);
    n.thinkexists = CS_FALSE;
    n.object_type = CS_CONNECTNAME;
    std::strcpy(n.last_name, "LRM_ONE");
    // The length of "LRM_ONE", which must stay equal to the name that SetUp puts in lrm_name.
    n.lnlen = 7;
    if (first) std::strcpy(n.first_name, first);
    n.fnlen = first ? static_cast<CS_INT>(std::strlen(first)) : CS_UNUSED;
    n.scopelen = CS_UNUSED;
    n.thread = const_cast<void *>(thread);
    n.threadlen = threadlen;
    return n;
  }

  // True when a lookup under exactly this name finds the record's connection and command.
  bool found(CS_OBJNAME n) const {
    CS_OBJDATA d;
    std::memset(&d, 0, sizeof d);
    d.buflen = CS_UNUSED;
    CS_RETCODE rc = cs__objects(xal_global_context, CS_GET, &n, &d);
    // The call can succeed without finding anything, so the return code alone does not decide.
    if (rc != CS_SUCCEED || d.actuallyexists != CS_TRUE) return false;
    // A wrong connection or command fails the test but still counts as found, because the name did
    // exist.
    EXPECT_EQ(d.connection, conn_.xc_conn);
    EXPECT_EQ(d.command, conn_.xc_cmd);
    return true;
  }

  // Gives the key of whichever thread calls it, so running it on another thread yields that
  // thread's key.
  static XA_THREAD_KEY txs_key() {
    XA_THREAD_KEY k;
    EXPECT_EQ(xa_txs_adapter.thread_key(&k), 1);
    return k;
  }

  XA_LRMINFO lrm_{};
  XA_CONNECTION conn_{};
  int conn_marker_ = 0;
  int cmd_marker_ = 0;
};

TEST_F(PublishTest, MtsPublishesUnderLrmNameAndLookupKey) {
  ASSERT_EQ(xa_mts_adapter.cs_obj_insert(&conn_), CS_SUCCEED);
  EXPECT_TRUE(found(name("AppKey", nullptr, CS_UNUSED)));
  EXPECT_FALSE(found(name(nullptr, nullptr, CS_UNUSED))) << "the lookup key is part of the name";
  XA_THREAD_KEY k = txs_key();
  EXPECT_FALSE(found(name("AppKey", k.id, k.length))) << "published for no thread";

  ASSERT_EQ(xa_mts_adapter.cs_obj_clear(&conn_), CS_SUCCEED);
  EXPECT_FALSE(found(name("AppKey", nullptr, CS_UNUSED)));
  // With no trace on, a successful insert and clear leave no line in the log.
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(PublishTest, MtsSkipsAnEmptyKeyAndMsdtcInAnyCase) {
  for (const char *key : {"", "MSDTC", "msdtc", "MsDtC"}) {
    SCOPED_TRACE(key);
    std::strcpy(lrm_.lookup_key, key);
    // Restarts the call count for each key, so a store call is blamed on the key that caused it.
    zorcli_hook_reset();
    EXPECT_EQ(xa_mts_adapter.cs_obj_insert(&conn_), CS_SUCCEED);
    EXPECT_EQ(xa_mts_adapter.cs_obj_clear(&conn_), CS_SUCCEED);
    EXPECT_EQ(zorcli_hook_calls("cs__objects"), 0) << "the store is not touched";
  }
  // The whole key is compared, not its beginning: "MSDTC2" starts with the skipped word and is
  // still published.
  std::strcpy(lrm_.lookup_key, "MSDTC2");
  EXPECT_EQ(xa_mts_adapter.cs_obj_insert(&conn_), CS_SUCCEED);
  EXPECT_TRUE(found(name("MSDTC2", nullptr, CS_UNUSED)));
  // TearDown clears only "AppKey" and the empty first name, so this entry is withdrawn here.
  EXPECT_EQ(xa_mts_adapter.cs_obj_clear(&conn_), CS_SUCCEED);
}

TEST_F(PublishTest, TxsPublishesForTheCallingThreadOnly) {
  // Both tables must behave alike, and each round withdraws its entry so that the next starts with
  // none.
  for (XA_TM_ADAPTER *t : {&xa_txs_adapter, &xa_txs2_adapter}) {
    ASSERT_EQ(t->cs_obj_insert(&conn_), CS_SUCCEED);
    XA_THREAD_KEY mine = txs_key();
    EXPECT_TRUE(found(name(nullptr, mine.id, mine.length)));
    EXPECT_FALSE(found(name("AppKey", mine.id, mine.length))) << "no first name";
    EXPECT_FALSE(found(name(nullptr, nullptr, CS_UNUSED))) << "not for the process";
    XA_THREAD_KEY theirs{};
    std::thread([&] { theirs = txs_key(); }).join();
    EXPECT_FALSE(found(name(nullptr, theirs.id, theirs.length))) << "not for another thread";

    // Another thread's withdrawal leaves this thread's publication alone.
    std::thread([&] { t->cs_obj_clear(&conn_); }).join();
    EXPECT_TRUE(found(name(nullptr, mine.id, mine.length)));
    // The clear builds its name from the calling thread's key, so it works only on the thread that
    // published.
    ASSERT_EQ(t->cs_obj_clear(&conn_), CS_SUCCEED);
    EXPECT_FALSE(found(name(nullptr, mine.id, mine.length)));
  }
}

TEST_F(PublishTest, TxsWithoutAThreadKeyPublishesNothing) {
  zorcli_hook_thread_id(CS_SUCCEED, 20);
  EXPECT_EQ(xa_txs_adapter.cs_obj_insert(&conn_), 0);
  EXPECT_EQ(xa_txs_adapter.cs_obj_clear(&conn_), 0);
  // The key is needed to build the name, so both calls give up before they reach the store.
  EXPECT_EQ(zorcli_hook_calls("cs__objects"), 0);
  // The text comes from the same function the log uses, so the test does not fix its wording.
  const std::string result = xacmn_log_csreturn(0);
  EXPECT_EQ(lines(), (Lines{{"_zortxs_cs_obj_insert", "Error", result},
                            {"_zortxs_cs_obj_clear", "Error", result}}));
}

TEST_F(PublishTest, TuxedoPublishesUnderTheActiveAdaptersConstantKey) {
  for (XA_TM_ADAPTER *t : {&xa_tux_adapter, &xa_tux_nothr_adapter}) {
    // The key is taken from the active adapter, not from the table being called, so it has to be
    // set before the insert.
    xa_active_adapter = t;
    ASSERT_EQ(t->cs_obj_insert(&conn_), CS_SUCCEED);
    EXPECT_TRUE(found(name(nullptr, nullptr, CS_UNUSED)));
    EXPECT_FALSE(found(name("AppKey", nullptr, CS_UNUSED))) << "no first name";
    XA_THREAD_KEY mine = txs_key();
    EXPECT_FALSE(found(name(nullptr, mine.id, mine.length))) << "not for one thread";
    // Starts as a failure, so the success checked below can only come from the thread.
    CS_RETCODE cleared = CS_FAIL;
    // Unlike the thread-bound entries, this name does not depend on the caller, so a clear from
    // another thread removes it.
    std::thread([&] { cleared = t->cs_obj_clear(&conn_); }).join();
    EXPECT_EQ(cleared, CS_SUCCEED);
    EXPECT_FALSE(found(name(nullptr, nullptr, CS_UNUSED))) << "any thread withdraws it";
  }
  xa_active_adapter = &xa_none_adapter;
  // The Tuxedo table is called, but the active adapter has no key to offer, so the result is 0 and
  // nothing is stored.
  EXPECT_EQ(xa_tux_adapter.cs_obj_insert(&conn_), 0) << "no TM type chosen: no key";
  EXPECT_FALSE(found(name(nullptr, nullptr, CS_UNUSED)));
}

TEST_F(PublishTest, RefusedPublishReturnsItsStatusWithAnErrorLine) {
  struct Case {
    XA_TM_ADAPTER *table;
    // The function names as the log shows them. The MTS insert has no leading underscore, while
    // its clear and the other tables' functions do.
    const char *insert;
    const char *clear;
  };
  const Case cases[] = {
      {&xa_mts_adapter, "zormts_cs_obj_insert", "_zormts_cs_obj_clear"},
      {&xa_txs_adapter, "_zortxs_cs_obj_insert", "_zortxs_cs_obj_clear"},
      {&xa_txs2_adapter, "_zortxs_cs_obj_insert", "_zortxs_cs_obj_clear"},
      {&xa_tux_adapter, "_zortux_cs_obj_insert", "_zortux_cs_obj_clear"},
      {&xa_tux_nothr_adapter, "_zortux_cs_obj_insert", "_zortux_cs_obj_clear"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.insert);
    // The Tuxedo functions need the key of the active adapter; without it they would return 0
    // before the store call that is meant to fail.
    xa_active_adapter = c.table;
    for (CS_RETCODE status : {CS_FAIL, CS_MEM_ERROR}) {
      const std::string result = xacmn_log_csreturn(status);
      zorcli_hook_fail("cs__objects", 1, status);
      EXPECT_EQ(c.table->cs_obj_insert(&conn_), status);
      // The hook was set for one call, which the insert used up, so it is set again for the clear.
      zorcli_hook_fail("cs__objects", 1, status);
      EXPECT_EQ(c.table->cs_obj_clear(&conn_), status);
      // The log is emptied in every round, so exactly these two lines belong to this table and
      // status.
      EXPECT_EQ(lines(), (Lines{{c.insert, "Error", result}, {c.clear, "Error", result}}));
    }
  }
}

TEST_F(PublishTest, MiscTraceShowsEntryAndResult) {
  zortest::ScopedTrace trace(XAT_MISC);
  const std::string ok = xacmn_log_csreturn(CS_SUCCEED);
  ASSERT_EQ(xa_mts_adapter.cs_obj_insert(&conn_), CS_SUCCEED);
  // A success is traced twice, on entry and with its result.
  EXPECT_EQ(lines(), (Lines{{"zormts_cs_obj_insert", "Misc trace", "Enter"},
                            {"zormts_cs_obj_insert", "Misc trace", ok}}));
  zorcli_hook_fail("cs__objects", 1, CS_FAIL);
  EXPECT_EQ(xa_mts_adapter.cs_obj_clear(&conn_), CS_FAIL);
  const std::string failed = xacmn_log_csreturn(CS_FAIL);
  // On failure the result moves to an Error line, which takes the place of the second trace line.
  EXPECT_EQ(lines(), (Lines{{"_zormts_cs_obj_clear", "Misc trace", "Enter"},
                            {"_zormts_cs_obj_clear", "Error", failed}}));
}

}  // namespace
}  // namespace tmtest
