/*
 * object_index.h: the entries of the object store (objects.cpp) and the indexes that find
 * them.
 *
 * NOTES
 * The entries are kept in insertion order, which a lookup with wildcards walks: a GET
 * returns the first match in that order. Two indexes spare the walk for the lookups the XA
 * library makes on every branch, which name one thread's entries among every thread's:
 *   - by the whole key, for a key without wildcards (it names at most one entry);
 *   - by type, last name and thread, for a key whose only wildcards are in the first name
 *     and the scope (the clean-up of a connection's cursors and statements); the matches
 *     found there are put in insertion order by the number each entry got when stored.
 * A key's hash covers its type and each field's presence and bytes; the indexes are flat
 * tables of hashes (HashSlots), so a lookup allocates nothing and divides nothing. Nodes of
 * cleared entries are kept for the next ones, a few dozen at most: the library clears and
 * stores an entry on every branch.
 *
 * Not locked: the store's mutex guards an index and its entries.
 */
#ifndef ZORCLI_OBJECT_INDEX_H
#define ZORCLI_OBJECT_INDEX_H

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "zorcli/zorcli.h"

namespace zorcli {

// A key field as stored.
struct Field {
  bool present = false;
  std::string bytes;
};

// A key field as a caller gives it: it points into the caller's object name, which outlives
// the call, so reading a key copies nothing.
struct FieldArg {
  bool wildcard = false;
  bool present = false;
  std::string_view bytes;

  bool matches(const Field &stored) const {
    if (wildcard) return true;
    if (!present) return !stored.present;
    return stored.present && stored.bytes == bytes;
  }
  bool same(const Field &stored) const {
    return !wildcard && present == stored.present && bytes == stored.bytes;
  }
  void store_into(Field *f) const {
    f->present = present;
    f->bytes.assign(bytes);
  }
};

struct Key {
  CS_INT type = 0;
  Field last, first, scope, thread;
};

struct KeyArg {
  CS_INT type = 0;
  FieldArg last, first, scope, thread;

  bool matches(const Key &stored) const {
    return (type == CS_WILDCARD || type == stored.type) && last.matches(stored.last) &&
           first.matches(stored.first) && scope.matches(stored.scope) &&
           thread.matches(stored.thread);
  }
  bool has_wildcard() const {
    return type == CS_WILDCARD || last.wildcard || first.wildcard || scope.wildcard ||
           thread.wildcard;
  }
  // The stored key this one names exactly (no wildcard).
  bool same(const Key &stored) const {
    return type == stored.type && last.same(stored.last) && first.same(stored.first) &&
           scope.same(stored.scope) && thread.same(stored.thread);
  }
  void store_into(Key *k) const {
    k->type = type;
    last.store_into(&k->last);
    first.store_into(&k->first);
    scope.store_into(&k->scope);
    thread.store_into(&k->thread);
  }
};

// A key's hash, built field by field.
class KeyHash {
 public:
  explicit KeyHash(CS_INT type) { mix(static_cast<uint64_t>(static_cast<uint32_t>(type))); }
  KeyHash &field(bool present, std::string_view bytes) {
    mix((static_cast<uint64_t>(bytes.size()) << 1) | (present ? 1 : 0));
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      mix(w);
    }
    uint64_t tail = 0;
    for (; i < bytes.size(); ++i) tail = tail << 8 | b[i];
    mix(tail);
    return *this;
  }
  uint64_t value() const { return h_ ^ (h_ >> 29); }

 private:
  void mix(uint64_t w) { h_ = (h_ ^ w) * 0x9E3779B97F4A7C15u + 0x632BE59BD9B4E019u; }
  uint64_t h_ = 0xCBF29CE484222325u;
};

inline uint64_t key_hash(const KeyArg &k) {
  return KeyHash(k.type)
      .field(k.last.present, k.last.bytes)
      .field(k.first.present, k.first.bytes)
      .field(k.scope.present, k.scope.bytes)
      .field(k.thread.present, k.thread.bytes)
      .value();
}

inline uint64_t thread_hash(const KeyArg &k) {
  return KeyHash(k.type)
      .field(k.last.present, k.last.bytes)
      .field(k.thread.present, k.thread.bytes)
      .value();
}

// Whether the thread index can serve a lookup with this key.
inline bool by_thread(const KeyArg &k) {
  return k.has_wildcard() && k.type != CS_WILDCARD && !k.last.wildcard && !k.thread.wildcard;
}

struct Entry {
  Key key;
  uint64_t seq = 0;          // insertion order
  uint64_t hash = 0;         // key_hash of its key
  uint64_t thread_hash = 0;  // thread_hash of its key
  CS_CONNECTION *connection = nullptr;
  CS_COMMAND *command = nullptr;
  std::string data;
};

// An open-addressing table of (hash, entry) pairs, several per hash allowed: linear probing
// over a power-of-two number of slots, at most half of them used, and a removal that moves
// the pairs after it back so that no probe ever needs a tombstone.
template <typename It>
class HashSlots {
 public:
  void insert(uint64_t hash, It e) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(Slot{hash, e, true});
    ++used_;
  }

  void remove(uint64_t hash, It e) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used && !(slots_[i].hash == hash && slots_[i].e == e)) i = (i + 1) & mask;
    if (!slots_[i].used) return;
    // Backward shift: a pair after the hole moves into it unless its home lies between the
    // hole and where it sits (cyclically), where a probe for it would stop at the hole.
    for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      const size_t home = slots_[j].hash & mask;
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].used = false;
    --used_;
  }

  // Calls f(e) for each pair stored under `hash` (and maybe a few others: f checks the key).
  template <typename F>
  void each(uint64_t hash, F f) const {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].used; i = (i + 1) & mask) {
      if (slots_[i].hash == hash) f(slots_[i].e);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    It e{};
    bool used = false;
  };

  void place(const Slot &s) {
    const size_t mask = slots_.size() - 1;
    size_t i = s.hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = s;
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot &s : old) {
      if (s.used) place(s);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

class ObjectIndex {
 public:
  using Entries = std::list<Entry>;
  using It = Entries::iterator;

  // The entry stored under exactly this key (no wildcard in it; `hash` its key_hash), or null.
  Entry *find(const KeyArg &key, uint64_t hash) {
    const It e = exact(key, hash);
    return e == entries_.end() ? nullptr : &*e;
  }

  // A new entry at the end under this key (no wildcard in it, none stored under it yet;
  // `hash` its key_hash).
  Entry &add(const KeyArg &key, uint64_t hash) {
    It e;
    if (spare_entries_.empty()) {
      e = entries_.emplace(entries_.end());
    } else {
      e = spare_entries_.begin();
      entries_.splice(entries_.end(), spare_entries_, e);
    }
    key.store_into(&e->key);
    e->seq = next_seq_++;
    e->hash = hash;
    e->thread_hash = thread_hash(key);
    by_key_.insert(e->hash, e);
    by_thread_.insert(e->thread_hash, e);
    return *e;
  }

  // The first entry in insertion order that matches `key` and `keep`, or null.
  template <typename Keep>
  const Entry *first(const KeyArg &key, Keep keep) {
    if (!key.has_wildcard()) {
      const It e = exact(key, key_hash(key));
      return e != entries_.end() && keep(*e) ? &*e : nullptr;
    }
    const Entry *found = nullptr;
    if (by_thread(key)) {
      by_thread_.each(thread_hash(key), [&](It at) {
        const Entry &e = *at;
        if ((found == nullptr || e.seq < found->seq) && key.matches(e.key) && keep(e)) found = &e;
      });
      return found;
    }
    for (const Entry &e : entries_) {
      if (key.matches(e.key) && keep(e)) return &e;
    }
    return nullptr;
  }

  // Erases every entry that matches `key` and `keep`; false when there was none.
  template <typename Keep>
  bool erase(const KeyArg &key, Keep keep) {
    if (!key.has_wildcard()) {
      const It e = exact(key, key_hash(key));
      if (e == entries_.end() || !keep(*e)) return false;
      erase(e);
      return true;
    }
    std::vector<It> gone;
    if (by_thread(key)) {
      by_thread_.each(thread_hash(key), [&](It at) {
        if (key.matches(at->key) && keep(*at)) gone.push_back(at);
      });
    } else {
      for (It e = entries_.begin(); e != entries_.end(); ++e) {
        if (key.matches(e->key) && keep(*e)) gone.push_back(e);
      }
    }
    for (It e : gone) erase(e);
    return !gone.empty();
  }

 private:
  static constexpr size_t kSpare = 64;

  It exact(const KeyArg &key, uint64_t hash) {
    It found = entries_.end();
    by_key_.each(hash, [&](It at) {
      if (found == entries_.end() && key.same(at->key)) found = at;
    });
    return found;
  }
  void erase(It e) {
    by_key_.remove(e->hash, e);
    by_thread_.remove(e->thread_hash, e);
    if (spare_entries_.size() < kSpare) {
      spare_entries_.splice(spare_entries_.begin(), entries_, e);
    } else {
      entries_.erase(e);
    }
  }

  Entries entries_;
  HashSlots<It> by_key_;
  HashSlots<It> by_thread_;
  uint64_t next_seq_ = 0;
  Entries spare_entries_;  // nodes of cleared entries
};

}  // namespace zorcli

#endif
