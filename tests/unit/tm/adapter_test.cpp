// The adapter tables: their slots, thread keys, locks and the primitives they run on.
#include <cstring>
#include <thread>

#include "adapter_fixture.h"
#include "conn/connection.h"
#include "log/codenames.h"
#include "platform/os/os.h"
#include "tm/global_mutex.h"

namespace tmtest {
namespace {

using Slot = void (*)(XA_TM_ADAPTER *);

// Calls the slots of the adapter tables directly and checks return values, the primitives reached
// and the lines logged. A table that runs on primitives finds them in its family's record, which a
// test fills with the recording fake or the client library's own functions, or leaves empty to see
// the failure. The fixture empties the records around each test. lines() hands over what was
// logged since its last call, so each check must follow straight after the calls it is about.
const XA_TM_ADAPTER *const kTables[] = {&xa_mts_adapter, &xa_txs_adapter, &xa_txs2_adapter,
                                        &xa_tux_adapter, &xa_tux_nothr_adapter};

TEST_F(AdapterTest, TablesFillEverySlotAndThePlaceholderNone) {
  struct Expect {
    const XA_TM_ADAPTER *table;
    int32_t type;
    uint32_t flags;
  };
  const Expect expected[] = {{&xa_mts_adapter, XA_TM_MTS, 0x10e},
                             {&xa_txs_adapter, XA_TM_TXS, 0x1},
                             {&xa_txs2_adapter, XA_TM_TXS, 0x11},
                             {&xa_tux_adapter, XA_TM_TUX, 0},
                             {&xa_tux_nothr_adapter, XA_TM_TUX, 0}};
  // Counts everything from thread_key to the end of the struct as function pointers, so data
  // fields must stay in front of thread_key. The assertion below stops the build when a slot is
  // added or removed, until the count is changed here.
  constexpr size_t kSlots =
      (sizeof(XA_TM_ADAPTER) - offsetof(XA_TM_ADAPTER, thread_key)) / sizeof(void (*)());
  static_assert(kSlots == 17);
  for (const Expect &e : expected) {
    EXPECT_EQ(e.table->tm_type, e.type);
    EXPECT_EQ(e.table->tm_flags, e.flags);
    void (*slots[kSlots])();
    // The slots have different signatures, so their bytes are copied into one array of a common
    // pointer type. The copies are only compared with null and never called.
    std::memcpy(slots, &e.table->thread_key, sizeof slots);
    for (size_t i = 0; i < kSlots; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  }
  // Holds only while no earlier test leaves another table active, which is why the fixture's
  // TearDown puts this one back.
  EXPECT_EQ(xa_active_adapter, &xa_none_adapter);
  EXPECT_EQ(xa_none_adapter.tm_type, XA_TM_NONE);
  void (*none[kSlots])();
  std::memcpy(none, &xa_none_adapter.thread_key, sizeof none);
  // The placeholder has nothing to call: going through one of its slots would be a call of a null
  // pointer.
  for (size_t i = 0; i < kSlots; ++i) EXPECT_EQ(none[i], nullptr) << "slot " << i;

  // TXS and TXS2 differ in the flag word only.
  EXPECT_EQ(std::memcmp(&xa_txs_adapter.thread_key, &xa_txs2_adapter.thread_key,
                        kSlots * sizeof(void (*)())),
            0);
}

TEST_F(AdapterTest, RecordLocksAcceptOnlyTheirOneId) {
  // The one valid id is -1, the value that often stands for failure elsewhere, so a caller can't
  // treat a negative id as an error.
  EXPECT_EQ(_zorxadummy_create_mutex(), -1);
  struct Op {
    const char *name;
    int (*fn)(int);
  };
  const Op ops[] = {{"_zorxadummy_take_mutex", _zorxadummy_take_mutex},
                    {"_zorxadummy_release_mutex", _zorxadummy_release_mutex},
                    {"_zorxadummy_delete_mutex", _zorxadummy_delete_mutex}};
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.fn(-1), 1);
    EXPECT_EQ(lines(), Lines{});
    // 0 and -2 are the direct neighbours of the valid -1. Each refusal returns 0 and logs one line
    // under the name of the function called.
    for (int bad : {5, 0, -2}) {
      EXPECT_EQ(op.fn(bad), 0) << bad;
      EXPECT_EQ(lines(), (Lines{{op.name, "Error", "Bad mutex ID"}})) << bad;
    }
  }
}

// ---- thread keys ------------------------------------------------------------------------

TEST_F(AdapterTest, ProcessWideKeysAreTheSameForEveryThread) {
  for (XA_TM_ADAPTER *t : {&xa_mts_adapter, &xa_tux_adapter, &xa_tux_nothr_adapter}) {
    XA_THREAD_KEY mine, theirs;
    // Filled with a pattern while theirs is left as it comes, so the comparison of the whole
    // structs below also fails if thread_key leaves some bytes unwritten.
    std::memset(&mine, 0x5a, sizeof mine);
    ASSERT_EQ(t->thread_key(&mine), 1);
    // Joined at once, so theirs is complete before it is read.
    std::thread([&] { t->thread_key(&theirs); }).join();
    EXPECT_EQ(mine.key, 0);
    EXPECT_EQ(mine.length, CS_UNUSED);
    EXPECT_EQ(mine.id[0], 0);
    EXPECT_EQ(std::memcmp(&mine, &theirs, sizeof mine), 0);
  }
  EXPECT_EQ(lines(), Lines{}) << "thread_key is not traced";
}

struct IdReply {
  CS_RETCODE status;
  CS_INT length;
};
// A global, because the primitive is a plain function pointer and has no argument through which a
// test could hand it the reply.
IdReply g_reply;

CS_RETCODE fake_thread_id(CS_VOID *buffer, CS_INT buflen, CS_INT *outlen) {
  auto *b = static_cast<uint8_t *>(buffer);
  // Writes no more than the buffer holds but reports the full length, so a reply of 20 can claim
  // more than was stored. Byte i is 0xf0 + i, which lets the last byte tell the length: 4 bytes
  // end in 0xf3, 16 in 0xff.
  for (CS_INT i = 0; i < buflen && i < g_reply.length; ++i) b[i] = static_cast<uint8_t>(0xf0 + i);
  *outlen = g_reply.length;
  return g_reply.status;
}

TEST_F(AdapterTest, TxsKeyIsTheLastIdentifierByte) {
  // TXS and TXS2 share this record, so one assignment serves both tables in the loop.
  xa_txs_thread_fns.thread_id = fake_thread_id;
  struct Case {
    IdReply reply;
    int result;
    int32_t key;
  };
  // Lengths 1 to 16 are usable. 17 and 20 are refused as too long, 0 because there is no last byte
  // to take, and a failed status even though its length of 4 would do.
  const Case cases[] = {
      {{CS_SUCCEED, 1}, 1, 0xf0}, {{CS_SUCCEED, 4}, 1, 0xf3}, {{CS_SUCCEED, 16}, 1, 0xff},
      {{CS_SUCCEED, 20}, 0, 0},   {{CS_SUCCEED, 17}, 0, 0},   {{CS_SUCCEED, 0}, 0, 0},
      {{CS_FAIL, 4}, 0, 0},
  };
  for (XA_TM_ADAPTER *t : {&xa_txs_adapter, &xa_txs2_adapter}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "status " << c.reply.status << " length " << c.reply.length);
      g_reply = c.reply;
      XA_THREAD_KEY k;
      ASSERT_EQ(t->thread_key(&k), c.result);
      // After a refusal the key's contents are not looked at; the 0 in those rows is only a
      // filler.
      if (c.result != 1) continue;
      EXPECT_EQ(k.key, c.key);
      EXPECT_EQ(k.length, c.reply.length);
      for (int i = 0; i < c.reply.length; ++i) EXPECT_EQ(k.id[i], 0xf0 + i);
    }
  }
  xa_txs_thread_fns.thread_id = nullptr;
  XA_THREAD_KEY k;
  EXPECT_EQ(xa_txs_adapter.thread_key(&k), 0) << "no primitive, no key";
}

TEST_F(AdapterTest, TxsKeysThreadsApartOverTheClientPrimitives) {
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(CS_VERSION_150, &ctx), CS_SUCCEED);
  // Copies the client library's own primitives into the record, so the slot now runs on real
  // thread ids.
  ASSERT_EQ(xa_tm_get_thread_fns(ctx, &xa_txs_thread_fns), CS_SUCCEED);
  XA_THREAD_KEY mine, theirs;
  ASSERT_EQ(xa_txs_adapter.thread_key(&mine), 1);
  // The result is carried out of the thread and asserted here, because an ASSERT inside the lambda
  // would only leave the lambda and not the test.
  int theirs_rc = 0;
  std::thread([&] { theirs_rc = xa_txs_adapter.thread_key(&theirs); }).join();
  ASSERT_EQ(theirs_rc, 1);
  EXPECT_GE(mine.length, 1);
  EXPECT_EQ(mine.key, mine.id[mine.length - 1]);
  // The identifiers are compared and not the keys: a key is a single byte, so two threads may well
  // share it.
  EXPECT_NE(std::memcmp(mine.id, theirs.id, sizeof mine.id), 0);

  // The hook makes the real primitive answer with a chosen length, repeating the limit of the
  // fake's cases: 20 is refused, 16 still fits and its key is byte 15.
  zorcli_hook_thread_id(CS_SUCCEED, 20);
  EXPECT_EQ(xa_txs_adapter.thread_key(&mine), 0);
  zorcli_hook_thread_id(CS_SUCCEED, 16);
  EXPECT_EQ(xa_txs_adapter.thread_key(&mine), 1);
  EXPECT_EQ(mine.length, 16);
  EXPECT_EQ(mine.key, mine.id[15]);
}

// ---- mutexes and events over the primitives ---------------------------------------------

struct PassSlot {
  const char *slot;
  const char *call;  // what the fake records
  CS_RETCODE (*invoke)(const XA_TM_ADAPTER *, void *);
};

// The slot for waiting takes no time-out from its caller. The 1000 in the recorded call is what
// the adapter itself passes on to the primitive.
const PassSlot kPassSlots[] = {
    {"delete_mutex", "delete_mutex:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->delete_mutex(h); }},
    {"release_mutex", "release_mutex:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->release_mutex(h); }},
    {"take_mutex", "take_mutex:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->take_mutex(h); }},
    {"delete_event", "delete_event:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->delete_event(h); }},
    {"signal_event", "signal_event:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->signal_event(h); }},
    {"waitfor_event", "waitfor_event 1000:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->waitfor_event(h); }},
    {"reset_event", "reset_event:made",
     [](const XA_TM_ADAPTER *t, void *h) { return t->reset_event(h); }},
};

TEST_F(AdapterTest, HandleSlotsRunTheirOwnFamilysPrimitive) {
  for (const Family &f : kPrimitiveFamilies) {
    SCOPED_TRACE(f.label);
    // Emptied first, so that only this family's record is filled and a slot wired to another
    // family's record can't pass unnoticed.
    clear_records();
    *f.record = Fake::record;
    for (const PassSlot &s : kPassSlots) {
      SCOPED_TRACE(s.slot);
      // The primitive's status must come back unchanged. A time-out is tried on every slot, also
      // on those that don't wait.
      for (CS_RETCODE status : {CS_SUCCEED, CS_FAIL, CS_TIMED_OUT}) {
        Fake::calls.clear();
        Fake::status = status;
        EXPECT_EQ(s.invoke(f.table, Fake::made()), status);
        EXPECT_EQ(Fake::calls, std::vector<std::string>{s.call});
      }
      // The other families' records are empty: they fail without calling this one's.
      for (const Family &other : kPrimitiveFamilies) {
        // Compared by record and not by table: TXS and TXS2 run on the same one, so each would
        // reach the other's primitives.
        if (other.record == f.record) continue;
        Fake::calls.clear();
        // The record's pointers are null here, so the slot has to notice that and answer CS_FAIL
        // without calling through them.
        EXPECT_EQ(s.invoke(other.table, Fake::made()), CS_FAIL) << other.label;
        EXPECT_TRUE(Fake::calls.empty()) << other.label;
      }
    }
  }
  EXPECT_EQ(lines(), Lines{}) << "pass-through slots log nothing with traces off";
}

TEST_F(AdapterTest, CreateSlotsReturnTheHandleOrLogTheirFailure) {
  for (const Family &f : kPrimitiveFamilies) {
    SCOPED_TRACE(f.label);
    clear_records();
    *f.record = Fake::record;
    Fake::status = CS_SUCCEED;
    EXPECT_EQ(f.table->create_mutex(), Fake::made());
    EXPECT_EQ(f.table->create_event(), Fake::made());
    // Also empties the capture, so the failures below are compared alone.
    EXPECT_EQ(lines(), Lines{});

    Fake::status = CS_FAIL;
    EXPECT_EQ(f.table->create_mutex(), nullptr);
    EXPECT_EQ(f.table->create_event(), nullptr);
    const std::string p = f.prefix;
    // The logged name follows the family and not the table: TXS2 logs as _zortxs_, just as TXS
    // does.
    EXPECT_EQ(lines(), (Lines{{p + "create_mutex", "Error", "unable to create mutex"},
                              {p + "create_event", "Error", "unable to create event"}}));

    clear_records();  // a client without thread support: the same failure, no crash
    EXPECT_EQ(f.table->create_mutex(), nullptr);
    EXPECT_EQ(lines(), (Lines{{p + "create_mutex", "Error", "unable to create mutex"}}));
  }
}

TEST_F(AdapterTest, MiscTraceShowsEntryAndResult) {
  xa_mts_thread_fns = Fake::record;
  // Needed for the lines below: with traces off, a successful call logs nothing.
  zortest::ScopedTrace trace(XAT_MISC);
  EXPECT_EQ(xa_mts_adapter.take_mutex(Fake::made()), CS_SUCCEED);
  const std::string status = xacmn_log_csreturn(CS_SUCCEED);
  EXPECT_EQ(lines(), (Lines{{"_zormts_take_mutex", "Misc trace", "Enter"},
                            {"_zormts_take_mutex", "Misc trace", status}}));
  EXPECT_EQ(xa_mts_adapter.create_mutex(), Fake::made());
  // The handle is an address that can differ from run to run, so the expected text is built with
  // the formatter and not written out.
  const std::string handle = xacmn_log_value(reinterpret_cast<uintptr_t>(Fake::made()));
  EXPECT_EQ(lines(), (Lines{{"_zormts_create_mutex", "Misc trace", "Enter"},
                            {"_zormts_create_mutex", "Misc trace", handle}}));
}

TEST_F(AdapterTest, RealPrimitivesLockAcrossThreads) {
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(CS_VERSION_150, &ctx), CS_SUCCEED);
  ASSERT_EQ(xa_tm_get_thread_fns(ctx, &xa_tux_thread_fns), CS_SUCCEED);
  XA_MUTEX m = xa_tux_adapter.create_mutex();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(xa_tux_adapter.take_mutex(m), CS_SUCCEED);
  // Starts as success so that the check below fails if the thread never stores a result.
  CS_RETCODE other = CS_SUCCEED;
  std::thread([&] { other = xa_tux_adapter.release_mutex(m); }).join();
  EXPECT_NE(other, CS_SUCCEED) << "held by this thread";
  // The owner can still release it, so the refused attempt of the other thread left the lock as it
  // was.
  EXPECT_EQ(xa_tux_adapter.release_mutex(m), CS_SUCCEED);
  EXPECT_EQ(xa_tux_adapter.delete_mutex(m), CS_SUCCEED);

  // With this hook set, fetching the record still succeeds, but a mutex can't be created from what
  // it holds. The failure therefore shows only when the slot is used.
  zorcli_hook_thread_record(1);
  ASSERT_EQ(xa_tm_get_thread_fns(ctx, &xa_mts_thread_fns), CS_SUCCEED);
  EXPECT_EQ(xa_mts_adapter.create_mutex(), nullptr);
}

TEST_F(AdapterTest, TuxedoWithoutPrimitivesDoesNothing) {
  xa_tux_thread_fns = Fake::record;  // must not be reached
  const XA_TM_ADAPTER &t = xa_tux_nothr_adapter;
  EXPECT_EQ(t.create_mutex(), nullptr);
  EXPECT_EQ(t.create_event(), nullptr);
  for (const PassSlot &s : kPassSlots) {
    // Success is answered even for a null handle, which is what this table's own create slots
    // return, so callers can run the same sequence with or without primitives.
    EXPECT_EQ(s.invoke(&t, nullptr), CS_SUCCEED) << s.slot;
    EXPECT_EQ(s.invoke(&t, Fake::made()), CS_SUCCEED) << s.slot;
  }
  EXPECT_TRUE(Fake::calls.empty());
  EXPECT_EQ(lines(), Lines{}) << "an empty handle is no error here";
}

// ---- the global mutex -------------------------------------------------------------------

zos::WaitResult try_global_from_other_thread() {
  // Has to be another thread: the mutex lets its owner in again, so the holder's own attempt would
  // succeed and prove nothing.
  zos::WaitResult r = zos::WaitResult::kFailed;
  std::thread([&] {
    // A wait of 0 returns at once, so a held mutex shows as kTimeout and can't hang the test.
    r = zos::mutex_wait(xa_global_mutex, 0);
    // Given back by the thread that took it, before that thread ends. Otherwise the next table in
    // the loop would find the mutex taken.
    if (r == zos::WaitResult::kObtained) zos::mutex_release(xa_global_mutex);
  }).join();
  return r;
}

TEST_F(AdapterTest, LockGlobalHoldsTheGlobalMutexOfEveryTable) {
  // The mutex must exist before the first lock_global, since the slots and the helper above all
  // work on this one object.
  ASSERT_EQ(_zor_xa_init_global_mutex(&xa_global_mutex), 1);
  for (const XA_TM_ADAPTER *t : kTables) {
    ASSERT_EQ(t->lock_global(), 1);
    EXPECT_EQ(t->lock_global(), 1) << "its owner may take it again";
    EXPECT_EQ(try_global_from_other_thread(), zos::WaitResult::kTimeout);
    EXPECT_EQ(t->unlock_global(), 1);
    // Two locks need two unlocks: after the first the count is still 1 and the other thread stays
    // out.
    EXPECT_EQ(try_global_from_other_thread(), zos::WaitResult::kTimeout);
    EXPECT_EQ(t->unlock_global(), 1);
    EXPECT_EQ(try_global_from_other_thread(), zos::WaitResult::kObtained);
    EXPECT_EQ(t->unlock_global(), 0) << "not held: the release is refused";
  }
}

// ---- the slots nobody implements, and per-connection set-up ------------------------------

TEST_F(AdapterTest, ObjGetIsNotImplementedAnywhere) {
  struct Case {
    const XA_TM_ADAPTER *table;
    const char *name;
    const char *text;
  };
  // Names and texts are compared exactly as each table logs them. The MTS and TUX texts end in a
  // line break and the TXS ones don't.
  const Case cases[] = {
      {&xa_mts_adapter, "_zormts_cs_obj_get", "_zormts_conn_get: not implemented\n"},
      {&xa_txs_adapter, "_zortxs_cs_obj_get", "not implemented"},
      {&xa_txs2_adapter, "_zortxs_cs_obj_get", "not implemented"},
      {&xa_tux_adapter, "_zortux_cs_obj_ge", "_zortux_conn_get: not implemented\n"},
      {&xa_tux_nothr_adapter, "_zortux_cs_obj_ge", "_zortux_conn_get: not implemented\n"},
  };
  // Only two distinct addresses to pass in.
  int a = 0, b = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(c.table->cs_obj_get(&a, &b), 0);
    EXPECT_EQ(lines(), (Lines{{c.name, "Error", c.text}}));
  }
}

TEST_F(AdapterTest, OnlyMtsKeepsAStatementCounter) {
  // Zeroed, so xc_stmtnr starts as null and the first set-up has to provide the counter.
  XA_CONNECTION conn{};
  ASSERT_EQ(xa_mts_adapter.xa_conn_init(&conn), 1);
  ASSERT_NE(conn.xc_stmtnr, nullptr);
  EXPECT_EQ(*conn.xc_stmtnr, 1);
  *conn.xc_stmtnr = 42;
  int32_t *counter = conn.xc_stmtnr;
  // A second set-up keeps the counter it finds and only sets it back, here from 42 to 1. A new
  // allocation would lose the old one.
  ASSERT_EQ(xa_mts_adapter.xa_conn_init(&conn), 1) << "set up again after a reopen";
  EXPECT_EQ(conn.xc_stmtnr, counter);
  EXPECT_EQ(*conn.xc_stmtnr, 1);
  EXPECT_EQ(xa_mts_adapter.xa_conn_free(&conn), 1);
  // The pointer is cleared along with the release, which is what lets the second free below
  // succeed with nothing to do.
  EXPECT_EQ(conn.xc_stmtnr, nullptr);
  EXPECT_EQ(xa_mts_adapter.xa_conn_free(&conn), 1) << "nothing left to free";

  for (const XA_TM_ADAPTER *t :
       {&xa_txs_adapter, &xa_txs2_adapter, &xa_tux_adapter, &xa_tux_nothr_adapter}) {
    EXPECT_EQ(t->xa_conn_init(&conn), 1);
    // conn comes out of the MTS part with a null pointer, so a value here would mean that one of
    // these tables had made a counter.
    EXPECT_EQ(conn.xc_stmtnr, nullptr);
    EXPECT_EQ(t->xa_conn_free(&conn), 1);
  }
}

}  // namespace
}  // namespace tmtest
