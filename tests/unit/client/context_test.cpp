// Contexts and versions, context properties, thread primitives, test hooks, com_ helpers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zorcli/testhook.h"
#include "zorcli/version.h"
#include "zorcli/zorcli.h"

namespace {

// Exercises the client library through its context handles: the process-wide ones that
// cs_ctx_global returns per version, and private ones wrapped in InlineContext, which lets a test
// count and read the messages its own calls raised. Refusals are checked by return code, by what
// became of the output argument and often by the message count. The test hooks are process state,
// so the fixture resets them on both sides of a test, and a test may end with hooks still set. The
// thread primitives are reached through function pointers that cs_config copies into a CS_THREAD
// record. The last test runs handle checks against concurrent allocation and dropping.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { zorcli_hook_reset(); }
  void TearDown() override { zorcli_hook_reset(); }
};

// A private context with inline messages, so a test can read what a call reported.
struct InlineContext {
  CS_CONTEXT *ctx = nullptr;
  // EXPECT is used because ASSERT expands to a return with a value, which a constructor cannot
  // contain. A failed allocation is therefore recorded and the test carries on.
  InlineContext() {
    EXPECT_EQ(cs_ctx_alloc(CS_VERSION_150, &ctx), CS_SUCCEED);
    // Inline message handling has to be on before messages() or last_text() can ask for anything.
    EXPECT_EQ(cs_diag(ctx, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
  }
  ~InlineContext() { cs_ctx_drop(ctx); }
  // Counting does not consume messages, so it can be called again. The count starts at -1 so that
  // a failed query cannot pass for "no messages".
  CS_INT messages() {
    CS_INT n = -1;
    EXPECT_EQ(cs_diag(ctx, CS_STATUS, CS_CLIENTMSG_TYPE, CS_UNUSED, &n), CS_SUCCEED);
    return n;
  }
  std::string last_text() {
    CS_CLIENTMSG m;
    // Messages are numbered from 1, so the current count is also the index of the newest one:
    // after four messages this asks for number 4.
    if (cs_diag(ctx, CS_GET, CS_CLIENTMSG_TYPE, messages(), &m) != CS_SUCCEED) return "";
    // The text is cut by its reported length, not by a terminator.
    return std::string(m.msgstring, static_cast<size_t>(m.msgstringlen));
  }
};

TEST_F(ContextTest, GlobalContextPerAcceptedVersion) {
  const CS_INT accepted[] = {1101, 1100, 12501, 12500, 15001, 15000};
  // Filled in the order of accepted, so seen[4] is the context of version 15001, which the end of
  // the test relies on.
  CS_CONTEXT *seen[6] = {};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(accepted[i]);
    CS_CONTEXT *a = nullptr;
    CS_CONTEXT *b = nullptr;
    ASSERT_EQ(cs_ctx_global(accepted[i], &a), CS_SUCCEED);
    ASSERT_EQ(cs_ctx_global(accepted[i], &b), CS_SUCCEED);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);  // one context per version for the whole process
    // Compares with the contexts found so far, 15 pairs for six versions. Even close numbers such
    // as 1100 and 1101 must not share a context.
    for (int j = 0; j < i; ++j) EXPECT_NE(seen[j], a);
    seen[i] = a;
  }
  for (CS_INT refused : {0, 1, 1102, 12000, 15002, 16001, -1}) {
    SCOPED_TRACE(refused);
    // A non-null start value makes the null below prove that a refused call clears its output.
    CS_CONTEXT *c = reinterpret_cast<CS_CONTEXT *>(0x1);
    EXPECT_EQ(cs_ctx_global(refused, &c), CS_FAIL);
    EXPECT_EQ(c, nullptr);
  }
  // The global context of another thread is the same one.
  CS_CONTEXT *other = nullptr;
  // The join comes before the comparison, so the write to other has finished when it is read.
  std::thread([&] { cs_ctx_global(15001, &other); }).join();
  EXPECT_EQ(other, seen[4]);
  // Global contexts live for the process: dropping one is refused.
  EXPECT_EQ(cs_ctx_drop(seen[4]), CS_FAIL);
}

TEST_F(ContextTest, HookRefusesChosenVersionsUntilLifted) {
  CS_CONTEXT *c = nullptr;
  // The second argument switches the refusal on with 1 and off with 0. It applies to the one
  // version named.
  zorcli_hook_refuse_version(12501, 1);
  EXPECT_EQ(cs_ctx_global(12501, &c), CS_FAIL);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cs_ctx_global(15001, &c), CS_SUCCEED);  // other versions unaffected
  zorcli_hook_refuse_version(12501, 0);
  EXPECT_EQ(cs_ctx_global(12501, &c), CS_SUCCEED);
  EXPECT_NE(c, nullptr);
}

TEST_F(ContextTest, HookFailsTheNthCallAndCounts) {
  CS_CONTEXT *c = nullptr;
  // Lets the first call through and makes the second return CS_MEM_ERROR.
  zorcli_hook_fail("cs_ctx_global", 2, CS_MEM_ERROR);
  EXPECT_EQ(cs_ctx_global(15001, &c), CS_SUCCEED);
  EXPECT_EQ(cs_ctx_global(15001, &c), CS_MEM_ERROR);
  EXPECT_EQ(c, nullptr);                            // outputs are cleared before the hook decides
  EXPECT_EQ(cs_ctx_global(15001, &c), CS_SUCCEED);  // a one-shot entry fires once
  // The call that the hook failed is counted too: three calls, one of them injected.
  EXPECT_EQ(zorcli_hook_calls("cs_ctx_global"), 3);

  // nth 0 fails every call; a status of success without a context is a legal injection.
  zorcli_hook_fail("cs_ctx_global", 0, CS_SUCCEED);
  // c still holds the output of the last call, so the null shows that an injected success clears
  // it as well. Callers have to check the pointer and not just the status.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cs_ctx_global(15001, &c), CS_SUCCEED);
    EXPECT_EQ(c, nullptr);
  }
  // A new entry for the same name replaces the old one.
  zorcli_hook_fail("cs_ctx_global", 1, CS_FAIL);
  // Six calls have been counted since the reset, yet nth 1 fires on the very next one. The
  // position is counted from when the entry was set, not from the total.
  EXPECT_EQ(cs_ctx_global(15001, &c), CS_FAIL);
  EXPECT_EQ(cs_ctx_global(15001, &c), CS_SUCCEED);
  EXPECT_NE(c, nullptr);

  zorcli_hook_reset();
  EXPECT_EQ(zorcli_hook_calls("cs_ctx_global"), 0);
  // A name that was never called reads as zero, not as an error.
  EXPECT_EQ(zorcli_hook_calls("no_such_call"), 0);
}

TEST_F(ContextTest, ThreadRecordHasTenPrimitives) {
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(15001, &ctx), CS_SUCCEED);
  CS_THREAD t;
  // Cleared first, so a slot that cs_config left unwritten would show up as null.
  std::memset(&t, 0, sizeof t);
  ASSERT_EQ(cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &t, CS_UNUSED, nullptr), CS_SUCCEED);
  void *slots[10];
  static_assert(sizeof slots == sizeof t, "ten pointer-sized slots");
  // Copying the record into plain pointers checks all the function pointers in one loop without
  // naming them. The size check above is what makes this copy fit.
  std::memcpy(slots, &t, sizeof t);
  for (void *s : slots) EXPECT_NE(s, nullptr);

  // With this hook the query still succeeds but hands out null primitives. The record holds real
  // pointers from the first query, so the nulls prove that it was overwritten.
  zorcli_hook_thread_record(1);
  ASSERT_EQ(cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &t, CS_UNUSED, nullptr), CS_SUCCEED);
  std::memcpy(slots, &t, sizeof t);
  for (void *s : slots) EXPECT_EQ(s, nullptr);
}

TEST_F(ContextTest, CsConfigRejectsBadRequestsWithAMessage) {
  InlineContext ic;
  CS_THREAD t;
  // Each of the four requests breaks one thing: a length of 8 where CS_UNUSED is expected, a null
  // buffer, a set on a property that is read, and an unknown property number.
  EXPECT_EQ(cs_config(ic.ctx, CS_GET, CS_THREAD_RESOURCE, &t, 8, nullptr), CS_FAIL);
  EXPECT_EQ(cs_config(ic.ctx, CS_GET, CS_THREAD_RESOURCE, nullptr, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(cs_config(ic.ctx, CS_SET, CS_THREAD_RESOURCE, &t, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(cs_config(ic.ctx, CS_GET, 4711, &t, CS_UNUSED, nullptr), CS_FAIL);
  // One message per refusal, so the newest is number 4 and belongs to property 4711.
  EXPECT_EQ(ic.messages(), 4);
  EXPECT_NE(ic.last_text().find("cs_config(): unknown property 4711"), std::string::npos);
}

TEST_F(ContextTest, MutexIsRecursiveAndOwned) {
  CS_THREAD t;
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(15001, &ctx), CS_SUCCEED);
  ASSERT_EQ(cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &t, CS_UNUSED, nullptr), CS_SUCCEED);
  CS_VOID *m = nullptr;
  ASSERT_EQ(t.create_mutex(&m), CS_SUCCEED);
  ASSERT_EQ(t.take_mutex(m), CS_SUCCEED);
  // The mutex is now held twice and needs two releases from this thread.
  ASSERT_EQ(t.take_mutex(m), CS_SUCCEED);  // the owner may take it again

  CS_RETCODE foreign_release = CS_SUCCEED;
  // The failed release must not change the hold count. The two releases by the owner further down
  // would not both succeed if it did.
  std::thread([&] { foreign_release = t.release_mutex(m); }).join();
  EXPECT_EQ(foreign_release, CS_FAIL);  // only the owner releases

  EXPECT_EQ(t.release_mutex(m), CS_SUCCEED);
  // Still held once: another thread waiting on it gets it only after the last release.
  std::atomic<bool> got{false};
  // The lambda uses t, m and got by reference, so the thread has to be joined before the mutex is
  // deleted.
  std::thread waiter([&] {
    t.take_mutex(m);
    got = true;
    t.release_mutex(m);
  });
  // This holds whether or not the waiter has started yet, because the mutex is still held here. No
  // sleep is needed.
  EXPECT_FALSE(got.load());
  // The hold count goes from 1 to 0, which lets the waiter in. Joining before this release would
  // deadlock.
  EXPECT_EQ(t.release_mutex(m), CS_SUCCEED);
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(t.release_mutex(m), CS_FAIL);  // not held any more
  ASSERT_EQ(t.take_mutex(m), CS_SUCCEED);
  // A refused delete leaves the mutex intact, as the release and the second delete show.
  EXPECT_EQ(t.delete_mutex(m), CS_FAIL);  // held
  ASSERT_EQ(t.release_mutex(m), CS_SUCCEED);
  EXPECT_EQ(t.delete_mutex(m), CS_SUCCEED);
}

TEST_F(ContextTest, EventsAreManualResetWithTimeouts) {
  CS_THREAD t;
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(15001, &ctx), CS_SUCCEED);
  ASSERT_EQ(cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &t, CS_UNUSED, nullptr), CS_SUCCEED);
  CS_VOID *e = nullptr;
  ASSERT_EQ(t.create_event(&e), CS_SUCCEED);
  // A new event starts unsignalled, so this wait has to run out.
  EXPECT_EQ(t.waitfor_event(e, 10), CS_TIMED_OUT);
  ASSERT_EQ(t.signal_event(e), CS_SUCCEED);
  // A timeout of 0 polls: it reports the present state without waiting.
  EXPECT_EQ(t.waitfor_event(e, 0), CS_SUCCEED);
  EXPECT_EQ(t.waitfor_event(e, 0), CS_SUCCEED);  // stays signalled until reset
  ASSERT_EQ(t.reset_event(e), CS_SUCCEED);
  EXPECT_EQ(t.waitfor_event(e, 1), CS_TIMED_OUT);

  CS_RETCODE woke = CS_FAIL;
  // The timeout of -1 lets the thread wait until the signal comes.
  std::thread waiter([&] { woke = t.waitfor_event(e, -1); });
  // The signal may arrive before or after the waiter starts waiting. Both orders work because the
  // event stays signalled.
  t.signal_event(e);
  // Joined before the delete, so no thread is still waiting on the event when it goes away.
  waiter.join();
  EXPECT_EQ(woke, CS_SUCCEED);
  EXPECT_EQ(t.delete_event(e), CS_SUCCEED);
}

TEST_F(ContextTest, ThreadIdIsTheKernelIdAndHookable) {
  CS_THREAD t;
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(15001, &ctx), CS_SUCCEED);
  ASSERT_EQ(cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &t, CS_UNUSED, nullptr), CS_SUCCEED);

  // Reports the id of whichever thread runs the lambda, so the same code serves the main thread
  // and the second one. Four bytes of the 16 are used.
  auto id_of_this_thread = [&t](CS_BYTE out[16]) {
    CS_INT len = -1;
    EXPECT_EQ(t.thread_id(out, 16, &len), CS_SUCCEED);
    EXPECT_EQ(len, 4);
  };
  CS_BYTE mine[16] = {};
  id_of_this_thread(mine);
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  // The id is laid out with its lowest byte first: thread 74565, which is 0x12345, gives 45 23 01
  // 00.
  const CS_BYTE expect[4] = {static_cast<CS_BYTE>(tid), static_cast<CS_BYTE>(tid >> 8),
                             static_cast<CS_BYTE>(tid >> 16), static_cast<CS_BYTE>(tid >> 24)};
  EXPECT_EQ(std::memcmp(mine, expect, 4), 0);
  CS_BYTE theirs[16] = {};
  // The main thread is alive while the other runs, so the kernel cannot have given both the same
  // id.
  std::thread([&] { id_of_this_thread(theirs); }).join();
  EXPECT_NE(std::memcmp(mine, theirs, 4), 0);

  // One byte short of the four that an id takes.
  CS_BYTE small[3];
  CS_INT len = -1;
  EXPECT_EQ(t.thread_id(small, 3, &len), CS_FAIL);

  zorcli_hook_thread_id(CS_FAIL, -1);
  EXPECT_EQ(t.thread_id(mine, 16, &len), CS_FAIL);

  // A reported length beyond the buffer is never written.
  zorcli_hook_thread_id(CS_SUCCEED, 20);
  CS_BYTE guarded[20];
  // Only 16 of the 20 bytes are offered to the call. The last four keep the fill pattern unless
  // something writes past the stated size.
  std::memset(guarded, 0xAB, sizeof guarded);
  EXPECT_EQ(t.thread_id(guarded, 16, &len), CS_SUCCEED);
  EXPECT_EQ(len, 20);
  for (int i = 16; i < 20; ++i) EXPECT_EQ(guarded[i], 0xAB);

  // The named hook also reaches a primitive called through the record. It wins over the thread id
  // hook, which is still set to succeed.
  zorcli_hook_fail("thread_id", 1, CS_FAIL);
  EXPECT_EQ(t.thread_id(mine, 16, &len), CS_FAIL);
}

TEST_F(ContextTest, VersionTextAndInterfacesPath) {
  InlineContext ic;
  char buf[1024];
  CS_INT len = -1;
  // The length handed back leaves out any terminator, so the text can be compared by length alone.
  ASSERT_EQ(ct_config(ic.ctx, CS_GET, CS_VER_STRING, buf, 1023, &len), CS_SUCCEED);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), ZORCLI_VERSION_TEXT);
  // The banner in the log names the system the library runs on.
#if defined(_WIN64)
  EXPECT_NE(std::string(buf, static_cast<size_t>(len)).find("/P/Win64/"), std::string::npos);
#else
  EXPECT_NE(std::string(buf, static_cast<size_t>(len)).find("/P/POSIX/"), std::string::npos);
#endif
  // Five bytes are too few. The call fails but still reports the full length, so a caller can
  // retry with a larger buffer.
  EXPECT_EQ(ct_config(ic.ctx, CS_GET, CS_VER_STRING, buf, 5, &len), CS_FAIL);
  EXPECT_EQ(len, static_cast<CS_INT>(std::strlen(ZORCLI_VERSION_TEXT)));  // what it needs
  // The version text can be read but not set.
  EXPECT_EQ(ct_config(ic.ctx, CS_SET, CS_VER_STRING, buf, 5, nullptr), CS_FAIL);

  const char path[] = "/tmp/some dir/interfaces";
  ASSERT_EQ(ct_config(ic.ctx, CS_SET, CS_IFILE, const_cast<char *>(path), CS_NULLTERM, nullptr),
            CS_SUCCEED);
  ASSERT_EQ(ct_config(ic.ctx, CS_GET, CS_IFILE, buf, sizeof buf, &len), CS_SUCCEED);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), path);
  // An explicit length takes just that many characters of the path: the first 4 are "/tmp".
  ASSERT_EQ(ct_config(ic.ctx, CS_SET, CS_IFILE, const_cast<char *>(path), 4, nullptr), CS_SUCCEED);
  ASSERT_EQ(ct_config(ic.ctx, CS_GET, CS_IFILE, buf, sizeof buf, &len), CS_SUCCEED);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "/tmp");
  // A negative length other than the special constants is refused.
  EXPECT_EQ(ct_config(ic.ctx, CS_SET, CS_IFILE, const_cast<char *>(path), -5, nullptr), CS_FAIL);
  ASSERT_EQ(ct_config(ic.ctx, CS_CLEAR, CS_IFILE, nullptr, CS_UNUSED, nullptr), CS_SUCCEED);
  // After a clear the property can still be read and comes back empty.
  ASSERT_EQ(ct_config(ic.ctx, CS_GET, CS_IFILE, buf, sizeof buf, &len), CS_SUCCEED);
  EXPECT_EQ(len, 0);
  // The three refusals above are the short buffer, the set on the version text and the length -5.
  // The successful calls add no message.
  EXPECT_EQ(ic.messages(), 3);
}

TEST_F(ContextTest, IntegerContextProperties) {
  // For each property, good must be stored and bad must be refused with one message.
  struct Case {
    CS_INT property;
    CS_INT good;
    CS_INT bad;
  };
  // The switches take more than zero or non-zero: 2, 3, 7 and -1 are all refused. CS_TIMEOUT
  // accepts CS_NO_LIMIT but not a plain -1.
  const Case cases[] = {
      {CS_LOGIN_TIMEOUT, 10, -2}, {CS_TIMEOUT, CS_NO_LIMIT, -1},   {CS_MAX_CONNECT, 50, 0},
      {CS_TEXTLIMIT, 65536, 0},   {CS_HIDDEN_KEYS, CS_TRUE, 2},    {CS_NOINTERRUPT, CS_TRUE, -1},
      {CS_EXTRA_INF, CS_TRUE, 7}, {CS_CTX_ANSI_BINDS, CS_TRUE, 3},
  };
  InlineContext ic;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    CS_INT v = c.good;
    ASSERT_EQ(ct_config(ic.ctx, CS_SET, c.property, &v, CS_UNUSED, nullptr), CS_SUCCEED);
    v = c.bad;
    EXPECT_EQ(ct_config(ic.ctx, CS_SET, c.property, &v, CS_UNUSED, nullptr), CS_FAIL);
    // Starts at a value that no case uses, so a get that wrote nothing would be noticed.
    CS_INT got = -12345;
    ASSERT_EQ(ct_config(ic.ctx, CS_GET, c.property, &got, CS_UNUSED, nullptr), CS_SUCCEED);
    EXPECT_EQ(got, c.good);  // the refused value changed nothing
  }
  CS_INT v = 1;
  EXPECT_EQ(ct_config(ic.ctx, CS_SET, 4711, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(ct_config(ic.ctx, 99, CS_TIMEOUT, &v, CS_UNUSED, nullptr), CS_FAIL);
  // Eight refused values from the table, plus the unknown property 4711 and the unknown action 99.
  EXPECT_EQ(ic.messages(), 8 + 2);
}

TEST_F(ContextTest, DateConversionFormat) {
  InlineContext ic;
  // Each format is set and read back before the next, so the second pass also shows that a set
  // replaces the earlier one.
  for (CS_INT fmt : {CS_DATES_LONG, CS_DATES_SHORT}) {
    CS_INT v = fmt;
    ASSERT_EQ(cs_dt_info(ic.ctx, CS_SET, nullptr, CS_DT_CONVFMT, CS_UNUSED, &v, 4, nullptr),
              CS_SUCCEED);
    CS_INT got = -1;
    ASSERT_EQ(cs_dt_info(ic.ctx, CS_GET, nullptr, CS_DT_CONVFMT, CS_UNUSED, &got, 4, nullptr),
              CS_SUCCEED);
    EXPECT_EQ(got, fmt);
  }
  CS_INT v = 5;
  // The first refusal is for the format value 5, the second for asking about item 1 in place of
  // CS_DT_CONVFMT. Each leaves one message.
  EXPECT_EQ(cs_dt_info(ic.ctx, CS_SET, nullptr, CS_DT_CONVFMT, CS_UNUSED, &v, 4, nullptr), CS_FAIL);
  EXPECT_EQ(cs_dt_info(ic.ctx, CS_SET, nullptr, 1, CS_UNUSED, &v, 4, nullptr), CS_FAIL);
  EXPECT_EQ(ic.messages(), 2);
}

TEST_F(ContextTest, InitExitAndDroppedContexts) {
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_alloc(CS_VERSION_125, &ctx), CS_SUCCEED);
  EXPECT_EQ(ct_init(ctx, CS_VERSION_150), CS_FAIL);  // not the context's version
  // The refused call before this one left the context usable, so the matching version still goes
  // through.
  EXPECT_EQ(ct_init(ctx, CS_VERSION_125), CS_SUCCEED);
  EXPECT_EQ(ct_exit(ctx, CS_UNUSED), CS_SUCCEED);
  ASSERT_EQ(cs_ctx_drop(ctx), CS_SUCCEED);
  // Every call on the dropped context fails without touching it.
  CS_INT v = 0;
  // ctx still holds the old address. The calls below must find that it is no longer a registered
  // handle, and a second drop is refused in the same way.
  EXPECT_EQ(ct_init(ctx, CS_VERSION_125), CS_FAIL);
  EXPECT_EQ(ct_config(ctx, CS_GET, CS_TIMEOUT, &v, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(cs_diag(ctx, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_FAIL);
  EXPECT_EQ(cs_ctx_drop(ctx), CS_FAIL);
  EXPECT_EQ(ct_init(nullptr, CS_VERSION_125), CS_FAIL);
}

TEST(ComHelpers, EnvironmentAndCompare) {
  setenv("ZORCLI_TEST_VAR", "value with spaces", 1);
  ASSERT_NE(com_getenv("ZORCLI_TEST_VAR"), nullptr);
  EXPECT_STREQ(com_getenv("ZORCLI_TEST_VAR"), "value with spaces");
  unsetenv("ZORCLI_TEST_VAR");
  // A variable that is not set reads as null, not as an empty string, and so does a null name.
  EXPECT_EQ(com_getenv("ZORCLI_TEST_VAR"), nullptr);
  EXPECT_EQ(com_getenv(nullptr), nullptr);

  // Seven letters and the terminator fill the buffer exactly.
  char buf[8] = "abcdefg";
  // Returns the buffer it was given and fills exactly three characters. No terminator is added, so
  // the tail "defg" stays, and a count of 0 changes nothing.
  EXPECT_EQ(com_memsetfn_nt(buf, 'x', 3), buf);
  EXPECT_STREQ(buf, "xxxdefg");
  com_memsetfn_nt(buf, 'y', 0);
  EXPECT_STREQ(buf, "xxxdefg");

  struct Case {
    const char *a;
    const char *b;
    int exact;
    int blind;
  };
  // Results are exactly -1, 0 or 1. Bytes compare unsigned: 0xe9 is 233 and sorts after 'e', 101,
  // where a signed char would sort before it. "abc" against "ABC" gives 1 because 'a' is 97 and
  // 'A' is 65, and 0 when case is ignored. A prefix sorts before the longer string, and null sorts
  // before "a" and equals null.
  const Case cases[] = {
      {"abc", "abc", 0, 0},  {"abc", "ABC", 1, 0},   {"abc", "abd", -1, -1},
      {"ab", "abc", -1, -1}, {"\xe9", "e", 1, 1},    {"MSDTC", "msdtc", -1, 0},
      {"", "", 0, 0},        {nullptr, "a", -1, -1}, {nullptr, nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    // A null pointer cannot be made into a std::string, so it is shown as "(null)".
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(com_unsignstrcmp(c.a, c.b), c.exact);
    EXPECT_EQ(com_unsignstricmp(c.a, c.b), c.blind);
  }
  const unsigned char x[] = {1, 2, 0x80};
  const unsigned char y[] = {1, 2, 0x7f};
  // 0x80 is 128 and 0x7f is 127, hence 1. With a count of 2 the differing byte is not looked at.
  EXPECT_EQ(com_memcmpfn_nt(x, y, 3), 1);  // bytes compare unsigned
  EXPECT_EQ(com_memcmpfn_nt(x, y, 2), 0);
  EXPECT_EQ(com_memcmpfn_nt(x, y, 0), 0);
}

}  // namespace

// Handles are checked without a lock while others are registered and dropped: a live handle
// must never read as dead, not even while the registry rebuilds or grows its table, and a
// pointer that never was a handle must never read as live.
TEST_F(ContextTest, HandleChecksHoldWhileOtherHandlesComeAndGo) {
  // Reading a property serves as the liveness probe: it succeeds just when the library accepts the
  // handle.
  auto usable = [](CS_CONTEXT *ctx) {
    CS_INT v = 0;
    return ct_config(ctx, CS_GET, CS_TIMEOUT, &v, CS_UNUSED, nullptr) == CS_SUCCEED;
  };
  // These handles stay registered until the threads have finished, so a failed check on one of
  // them while they run is an error.
  std::vector<CS_CONTEXT *> kept(40, nullptr);
  for (CS_CONTEXT *&c : kept) ASSERT_EQ(cs_ctx_alloc(CS_VERSION_150, &c), CS_SUCCEED);
  int not_a_handle = 0;
  // Points at real memory that was never registered as a context, so the check must refuse it.
  auto *foreign = reinterpret_cast<CS_CONTEXT *>(&not_a_handle);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 2; ++t) {
    // The threads count errors in an atomic and leave the assertion to the main thread after the
    // joins.
    checkers.emplace_back([&] {
      while (!done.load()) {
        for (CS_CONTEXT *c : kept) {
          if (!usable(c)) ++wrong;
        }
        if (usable(foreign)) ++wrong;
      }
    });
  }
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&, t] {
      // Short-lived handles leave tombstones; a burst of many at once makes the table grow.
      const int burst = t == 0 ? 300 : 1;
      // The first thread makes 30 rounds of 300 handles, 9000 in all. The other two allocate and
      // drop one handle per round.
      for (int round = 0; round < 30; ++round) {
        std::vector<CS_CONTEXT *> mine(static_cast<size_t>(burst), nullptr);
        for (CS_CONTEXT *&c : mine) {
          // If the allocation fails, the || skips the probe and the failure is counted once.
          if (cs_ctx_alloc(CS_VERSION_150, &c) != CS_SUCCEED || !usable(c)) ++wrong;
        }
        for (CS_CONTEXT *c : mine) {
          if (cs_ctx_drop(c) != CS_SUCCEED) ++wrong;
        }
      }
    });
  }
  // The order matters: the churners end by themselves, while the checkers run until done is set.
  // Joining the checkers first would wait forever, and setting done earlier would leave some of
  // the churn unchecked.
  for (std::thread &t : churners) t.join();
  done = true;
  for (std::thread &t : checkers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (CS_CONTEXT *c : kept) {
    EXPECT_EQ(cs_ctx_drop(c), CS_SUCCEED);
    EXPECT_FALSE(usable(c));  // nothing reused the address yet: the drop is seen at once
  }
}
