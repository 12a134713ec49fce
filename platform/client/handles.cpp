/*
 * handles.cpp: the registry of live handles and the text-property copy helpers.
 *
 * NOTES
 * Handles are plain pointers in the interface, so a call made with a dropped handle would
 * otherwise read freed memory. Every entry point checks its handle here first, so the check
 * takes no lock and never touches the handle: the live handles sit in an open-addressing
 * table of atomic slots that handle_live probes with loads only. Adding and removing (at
 * allocation and drop, rare) take the registry's mutex.
 *
 * - A slot is empty (it ends a probe), holds a live handle, or holds the tombstone of a
 *   removed one (probes go on past it; an add may reuse it). An add or a removal changes one
 *   slot with one store, which a probe sees either before or after: both answers are right.
 * - When handles and tombstones would fill half the table it is rebuilt: in place while the
 *   handles take less than a quarter of it, else into one twice as large. The sequence number
 *   is odd while a rebuild runs; a probe that overlapped a change of it probes again.
 * - Outgrown tables are kept, because a probe may still be reading one. Their sizes add up to
 *   less than the table in use, which only grows with the most handles ever live at once.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/client/internal.h"

namespace zorcli {

namespace {

using Slot = std::atomic<const void *>;

// A removed handle's slot; its address is no handle.
const char tombstone_mark = 0;
const void *const kTombstone = &tombstone_mark;

constexpr size_t kFirstSize = 64;

struct Table {
  explicit Table(size_t n) : mask(n - 1), slots(new Slot[n]()) {}
  size_t size() const { return mask + 1; }
  const size_t mask;  // size - 1, a power of two
  const std::unique_ptr<Slot[]> slots;
};

// What a check reads, constant-initialised so that the check needs no guard of a function's
// static: null until the first handle is added. The registry below changes it under its mutex.
struct Probed {
  std::atomic<uint64_t> seq{0};
  std::atomic<Table *> table{nullptr};
};
constinit Probed probed;

struct Registry {
  std::mutex mu;                               // adds, removals, rebuilds
  std::vector<std::unique_ptr<Table>> tables;  // every table made, the one in use last
  size_t live = 0;                             // handles in the table
  size_t used = 0;                             // handles and tombstones
};

Registry &registry() {
  // Never destroyed: handles may be checked from static destructors of other modules.
  static Registry *r = [] {
    auto *reg = new Registry;
    reg->tables.push_back(std::make_unique<Table>(kFirstSize));
    probed.table.store(reg->tables.back().get(), std::memory_order_release);
    return reg;
  }();
  return *r;
}

size_t home(const void *h, size_t mask) {
  // Fibonacci hashing spreads the middle bits, where heap addresses differ, over the index.
  const uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) * 0x9E3779B97F4A7C15u;
  return static_cast<size_t>(x >> 32) & mask;
}

bool probe(const Table &t, const void *h) {
  for (size_t i = home(h, t.mask);; i = (i + 1) & t.mask) {
    const void *s = t.slots[i].load(std::memory_order_acquire);
    if (s == h) return true;
    if (s == nullptr) return false;
  }
}

// Where h is, or where it would go (the first tombstone on its way, else the empty slot that
// ends it). *found tells which. Under the mutex.
size_t place(const Table &t, const void *h, bool *found) {
  size_t spot = SIZE_MAX;
  for (size_t i = home(h, t.mask);; i = (i + 1) & t.mask) {
    const void *s = t.slots[i].load(std::memory_order_relaxed);
    *found = s == h;
    if (*found) return i;
    if (s == kTombstone && spot == SIZE_MAX) spot = i;
    if (s == nullptr) return spot == SIZE_MAX ? i : spot;
  }
}

// Drops the tombstones, in a table twice as large when the handles would take a quarter of
// the present one. Under the mutex.
void rebuild(Registry &r) {
  Table *old = probed.table.load(std::memory_order_relaxed);
  std::vector<const void *> handles;
  handles.reserve(r.live);
  for (size_t i = 0; i < old->size(); ++i) {
    const void *s = old->slots[i].load(std::memory_order_relaxed);
    if (s != nullptr && s != kTombstone) handles.push_back(s);
  }
  size_t size = old->size();
  while ((handles.size() + 1) * 4 > size) size *= 2;
  Table *t = old;
  if (size != old->size()) {
    r.tables.push_back(std::make_unique<Table>(size));
    t = r.tables.back().get();
  }

  // Each slot store below is a release after the odd number: a probe that reads one of them
  // (an acquire) reads the number as changed and probes again.
  const uint64_t seq = probed.seq.load(std::memory_order_relaxed);
  probed.seq.store(seq + 1, std::memory_order_relaxed);
  if (t == old) {
    for (size_t i = 0; i < t->size(); ++i) t->slots[i].store(nullptr, std::memory_order_release);
  }
  for (const void *h : handles) {
    bool found;
    t->slots[place(*t, h, &found)].store(h, std::memory_order_release);
  }
  probed.table.store(t, std::memory_order_release);
  probed.seq.store(seq + 2, std::memory_order_release);
  r.live = r.used = handles.size();
}

}  // namespace

void handle_add(const void *h) {
  if (h == nullptr) return;  // an empty slot, and never live
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  bool found;
  size_t i = place(*probed.table.load(std::memory_order_relaxed), h, &found);
  if (found) return;
  if ((r.used + 1) * 2 > probed.table.load(std::memory_order_relaxed)->size()) {
    rebuild(r);
    i = place(*probed.table.load(std::memory_order_relaxed), h, &found);
  }
  Table &t = *probed.table.load(std::memory_order_relaxed);
  if (t.slots[i].load(std::memory_order_relaxed) == nullptr) ++r.used;
  ++r.live;
  t.slots[i].store(h, std::memory_order_release);
}

void handle_remove(const void *h) {
  if (h == nullptr) return;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Table &t = *probed.table.load(std::memory_order_relaxed);
  bool found;
  const size_t i = place(t, h, &found);
  if (!found) return;
  --r.live;
  t.slots[i].store(kTombstone, std::memory_order_release);
}

bool handle_live(const void *h) {
  if (h == nullptr) return false;
  for (;;) {
    const uint64_t seq = probed.seq.load(std::memory_order_acquire);
    if ((seq & 1) != 0) continue;  // a rebuild runs: it is short
    const Table *t = probed.table.load(std::memory_order_acquire);
    if (t == nullptr) return false;  // no handle was ever added
    const bool found = probe(*t, h);
    if (probed.seq.load(std::memory_order_acquire) == seq) return found;
  }
}

bool text_in(const CS_VOID *buf, CS_INT len, std::string *out) {
  if (buf == nullptr) {
    if (len != 0 && len != CS_NULLTERM && len != CS_UNUSED) return false;
    out->clear();
    return true;
  }
  if (len == CS_NULLTERM) {
    out->assign(static_cast<const char *>(buf));
    return true;
  }
  if (len < 0) return false;
  out->assign(static_cast<const char *>(buf), static_cast<size_t>(len));
  return true;
}

bool text_out(const std::string &value, CS_VOID *buf, CS_INT buflen, CS_INT *outlen) {
  const auto n = static_cast<CS_INT>(value.size());
  if (outlen != nullptr) *outlen = n;
  if (buf == nullptr || buflen < n) return false;
  std::memcpy(buf, value.data(), value.size());
  return true;
}

}  // namespace zorcli
