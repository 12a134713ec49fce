// The LRM registry: keyed by thread key, checks of a second open, removal, memory shortage.
#include "config/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config_files.h"
#include "config_fixture.h"
#include "tm/thread_fns.h"

namespace {

using zortest::Line;

const char *const kConfig =
    "[xa]\nlrm = sales\nserver = QVS1\n"
    "[xa]\nlrm = stock\nserver = QVS2\n";

// Thread identifiers for the TXSeries adapters: eight bytes that differ per thread, the last
// one shared by every thread so that only the identifier bytes tell two threads apart.
std::atomic<int> next_thread_id{1};
CS_RETCODE test_thread_id(CS_VOID *buffer, CS_INT buflen, CS_INT *outlen) {
  thread_local int id = next_thread_id++;
  if (buflen < 8) return CS_FAIL;
  auto *b = static_cast<unsigned char *>(buffer);
  std::memset(b, 0, 8);
  std::memcpy(b, &id, sizeof id);
  b[7] = 0x5A;
  *outlen = 8;
  return CS_SUCCEED;
}
CS_RETCODE failing_thread_id(CS_VOID *, CS_INT, CS_INT *) {
  return CS_FAIL;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    files.use(kConfig);
    saved_thread_id = xa_txs_thread_fns.thread_id;
    xa_txs_thread_fns.thread_id = &test_thread_id;
    xal_registry_init();
    log.take();
  }
  void TearDown() override {
    xal_registry_test_clear();
    xa_txs_thread_fns.thread_id = saved_thread_id;
  }
  static void release(XA_LRMINFO *lrm) {
    if (lrm != nullptr) _zorxadummy_release_mutex(lrm->lock);
  }
  static size_t thread_records() {
    size_t n = 0;
    for (const XA_THREADINFO *t = xal_registry_head(); t != nullptr; t = t->next) ++n;
    return n;
  }
  std::vector<Line> lines(const char *fn) { return zortest::lines_of(log.take(), fn); }

  zortest::LogCapture log;
  zortest::ConfigDir files;
  zortest::AllocHookOff alloc_off;
  CS_RETCODE (*saved_thread_id)(CS_VOID *, CS_INT, CS_INT *) = nullptr;
};

// MTS and Tuxedo give every thread one key: a registration is shared. TXSeries keys by thread:
// another thread neither sees it nor disturbs it, and gets a record of its own.
TEST_F(Registry, KeyedByThreadKey) {
  struct Case {
    XA_TM_ADAPTER *adapter;
    const char *info;
    bool shared;
  } cases[] = {
      {&xa_mts_adapter, "-Nsales -Usa -Kkey1", true},
      {&xa_tux_adapter, "-Nsales -Usa", true},
      {&xa_txs_adapter, "-Nsales -Usa", false},
      {&xa_txs2_adapter, "-Nsales -Usa", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.adapter->tm_type * 100 + c.adapter->tm_flags);
    zortest::ScopedAdapter adapter(c.adapter);
    xal_registry_test_clear();
    xal_registry_init();
    XA_LRMINFO *mine = xal_addlrm(3, c.info);
    ASSERT_NE(mine, nullptr);
    release(mine);

    XA_LRMINFO *seen = nullptr, *added = nullptr, *seen_after = nullptr;
    std::thread other([&] {
      seen = xal_getlrm(3);
      release(seen);
      added = xal_addlrm(3, c.info);
      release(added);
      seen_after = xal_getlrm(3);
      release(seen_after);
    });
    other.join();
    if (c.shared) {
      EXPECT_EQ(seen, mine);
      EXPECT_EQ(added, mine);
      EXPECT_EQ(thread_records(), 1u);
    } else {
      EXPECT_EQ(seen, nullptr);
      ASSERT_NE(added, nullptr);
      EXPECT_NE(added, mine);
      EXPECT_EQ(seen_after, added);
      EXPECT_EQ(thread_records(), 2u);
    }
    XA_LRMINFO *again = xal_getlrm(3);
    EXPECT_EQ(again, mine);
    release(again);
  }
}

TEST_F(Registry, NewRecordFromOpenStringAndConfiguration) {
  zortest::ScopedAdapter adapter(&xa_tux_adapter);
  const char *info = "-Nsales -Usa -Psecret -O10";
  XA_LRMINFO *lrm = xal_addlrm(7, info);
  ASSERT_NE(lrm, nullptr);
  EXPECT_STREQ(lrm->open_info, info);
  EXPECT_NE(lrm->open_info, info);  // a copy of its own
  EXPECT_STREQ(lrm->lrm_name, "sales");
  EXPECT_STREQ(lrm->server_name, "QVS1");  // from the [xa] section
  EXPECT_STREQ(lrm->user_name, "sa");
  EXPECT_STREQ(lrm->password, "secret");
  EXPECT_STREQ(lrm->lookup_key, "");
  EXPECT_EQ(lrm->options, 0xC00u);
  EXPECT_EQ(lrm->lock, -1);
  EXPECT_TRUE(xa_lrm_list_empty(lrm));
  release(lrm);

  // -S wins over the configuration's server.
  XA_LRMINFO *other = xal_addlrm(8, "-Nsales -Sother");
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other->server_name, "other");
  release(other);

  // An LRM the configuration does not know: nothing is registered.
  EXPECT_EQ(xal_addlrm(9, "-Nnowhere"), nullptr);
  EXPECT_EQ(lines("xal_lrm_lookup"), (std::vector<Line>{{"Error", "lrm name nowhere not found"}}));
  EXPECT_EQ(xal_getlrm(9), nullptr);
}

// A second open of a registered rmid must agree with the first; the option word is not compared
// and the record never changes. No line shows a password.
TEST_F(Registry, SecondOpenMustAgree) {
  zortest::ScopedAdapter adapter(&xa_mts_adapter);
  const char *first = "-Nsales -Usa -PSecret-1 -Kkey";
  XA_LRMINFO *lrm = xal_addlrm(3, first);
  ASSERT_NE(lrm, nullptr);
  release(lrm);
  const std::string opened = "LRM sales, SERVER QVS1, USER sa, Key key";
  auto mismatch = [&](const std::string &now) {
    return std::vector<Line>{
        {"Error", "Mismatched LRM, opened: " + opened + "\n\t\t new: " + now + "\n"}};
  };
  struct Case {
    const char *info;
    bool agrees;
    std::string now;  // the new side of the mismatch line
  } cases[] = {
      {"-Nsales -Usa -PSecret-1 -Kkey", true, ""},
      {"-NSALES -Usa -PSecret-1 -KKEY -Sqvs1", true, ""},
      {"-Nsales -Usa -PSecret-1 -Kkey -O6", true, ""},
      {"-Nsales -Ubob -PSecret-1 -Kkey", false, "LRM sales, SERVER QVS1, USER bob, Key key"},
      {"-Nsales -USA -PSecret-1 -Kkey", false, "LRM sales, SERVER QVS1, USER SA, Key key"},
      {"-Nsales -Usa -PSecret-2 -Kkey", false, opened},
      {"-Nsales -Usa -Psecret-1 -Kkey", false, opened},
      {"-Nsales -Usa -PSecret-1 -Kother", false, "LRM sales, SERVER QVS1, USER sa, Key other"},
      {"-Nsales -Usa -PSecret-1 -Kkey -Sqvs9", false, "LRM sales, SERVER qvs9, USER sa, Key key"},
      {"-Nstock -Usa -PSecret-1 -Kkey", false, "LRM stock, SERVER QVS2, USER sa, Key key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.info);
    XA_LRMINFO *again = xal_addlrm(3, c.info);
    EXPECT_EQ(again, c.agrees ? lrm : nullptr);
    release(again);
    EXPECT_EQ(lines("xal_addlrm"), c.agrees ? std::vector<Line>{} : mismatch(c.now));
  }
  EXPECT_STREQ(lrm->open_info, first);
  EXPECT_STREQ(lrm->password, "Secret-1");
  EXPECT_EQ(lrm->options, 0u);
  EXPECT_EQ(log.raw().find("ecret"), std::string::npos);
}

TEST_F(Registry, Removal) {
  zortest::ScopedAdapter adapter(&xa_txs_adapter);
  // A key that never registered anything.
  EXPECT_EQ(xal_freelrm(1), 0);
  EXPECT_EQ(lines("xal_freelrm"), (std::vector<Line>{{"Error", "No rmid open in thread"}}));

  XA_LRMINFO *a = xal_addlrm(1, "-Nsales");
  XA_LRMINFO *b = xal_addlrm(2, "-Nstock");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  release(a);
  release(b);

  // Not registered under this key: 1, and the trace line only with "misc".
  EXPECT_EQ(xal_freelrm(5), 1);
  EXPECT_TRUE(lines("xal_freelrm").empty());
  {
    zortest::ScopedTrace misc(XAT_MISC);
    EXPECT_EQ(xal_freelrm(5), 1);
    EXPECT_EQ(lines("xal_freelrm"), (std::vector<Line>{{"Misc trace", "rmid not open in thread"}}));
  }

  // Still connected: kept.
  XA_CONNECTION conn{};
  conn.xc_next = conn.xc_prev = &a->connections;
  a->connections.xc_next = a->connections.xc_prev = &conn;
  EXPECT_EQ(xal_freelrm(1), -4);
  XA_LRMINFO *still = xal_getlrm(1);
  EXPECT_EQ(still, a);
  release(still);
  a->connections.xc_next = a->connections.xc_prev = &a->connections;

  EXPECT_EQ(xal_freelrm(1), 1);
  EXPECT_EQ(xal_getlrm(1), nullptr);
  XA_LRMINFO *kept = xal_getlrm(2);
  EXPECT_EQ(kept, b);
  release(kept);
  EXPECT_EQ(xal_freelrm(2), 1);

  // The thread record stays when its last rmid goes.
  EXPECT_EQ(thread_records(), 1u);
  EXPECT_EQ(xal_freelrm(2), 1);

  // Free again: registered anew, with another open string.
  XA_LRMINFO *renewed = xal_addlrm(1, "-Nstock -Ubob");
  ASSERT_NE(renewed, nullptr);
  EXPECT_STREQ(renewed->lrm_name, "stock");
  release(renewed);
}

// A thread that cannot be identified registers, finds and removes nothing.
TEST_F(Registry, UnidentifiedThread) {
  zortest::ScopedAdapter adapter(&xa_txs_adapter);
  XA_LRMINFO *lrm = xal_addlrm(1, "-Nsales");
  ASSERT_NE(lrm, nullptr);
  release(lrm);
  xa_txs_thread_fns.thread_id = &failing_thread_id;
  log.take();
  EXPECT_EQ(xal_addlrm(2, "-Nsales"), nullptr);
  EXPECT_EQ(xal_getlrm(1), nullptr);
  EXPECT_EQ(xal_freelrm(1), 0);
  EXPECT_EQ(zortest::category_and_text(log.take()),
            (std::vector<Line>{{"Error", "Unable to identify the calling thread"},
                               {"Error", "Unable to identify the calling thread"},
                               {"Error", "Unable to identify the calling thread"}}));
  xa_txs_thread_fns.thread_id = &test_thread_id;
  EXPECT_EQ(thread_records(), 1u);
}

// Every allocation of a registration fails in turn: the line of that allocation, null, and
// the registry as it was; then the registration succeeds.
TEST_F(Registry, MemoryShortage) {
  zortest::ScopedAdapter adapter(&xa_tux_adapter);
  const std::vector<std::string> first_rmid = {
      "Unable to allocate space for thread id", "malloc() failed for RMID_LIST",
      "malloc() failed for XA_LRMINFO", "malloc() failed for the open_info"};
  const std::vector<std::string> second_rmid(first_rmid.begin() + 1, first_rmid.end());
  for (int rmid : {1, 2}) {
    const std::vector<std::string> &expected = rmid == 1 ? first_rmid : second_rmid;
    for (size_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "rmid " << rmid << ", allocation " << nth);
      xal_test_fail_alloc(static_cast<int>(nth));
      XA_LRMINFO *lrm = xal_addlrm(rmid, "-Nsales");
      xal_test_fail_alloc(0);
      if (nth > expected.size()) {
        ASSERT_NE(lrm, nullptr);
        release(lrm);
        break;
      }
      EXPECT_EQ(lrm, nullptr);
      EXPECT_EQ(lines("xal_addlrm"), (std::vector<Line>{{"Error", expected[nth - 1]}}));
      EXPECT_EQ(xal_getlrm(rmid), nullptr);
      EXPECT_EQ(thread_records(), rmid == 1 ? 0u : 1u);
    }
  }
}

TEST_F(Registry, TraceLines) {
  zortest::ScopedAdapter adapter(&xa_tux_adapter);
  zortest::ScopedTrace trace(XAT_XL | XAT_MISC | XAT_V);
  XA_LRMINFO *lrm = xal_addlrm(4, "-Nsales -Usa-PSecret-9 -O1");
  ASSERT_NE(lrm, nullptr);
  release(lrm);
  lrm = xal_addlrm(4, "-Nsales -Usa-PSecret-9");
  ASSERT_NE(lrm, nullptr);
  release(lrm);
  std::vector<Line> got = lines("xal_addlrm");
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], (Line{"RM trace", "Enter"}));
  EXPECT_EQ(got[1], (Line{"Misc trace", "ADDLRM, Adding RMID 4"}));
  EXPECT_EQ(got[2].first, "Misc trace");
  EXPECT_TRUE(std::regex_match(got[2].second, std::regex("ADDLRM, Added RMID 4 @ 0x[0-9a-f]+")))
      << got[2].second;
  EXPECT_EQ(got[3], (Line{"Misc trace",
                          "New LRM sales, SERVER QVS1, USER sa-P********, Key , Options 0x2"}));
  EXPECT_EQ(got[4], (Line{"RM trace", "Enter"}));
  EXPECT_EQ(got[5], (Line{"Misc trace", "ADDLRM, Adding RMID 4"}));
  EXPECT_EQ(got[6], (Line{"Misc trace", "Found LRM sales, SERVER QVS1, USER sa-P********, Key "}));

  XA_CONNECTION conn{};
  lrm->connections.xc_next = lrm->connections.xc_prev = &conn;
  EXPECT_EQ(xal_freelrm(4), -4);
  lrm->connections.xc_next = lrm->connections.xc_prev = &lrm->connections;
  EXPECT_EQ(xal_freelrm(4), 1);
  EXPECT_EQ(lines("xal_freelrm"),
            (std::vector<Line>{{"RM trace", "Enter"},
                               {"RM trace", "return, retstat: -4 ([CS_BUSY])"},
                               {"RM trace", "Enter"},
                               {"RM trace", "return, retstat: 1 ([CS_SUCCEED])"}}));
  EXPECT_EQ(log.raw().find("ecret"), std::string::npos);
}

TEST(ThreadKey, Equality) {
  auto key = [](int32_t k, int32_t len, std::initializer_list<uint8_t> id) {
    XA_THREAD_KEY t{k, len, {}};
    size_t i = 0;
    for (uint8_t b : id) t.id[i++] = b;
    return t;
  };
  struct Case {
    XA_THREAD_KEY a, b;
    bool same;
  } cases[] = {
      {key(0, -99999, {1}), key(0, -99999, {2}), true},  // no identifier bytes
      {key(0, 0, {1}), key(0, 0, {2}), true},
      {key(0, -99999, {}), key(1, -99999, {}), false},
      {key(5, 2, {1, 2, 3}), key(5, 2, {1, 2, 4}), true},  // only the first length bytes
      {key(5, 2, {1, 2}), key(5, 2, {1, 3}), false},
      {key(5, 2, {1, 2}), key(5, 3, {1, 2}), false},
      {key(5, 40, {1}), key(5, 40, {1}), true},  // an overlong length reads 16 bytes at most
  };
  for (const Case &c : cases) EXPECT_EQ(xal_same_thread_key(c.a, c.b), c.same);
}

}  // namespace
