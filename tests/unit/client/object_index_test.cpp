// The object store's index: its flat hash table against a plain list of pairs, and the whole
// index against a walk of every entry in insertion order, over random operations on a small
// key space where keys collide in every field.
#include "platform/client/object_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using zorcli::FieldArg;
using zorcli::HashSlots;
using zorcli::KeyArg;
using zorcli::ObjectIndex;

TEST(HashSlots, FindsWhatIsStoredAfterAnyRemovals) {
  // Hashes from a tiny range collide and wrap around the table's end, which is where the
  // backward shift of a removal goes wrong if it goes wrong.
  std::mt19937 rng(7);
  HashSlots<int> slots;
  std::vector<std::pair<uint64_t, int>> model;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t hash = rng() % 24 + (rng() % 2 == 0 ? 0 : 1000);
    if (model.empty() || rng() % 3 != 0) {
      slots.insert(hash, step);
      model.emplace_back(hash, step);
    } else {
      const size_t at = rng() % model.size();
      slots.remove(model[at].first, model[at].second);
      model.erase(model.begin() + static_cast<long>(at));
    }
    if (step % 97 != 0) continue;
    for (uint64_t h : {0ull, 5ull, 23ull, 1000ull, 1017ull}) {
      std::vector<int> got, want;
      slots.each(h, [&](int v) { got.push_back(v); });
      for (const auto &[mh, v] : model) {
        if (mh == h) want.push_back(v);
      }
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << "hash " << h << " after step " << step;
    }
  }
}

// A key over a small space; each field absent, one of two values, or (for lookups) a wildcard.
struct Fields {
  int type, last, first, scope, thread;  // 0 absent / 1, 2 a value / 3 wildcard
};

const std::string kValues[] = {"", "a", "bb"};

FieldArg field(int v) {
  FieldArg f;
  f.wildcard = v == 3;
  f.present = v == 1 || v == 2;
  if (f.present) f.bytes = kValues[v];
  return f;
}

KeyArg key_of(const Fields &f) {
  KeyArg k;
  k.type = f.type == 3 ? CS_WILDCARD : f.type;
  k.last = field(f.last);
  k.first = field(f.first);
  k.scope = field(f.scope);
  k.thread = field(f.thread);
  return k;
}

zorcli::Key stored_key(const Fields &f) {
  zorcli::Key k;
  key_of(f).store_into(&k);
  return k;
}

Fields random_fields(std::mt19937 &rng, bool wildcards) {
  const unsigned n = wildcards ? 4 : 3;
  return {static_cast<int>(rng() % 2 + 1), static_cast<int>(rng() % n), static_cast<int>(rng() % n),
          static_cast<int>(rng() % n), static_cast<int>(rng() % n)};
}

TEST(ObjectIndex, AnswersAsAWalkInInsertionOrder) {
  std::mt19937 rng(11);
  ObjectIndex index;
  struct Stored {
    Fields fields;
    int value;
  };
  std::vector<Stored> model;  // insertion order
  auto keep_odd = [](const zorcli::Entry &e) { return e.data.size() % 2 == 1; };
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 4;
    if (op == 0) {  // store: a new entry, or the one under that key updated in place
      const Fields f = random_fields(rng, false);
      const KeyArg k = key_of(f);
      const uint64_t h = zorcli::key_hash(k);
      zorcli::Entry *e = index.find(k, h);
      const int value = step % 5 + 1;
      if (e == nullptr) e = &index.add(k, h);
      e->data.assign(static_cast<size_t>(value), 'd');
      auto at = std::find_if(model.begin(), model.end(),
                             [&](const Stored &s) { return k.same(stored_key(s.fields)); });
      if (at == model.end()) {
        model.push_back({f, value});
      } else {
        at->value = value;
      }
      continue;
    }
    const Fields f = random_fields(rng, true);
    const KeyArg k = key_of(f);
    const bool only_odd = rng() % 2 == 0;
    auto keep = [&](const zorcli::Entry &e) { return !only_odd || keep_odd(e); };
    auto model_matches = [&](const Stored &s) {
      return k.matches(stored_key(s.fields)) && (!only_odd || s.value % 2 == 1);
    };
    if (op == 3) {  // clear
      const bool want = std::any_of(model.begin(), model.end(), model_matches);
      ASSERT_EQ(index.erase(k, keep), want) << "step " << step;
      std::erase_if(model, model_matches);
      continue;
    }
    const zorcli::Entry *got = index.first(k, keep);
    auto want = std::find_if(model.begin(), model.end(), model_matches);
    ASSERT_EQ(got != nullptr, want != model.end()) << "step " << step;
    if (got == nullptr) continue;
    ASSERT_TRUE(key_of(want->fields).same(got->key)) << "step " << step;
    ASSERT_EQ(got->data.size(), static_cast<size_t>(want->value)) << "step " << step;
  }
}

}  // namespace
