// The object store: keys with wildcards, absent fields and thread keys; think-exists and
// actually-exists; stored data with its length; clears; concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zorcli/testhook.h"
#include "zorcli/zorcli.h"

namespace {

// A key field in a test table: bytes with a length, or one of the markers.
struct F {
  // Null for the markers kAbsent and kAny, which makes copy_name leave the field zeroed.
  const char *text;
  CS_INT len;  // >= 0, CS_NULLTERM, CS_UNUSED or CS_WILDCARD
};
// As a search field this matches only entries that lack the field, while kAny matches entries with
// or without it.
constexpr F kAbsent{nullptr, CS_UNUSED};
constexpr F kAny{nullptr, CS_WILDCARD};
F nt(const char *s) {
  return F{s, CS_NULLTERM};
}
// Counts the bytes without the NUL, so n("lrmA") has length 4 where nt("lrmA") has CS_NULLTERM.
// Lookups must treat the two alike.
F n(const char *s) {
  return F{s, static_cast<CS_INT>(std::strlen(s))};
}

// Copies no more than the field holds, whatever length is claimed. make_name still passes the
// claimed length on: a 300-byte name is cut here, yet lnlen says 300, which is what the store has
// to refuse.
void copy_name(char (&dst)[CS_OBJ_NAME], F f) {
  if (f.text == nullptr) return;
  // Any negative length takes the strnlen branch, including the invalid -5 of the bad-request
  // test.
  const size_t k = f.len >= 0 ? std::min<size_t>(static_cast<size_t>(f.len), CS_OBJ_NAME)
                              : strnlen(f.text, CS_OBJ_NAME - 1);
  std::memcpy(dst, f.text, k);
}

// Scope defaults to absent, so a key meant to reach entries with any scope has to pass kAny for it
// explicitly.
CS_OBJNAME make_name(CS_INT type, F last, F first, F thread, CS_BOOL think = CS_FALSE,
                     F scope = kAbsent) {
  CS_OBJNAME o;
  // copy_name adds no terminator; the zeros laid down here end a name shorter than the field.
  std::memset(&o, 0, sizeof o);
  o.thinkexists = think;
  o.object_type = type;
  copy_name(o.last_name, last);
  o.lnlen = last.len;
  copy_name(o.first_name, first);
  o.fnlen = first.len;
  // Scope and thread are pointers, unlike the two names, which are copied. The bytes behind them
  // must outlive the CS_OBJNAME.
  o.scope = const_cast<char *>(scope.text);
  o.scopelen = scope.len;
  o.thread = const_cast<char *>(thread.text);
  o.threadlen = thread.len;
  return o;
}

// Stand-ins for handles: the store hands them back and never touches them.
CS_CONNECTION *fake_conn(int i) {
  // Each i gives its own address, 16 apart: fake_conn(2) is 0x1020. Connections stay below the
  // commands' 0x2000 while i is under 256; the largest used here, 199, gives 0x1c70.
  return reinterpret_cast<CS_CONNECTION *>(0x1000 + 16 * i);
}
CS_COMMAND *fake_cmd(int i) {
  return reinterpret_cast<CS_COMMAND *>(0x2000 + 16 * i);
}

// Thread keys as an adapter makes them: 4 identifier bytes, one with a NUL inside.
const char kT1[] = {'\x11', '\x00', '\x22', '\x33'};
// Differs from kT1 in the first byte only.
const char kT2[] = {'\x44', '\x00', '\x22', '\x33'};
// The length has to be explicit: the second byte is NUL, so CS_NULLTERM would cut the key to one
// byte.
const F kThread1{kT1, 4};
const F kThread2{kT2, 4};

// One row of the table. It has no scope, so load_fixture stores each row with the scope absent.
struct Fixture {
  CS_INT type;
  F last, first, thread;
};
// What an XA library and an application leave in the store.
const Fixture kEntries[] = {
    /* 0 published connection */ {1, n("lrmA"), kAbsent, kAbsent},
    /* 1 cursor, thread 1 */ {2, n("lrmA"), n("cur1"), kThread1},
    /* 2 cursor, thread 2 */ {2, n("lrmA"), n("cur2"), kThread2},
    /* 3 other LRM's cursor */ {2, n("lrmB"), n("cur1"), kThread1},
    /* 4 mapping */ {99, n("stmt1"), n("cur1"), kThread1},
    /* 5 statement */ {3, n("lrmA"), n("stmt1"), kThread1},
    /* 6 cursor table */ {99, n("lrmA"), n("table"), kThread1},
};
constexpr int kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

// The store is shared by the whole process, so it is emptied before and after each test. Calls go
// through ctx_, except where a test counts messages: inline handling is switched on for diag_ctx_
// alone, so those calls must use it.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zorcli_hook_reset();
    ASSERT_EQ(cs_ctx_global(CS_VERSION_150, &ctx_), CS_SUCCEED);
    ASSERT_EQ(cs_ctx_alloc(CS_VERSION_150, &diag_ctx_), CS_SUCCEED);
    ASSERT_EQ(cs_diag(diag_ctx_, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
    // Comes after cs_ctx_global because the clear goes through ctx_.
    clear_all();
  }
  void TearDown() override {
    clear_all();
    cs_ctx_drop(diag_ctx_);
  }
  void clear_all() {
    // Scope is a wildcard too, or entries stored with a scope would survive. thinkexists is false,
    // so clearing an empty store still succeeds.
    CS_OBJNAME all = make_name(CS_WILDCARD, kAny, kAny, kAny, CS_FALSE, kAny);
    ASSERT_EQ(cs__objects(ctx_, CS_CLEAR, &all, nullptr), CS_SUCCEED);
  }
  void load_fixture() {
    // Rows go in by table order, which is the order a wildcard lookup follows, and row i carries
    // fake_conn(i), which is how get() recognises it.
    for (int i = 0; i < kEntryCount; ++i) {
      const Fixture &f = kEntries[i];
      CS_OBJNAME o = make_name(f.type, f.last, f.first, f.thread);
      CS_OBJDATA d{CS_FALSE, fake_conn(i), fake_cmd(i), nullptr, CS_UNUSED};
      ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED) << i;
    }
  }
  // Index of the fixture entry a GET finds, -1 when none; -2 when the call failed.
  int get(CS_OBJNAME o) {
    // Filled with wrong answers beforehand: a miss has to reset actuallyexists and both handles
    // itself, or the checks below fail.
    CS_OBJDATA d{CS_TRUE, fake_conn(99), fake_cmd(99), nullptr, CS_UNUSED};
    if (cs__objects(ctx_, CS_GET, &o, &d) != CS_SUCCEED) return -2;
    if (d.actuallyexists != CS_TRUE) {
      EXPECT_EQ(d.connection, nullptr);
      EXPECT_EQ(d.command, nullptr);
      return -1;
    }
    for (int i = 0; i < kEntryCount; ++i) {
      if (d.connection == fake_conn(i)) {
        // Connection and command must come from the same entry.
        EXPECT_EQ(d.command, fake_cmd(i));
        return i;
      }
    }
    // Something was found, but its connection belongs to no fixture row.
    return -3;
  }
  // Bit i set when fixture entry i is still stored.
  unsigned present() {
    unsigned bits = 0;
    for (int i = 0; i < kEntryCount; ++i) {
      const Fixture &f = kEntries[i];
      // The full key is used without wildcards, so a removed entry cannot be mistaken for a
      // neighbour that is still there.
      if (get(make_name(f.type, f.last, f.first, f.thread)) == i) bits |= 1u << i;
    }
    return bits;
  }
  CS_INT messages() {
    // Stays -1 if cs_diag fails. Callers compare with an earlier count, so messages left by
    // previous calls do not matter.
    CS_INT count = -1;
    cs_diag(diag_ctx_, CS_STATUS, CS_CLIENTMSG_TYPE, CS_UNUSED, &count);
    return count;
  }

  CS_CONTEXT *ctx_ = nullptr;
  CS_CONTEXT *diag_ctx_ = nullptr;
};

TEST_F(ObjectsTest, GetFindsTheFirstMatchInInsertionOrder) {
  load_fixture();
  struct Case {
    const char *what;
    CS_OBJNAME name;
    int found;
  };
  // found is a row number of kEntries, or -1. With a wildcard thread, rows 1 and 2 both match
  // cursors of lrmA and the answer is 1, stored first. With the thread absent neither matches, as
  // both have a thread key.
  const Case cases[] = {
      {"any cursor of the LRM for thread 1", make_name(2, n("lrmA"), kAny, kThread1), 1},
      {"NUL-terminated last name", make_name(2, nt("lrmA"), kAny, kThread2), 2},
      {"absent thread matches only entries without one", make_name(2, n("lrmA"), kAny, kAbsent),
       -1},
      {"wildcard thread: the first stored", make_name(2, n("lrmA"), kAny, kAny), 1},
      {"wildcard type", make_name(CS_WILDCARD, n("lrmB"), kAny, kAny), 3},
      {"publication without first name", make_name(1, n("lrmA"), kAbsent, kAbsent), 0},
      {"a first name where none is stored", make_name(1, n("lrmA"), n("x"), kAbsent), -1},
      {"names compare exactly", make_name(2, n("LRMA"), kAny, kAny), -1},
      {"a length shorter than the text", make_name(1, F{"lrmAxyz", 4}, kAbsent, kAbsent), 0},
      {"a thread key differing after a NUL byte",
       make_name(2, n("lrmA"), n("cur1"), F{"\x11\x00\x99\x33", 4}), -1},
      {"a thread key given NUL-terminated stops at the NUL",
       make_name(2, n("lrmA"), n("cur1"), F{"\x11", CS_NULLTERM}), -1},
      {"mapping found by statement and cursor", make_name(99, n("stmt1"), n("cur1"), kThread1), 4},
      {"scope wildcard", make_name(3, n("lrmA"), n("stmt1"), kThread1, CS_FALSE, kAny), 5},
      {"scope given where none is stored",
       make_name(3, n("lrmA"), n("stmt1"), kThread1, CS_FALSE, n("s")), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get(c.name), c.found);
  }
  // A different context sees the same process-wide store.
  CS_CONTEXT *other = nullptr;
  // Asks for another version to get at the store from a second context; entry 0 was stored through
  // ctx_.
  ASSERT_EQ(cs_ctx_global(CS_VERSION_110, &other), CS_SUCCEED);
  CS_OBJNAME o = make_name(1, n("lrmA"), kAbsent, kAbsent);
  CS_OBJDATA d{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(other, CS_GET, &o, &d), CS_SUCCEED);
  EXPECT_EQ(d.connection, fake_conn(0));
}

TEST_F(ObjectsTest, ClearRemovesEveryMatch) {
  struct Case {
    const char *what;
    CS_OBJNAME name;
    unsigned left;
  };
  // Seven entries give 127, bits 0 to 6. Clearing both cursors of lrmA leaves 127 & ~6 = 121;
  // clearing thread 1 removes entries 1, 3, 4, 5 and 6 and leaves 1 | 4 = 5.
  const unsigned all = (1u << kEntryCount) - 1;
  const Case cases[] = {
      {"one cursor exactly", make_name(2, n("lrmA"), n("cur1"), kThread1, CS_TRUE),
       all & ~(1u << 1)},
      {"all cursors of the LRM and thread", make_name(2, n("lrmA"), kAny, kThread1),
       all & ~(1u << 1)},
      {"all cursors of the LRM, any thread", make_name(2, n("lrmA"), kAny, kAny),
       all & ~((1u << 1) | (1u << 2))},
      {"the cursor table of the LRM", make_name(99, n("lrmA"), kAny, kThread1, CS_FALSE, kAny),
       all & ~(1u << 6)},
      {"everything of thread 1", make_name(CS_WILDCARD, kAny, kAny, kThread1, CS_FALSE, kAny),
       (1u << 0) | (1u << 2)},
      {"the publication", make_name(1, n("lrmA"), kAbsent, kAbsent), all & ~1u},
      {"nothing matches", make_name(2, n("lrmC"), kAny, kAny), all},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case removes entries, so the fixture is rebuilt from empty, which also restores the
    // insertion order.
    clear_all();
    load_fixture();
    CS_OBJNAME o = c.name;
    EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_SUCCEED);
    EXPECT_EQ(present(), c.left);
  }
}

// CS_OBJ_ON_CONNECTION: the same keys, but only the entries that hold one connection.
TEST_F(ObjectsTest, OnConnectionPassesOverOtherConnectionsEntries) {
  load_fixture();
  // The flag is combined with the action, and the connection field of the data record then becomes
  // an input as well as an output.
  constexpr CS_INT kGet = CS_GET | CS_OBJ_ON_CONNECTION;
  constexpr CS_INT kClear = CS_CLEAR | CS_OBJ_ON_CONNECTION;
  CS_OBJNAME cursors = make_name(2, n("lrmA"), kAny, kAny);
  // Entries 1 and 2 both match the key; naming connection 2 makes the lookup skip entry 1.
  CS_OBJDATA d{CS_FALSE, fake_conn(2), nullptr, nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(ctx_, kGet, &cursors, &d), CS_SUCCEED);
  EXPECT_EQ(d.actuallyexists, CS_TRUE) << "found past the first match, entry 1";
  EXPECT_EQ(d.connection, fake_conn(2));
  EXPECT_EQ(d.command, fake_cmd(2));
  // The whole record is set again because the previous call wrote its answer into it.
  d = {CS_FALSE, fake_conn(5), nullptr, nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(ctx_, kGet, &cursors, &d), CS_SUCCEED);
  EXPECT_EQ(d.actuallyexists, CS_FALSE) << "entry 5 is a statement";
  // A miss clears the connection even though the caller passed it in as the filter.
  EXPECT_EQ(d.connection, nullptr);

  CS_OBJNAME everything = make_name(CS_WILDCARD, kAny, kAny, kAny, CS_FALSE, kAny);
  CS_OBJDATA one{CS_FALSE, fake_conn(1), nullptr, nullptr, CS_UNUSED};
  EXPECT_EQ(cs__objects(ctx_, kClear, &everything, &one), CS_SUCCEED);
  // Only bit 1 is gone, 127 & ~2 = 125, although the key matched every entry.
  EXPECT_EQ(present(), ((1u << kEntryCount) - 1) & ~(1u << 1));
  // With thinkexists set, a clear that removes nothing is a failure, which proves the first clear
  // took the only entry of that connection.
  everything.thinkexists = CS_TRUE;
  EXPECT_EQ(cs__objects(ctx_, kClear, &everything, &one), CS_FAIL) << "nothing of it is left";

  // The data record names the connection, so it is required; storing takes no filter.
  EXPECT_EQ(cs__objects(ctx_, kClear, &everything, nullptr), CS_FAIL);
  CS_OBJNAME key = make_name(2, n("lrmC"), n("cur"), kAbsent);
  EXPECT_EQ(cs__objects(ctx_, CS_SET | CS_OBJ_ON_CONNECTION, &key, &one), CS_FAIL);
  EXPECT_EQ(get(key), -1);
}

TEST_F(ObjectsTest, ThinkExistsAndActuallyExists) {
  CS_OBJNAME o = make_name(2, n("lrmA"), n("cur1"), kThread1, CS_FALSE);
  // Starts with actuallyexists true and both handles set, so the miss must overwrite all three.
  CS_OBJDATA d{CS_TRUE, fake_conn(1), fake_cmd(1), nullptr, CS_UNUSED};
  EXPECT_EQ(cs__objects(ctx_, CS_GET, &o, &d), CS_SUCCEED);  // a miss is an answer
  EXPECT_EQ(d.actuallyexists, CS_FALSE);
  EXPECT_EQ(d.connection, nullptr);
  EXPECT_EQ(d.command, nullptr);
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_SUCCEED);

  o.thinkexists = CS_TRUE;
  EXPECT_EQ(cs__objects(ctx_, CS_GET, &o, &d), CS_FAIL);  // the caller expected it
  EXPECT_EQ(d.actuallyexists, CS_FALSE);
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_FAIL);

  // The misses above nulled the handles in d, so it is rebuilt before it is stored.
  d = CS_OBJDATA{CS_FALSE, fake_conn(1), fake_cmd(1), nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED);
  CS_OBJDATA got{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
  EXPECT_EQ(cs__objects(ctx_, CS_GET, &o, &got), CS_SUCCEED);
  EXPECT_EQ(got.actuallyexists, CS_TRUE);
  EXPECT_EQ(got.connection, fake_conn(1));
  EXPECT_EQ(got.buflen, 0);  // no data stored
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_SUCCEED);
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_FAIL);  // gone
}

TEST_F(ObjectsTest, StoredDataWithItsLength) {
  // A cursor's mapping record: statement name at 16, its length at 272.
  unsigned char mapping[276];
  std::memset(mapping, 0, sizeof mapping);
  std::memcpy(mapping + 16, "stmt1", 5);
  const CS_INT len = 5;
  std::memcpy(mapping + 272, &len, 4);
  CS_OBJNAME o = make_name(2, n("lrmA"), n("cur1"), kThread1);
  CS_OBJDATA d{CS_FALSE, fake_conn(1), fake_cmd(1), mapping, sizeof mapping};
  ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED);
  mapping[16] = 'X';  // the store holds its own copy

  // One byte more than the record, so that index 276 can show a write past the end.
  unsigned char out[277];
  std::memset(out, 0xEE, sizeof out);
  // buflen goes in as the room in the buffer, 277, and comes back as the stored length, 276.
  CS_OBJDATA got{CS_FALSE, nullptr, nullptr, out, sizeof out};
  ASSERT_EQ(cs__objects(ctx_, CS_GET, &o, &got), CS_SUCCEED);
  EXPECT_EQ(got.buflen, 276);
  EXPECT_EQ(std::memcmp(out + 16, "stmt1", 5), 0);
  EXPECT_EQ(out[276], 0xEE);  // nothing written past the stored length

  // A null buffer with CS_UNUSED asks for the length alone and succeeds, unlike a buffer that is
  // too small.
  got = CS_OBJDATA{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
  ASSERT_EQ(cs__objects(ctx_, CS_GET, &o, &got), CS_SUCCEED);  // length only
  EXPECT_EQ(got.buflen, 276);

  const CS_INT before = messages();
  // 100 bytes cannot take 276: the call fails with one message but still reports the length, so a
  // caller can retry with enough room.
  unsigned char small[100];
  got = CS_OBJDATA{CS_FALSE, nullptr, nullptr, small, sizeof small};
  EXPECT_EQ(cs__objects(diag_ctx_, CS_GET, &o, &got), CS_FAIL);
  EXPECT_EQ(got.buflen, 276);  // what it needs
  EXPECT_EQ(messages(), before + 1);

  // Storing under the same key replaces the object.
  d = CS_OBJDATA{CS_FALSE, fake_conn(2), fake_cmd(2), const_cast<char *>("abc"), 3};
  ASSERT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_SUCCEED);
  got = CS_OBJDATA{CS_FALSE, nullptr, nullptr, out, sizeof out};
  ASSERT_EQ(cs__objects(ctx_, CS_GET, &o, &got), CS_SUCCEED);
  EXPECT_EQ(got.connection, fake_conn(2));
  EXPECT_EQ(got.buflen, 3);
  // From here a clear that finds nothing fails. The first one succeeds and the second does not, so
  // replacing the object left no duplicate behind.
  o.thinkexists = CS_TRUE;
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_SUCCEED);
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &o, nullptr), CS_FAIL);  // there was only one
}

TEST_F(ObjectsTest, BadRequestsFailWithAMessage) {
  CS_OBJDATA d{CS_FALSE, nullptr, nullptr, nullptr, CS_UNUSED};
  char name300[300];
  // Filled to the last byte with no NUL, so it may only be passed with its length.
  std::memset(name300, 'a', sizeof name300);
  struct Case {
    const char *what;
    CS_INT action;
    CS_OBJNAME name;
  };
  const Case cases[] = {
      {"store under a wildcard name", CS_SET, make_name(2, n("lrmA"), kAny, kAbsent)},
      {"store under a wildcard type", CS_SET, make_name(CS_WILDCARD, n("lrmA"), kAbsent, kAbsent)},
      {"a name longer than the field", CS_GET, make_name(2, F{name300, 300}, kAny, kAny)},
      {"an unknown negative length", CS_GET, make_name(2, F{"a", -5}, kAny, kAny)},
      {"thread bytes missing", CS_GET, make_name(2, n("a"), kAny, F{nullptr, 4})},
      {"an unknown action", CS_STATUS, make_name(2, n("a"), kAny, kAny)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const CS_INT before = messages();
    CS_OBJNAME o = c.name;
    // Goes through diag_ctx_ so that the refusal can be counted; each case must add exactly one
    // message.
    EXPECT_EQ(cs__objects(diag_ctx_, c.action, &o, &d), CS_FAIL);
    EXPECT_EQ(messages(), before + 1);
  }
  // A valid key, so each call below can fail only for its one null argument.
  CS_OBJNAME o = make_name(2, n("a"), n("b"), kAbsent);
  EXPECT_EQ(cs__objects(diag_ctx_, CS_SET, &o, nullptr), CS_FAIL);
  EXPECT_EQ(cs__objects(diag_ctx_, CS_GET, nullptr, &d), CS_FAIL);
  EXPECT_EQ(cs__objects(nullptr, CS_GET, &o, &d), CS_FAIL);

  // Makes the next cs__objects call fail with CS_MEM_ERROR. It applies to one call: the CS_GET
  // after it succeeds and reports a miss.
  zorcli_hook_fail("cs__objects", 1, CS_MEM_ERROR);
  EXPECT_EQ(cs__objects(ctx_, CS_SET, &o, &d), CS_MEM_ERROR);
  EXPECT_EQ(cs__objects(ctx_, CS_GET, &o, &d), CS_SUCCEED);
  EXPECT_EQ(d.actuallyexists, CS_FALSE);  // the failed store stored nothing
}

TEST_F(ObjectsTest, ThreadsUseTheirOwnKeysConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, which needs no lock, and the elements are read after
  // the joins.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &wrong] {
      // One letter per thread, 'A' to 'H', passed with length 1. The keys differ in nothing else,
      // so mixing up threads would show as a wrong command or value.
      const char key[2] = {static_cast<char>('A' + t), 0};
      for (int r = 0; r < kRounds; ++r) {
        CS_OBJNAME o = make_name(1, n("lrm"), kAbsent, F{key, 1});
        // The round number is the stored data, so a read that returns an earlier round's value is
        // counted as wrong.
        CS_OBJDATA d{CS_FALSE, fake_conn(r), fake_cmd(t), &r, sizeof r};
        if (cs__objects(ctx_, CS_SET, &o, &d) != CS_SUCCEED) ++wrong[t];
        int back = -1;
        CS_OBJDATA g{CS_FALSE, nullptr, nullptr, &back, sizeof back};
        if (cs__objects(ctx_, CS_GET, &o, &g) != CS_SUCCEED || back != r ||
            g.command != fake_cmd(t)) {
          ++wrong[t];
        }
        // Even rounds leave the object in place and the next odd round replaces it, then clears
        // it, so both adding and replacing run under contention. The last round, 199, is odd and
        // ends with a clear.
        if (r % 2 == 1) {
          // Makes the clear fail if the thread's own object has vanished, for example through
          // another thread's clear.
          o.thinkexists = CS_TRUE;
          if (cs__objects(ctx_, CS_CLEAR, &o, nullptr) != CS_SUCCEED) ++wrong[t];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
  // Every thread ended with a clear, so nothing of theirs is left.
  CS_OBJNAME left = make_name(1, n("lrm"), kAbsent, kAny);
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &left, nullptr), CS_SUCCEED);
  left.thinkexists = CS_TRUE;
  EXPECT_EQ(cs__objects(ctx_, CS_CLEAR, &left, nullptr), CS_FAIL);
}

}  // namespace
