// The registry's thread index against a plain list searched with xal_same_thread_key, over
// random inserts and removals on a small key space: keys that share their key word, keys of
// every length including those without identifier bytes (which match on key word and length
// alone), and enough of them to wrap probe runs around the table's end and make it grow.
#include "config/thread_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "config/registry.h"

namespace {

XA_THREAD_KEY key_of(std::mt19937 &rng) {
  XA_THREAD_KEY k{};
  const int kind = static_cast<int>(rng() % 8);
  k.length = kind == 0 ? -99999 : kind == 1 ? 0 : static_cast<int32_t>(1 + rng() % 16);
  for (int i = 0; i < 16; ++i) k.id[i] = static_cast<uint8_t>(rng() % 3);
  k.key = static_cast<int32_t>(rng() % 4);
  return k;
}

TEST(ThreadIndex, FindsWhatAListWalkFindsAfterAnyRemovals) {
  std::mt19937 rng(25);
  XalThreadIndex index;
  std::vector<std::unique_ptr<XA_THREADINFO>> model;  // what is indexed
  auto walk = [&](const XA_THREAD_KEY &k) -> XA_THREADINFO * {
    for (const auto &t : model) {
      if (xal_same_thread_key(t->key, k)) return t.get();
    }
    return nullptr;
  };
  size_t most = 0;
  for (int step = 0; step < 30000; ++step) {
    const XA_THREAD_KEY k = key_of(rng);
    // Grows to a few hundred records, then hovers there.
    if (model.empty() || rng() % 10 < (model.size() < 300 ? 7u : 3u)) {
      if (walk(k) == nullptr) {  // the registry never indexes a key twice
        auto t = std::make_unique<XA_THREADINFO>();
        t->key = k;
        ASSERT_TRUE(index.insert(t.get()));
        model.push_back(std::move(t));
      }
    } else {
      const size_t at = rng() % model.size();
      index.erase(model[at].get());
      model.erase(model.begin() + static_cast<long>(at));
    }
    most = std::max(most, model.size());
    for (int probe = 0; probe < 4; ++probe) {
      const XA_THREAD_KEY q = key_of(rng);
      ASSERT_EQ(index.find(q), walk(q)) << "step " << step;
    }
    if (step % 211 != 0) continue;
    for (const auto &t : model) {
      ASSERT_EQ(index.find(t->key), t.get()) << "step " << step;
    }
  }
  EXPECT_GT(most, 100u);  // the table grew several times on the way
  EXPECT_TRUE(index.complete());
  index.clear();
  EXPECT_EQ(index.find(model.front()->key), nullptr);
}

}  // namespace
