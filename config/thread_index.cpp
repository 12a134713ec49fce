/*
 * thread_index.cpp: the registry's thread index.
 *
 * NOTES
 * Keys hash as they compare: the key word and the length always, the identifier bytes only
 * when the length says there are any (a key without identifier bytes matches on the first
 * two alone). Removal shifts the following entries of the probe run back, so no slot is ever
 * a tombstone. The table doubles at half full.
 */
#include "config/thread_index.h"

#include <cstdint>
#include <initializer_list>
#include <new>

#include "config/registry.h"

namespace {

uint64_t mix(uint64_t h, uint8_t byte) {
  return (h ^ byte) * 0x100000001b3ULL;  // FNV-1a
}

uint64_t hash_of(const XA_THREAD_KEY &key) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const int32_t word : {key.key, key.length}) {
    const auto u = static_cast<uint32_t>(word);
    for (int shift = 0; shift < 32; shift += 8) h = mix(h, static_cast<uint8_t>(u >> shift));
  }
  if (key.length > 0) {
    const size_t n = key.length > static_cast<int32_t>(sizeof key.id)
                         ? sizeof key.id
                         : static_cast<size_t>(key.length);
    for (size_t i = 0; i < n; ++i) h = mix(h, key.id[i]);
  }
  return h ^ (h >> 29);
}

}  // namespace

size_t XalThreadIndex::slot_of(const XA_THREAD_KEY &key) const {
  return static_cast<size_t>(hash_of(key)) & (capacity_ - 1);
}

XA_THREADINFO *XalThreadIndex::find(const XA_THREAD_KEY &key) const {
  if (size_ == 0) return nullptr;
  for (size_t i = slot_of(key);; i = (i + 1) & (capacity_ - 1)) {
    XA_THREADINFO *t = slots_[i];
    if (t == nullptr) return nullptr;
    if (xal_same_thread_key(t->key, key)) return t;
  }
}

bool XalThreadIndex::grow() {
  const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
  auto **slots = new (std::nothrow) XA_THREADINFO *[capacity]();
  if (slots == nullptr) return false;
  XA_THREADINFO **old = slots_;
  const size_t old_capacity = capacity_;
  slots_ = slots;
  capacity_ = capacity;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (XA_THREADINFO *t = old[i]) {
      size_t j = slot_of(t->key);
      while (slots_[j] != nullptr) j = (j + 1) & (capacity_ - 1);
      slots_[j] = t;
    }
  }
  delete[] old;
  return true;
}

bool XalThreadIndex::insert(XA_THREADINFO *t) {
  if ((size_ + 1) * 2 > capacity_ && !grow()) {
    complete_ = false;
    return false;
  }
  size_t i = slot_of(t->key);
  while (slots_[i] != nullptr) i = (i + 1) & (capacity_ - 1);
  slots_[i] = t;
  ++size_;
  return true;
}

void XalThreadIndex::erase(const XA_THREADINFO *t) {
  if (size_ == 0) return;
  const size_t mask = capacity_ - 1;
  size_t i = slot_of(t->key);
  while (slots_[i] != t) {
    if (slots_[i] == nullptr) return;
    i = (i + 1) & mask;
  }
  // Backward shift: an entry of the run after the hole moves into it when its home slot
  // does not lie (cyclically) between the hole and the entry.
  for (size_t j = (i + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
    const size_t home = slot_of(slots_[j]->key);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = nullptr;
  --size_;
}

void XalThreadIndex::clear() {
  delete[] slots_;
  slots_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  complete_ = true;
}
