/*
 * fault.cpp: the fault hook and call counters of the OS layer.
 *
 * NOTES
 * Each call kind has one slot: a countdown to the failing call, or "fail every call". The
 * slots sit behind one lock, but a call only takes it while some slot has been armed since
 * the last reset, so an unhooked process pays a relaxed load and a relaxed increment.
 */
#include <atomic>
#include <mutex>

#include "platform/os/internal.h"
#include "platform/os/os.h"

namespace zos {
namespace {

constexpr int kCalls = static_cast<int>(Call::kCount);

struct Slot {
  bool armed = false;
  bool every = false;
  int remaining = 0;  // calls left before the failing one, counting it
  uint32_t error = kErrNone;
  WaitResult result = WaitResult::kFailed;
};

std::atomic<bool> g_any_armed{false};
std::atomic<int> g_counts[kCalls];
std::mutex g_slots_mu;
Slot g_slots[kCalls];

}  // namespace

void os_fault_set(Call call, int nth, uint32_t error, WaitResult result) {
  int i = static_cast<int>(call);
  if (i < 0 || i >= kCalls) return;
  std::lock_guard<std::mutex> lock(g_slots_mu);
  Slot &s = g_slots[i];
  s.armed = nth >= 0;
  s.every = nth == 0;
  s.remaining = nth;
  s.error = error;
  s.result = result;
  if (s.armed) g_any_armed.store(true, std::memory_order_relaxed);
}

void os_fault_reset() {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  for (Slot &s : g_slots) s = Slot{};
  for (auto &c : g_counts) c.store(0, std::memory_order_relaxed);
  g_any_armed.store(false, std::memory_order_relaxed);
}

int os_call_count(Call call) {
  int i = static_cast<int>(call);
  if (i < 0 || i >= kCalls) return 0;
  return g_counts[i].load(std::memory_order_relaxed);
}

namespace detail {

bool fault_fires(Call call, uint32_t *error, WaitResult *result) {
  int i = static_cast<int>(call);
  g_counts[i].fetch_add(1, std::memory_order_relaxed);
  if (!g_any_armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(g_slots_mu);
  Slot &s = g_slots[i];
  if (!s.armed) return false;
  if (!s.every && --s.remaining > 0) return false;
  if (!s.every) s.armed = false;
  *error = s.error;
  *result = s.result;
  return true;
}

bool fault_injected(Call call) {
  uint32_t error = kErrNone;
  WaitResult result = WaitResult::kFailed;
  if (!fault_fires(call, &error, &result)) return false;
  set_last_error(error);
  return true;
}

}  // namespace detail
}  // namespace zos
