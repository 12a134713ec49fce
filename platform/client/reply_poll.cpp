/*
 * reply_poll.cpp: the reply-time estimates of a link and the process's polling slots.
 */
#include "platform/client/reply_poll.h"

#include <algorithm>
#include <atomic>

#include "platform/os/os.h"

namespace zorcli {

namespace {

// Threads of this process polling now.
std::atomic<int> g_pollers{0};

// A reply later than this teaches no more than this: one stall must not keep a kind of
// request from being polled for long.
constexpr int64_t kLearnCapUs = 100'000;

uint64_t fnv1a(uint64_t h, const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

uint64_t reply_kind(const Request &r) {
  const auto kind = static_cast<unsigned char>(r.kind);
  uint64_t h = fnv1a(14695981039346656037ull, &kind, 1);
  // A language command's text changes from call to call; an RPC's name is what it does.
  if (r.kind == Request::Kind::kRpc) h = fnv1a(h, r.name.data(), r.name.size());
  return h;
}

int ReplyPoll::window_us(uint64_t kind, int bound_us) const {
  if (bound_us <= 0) return 0;
  const Slot &s = slots_[kind % kSlots];
  if (s.kind != kind || s.us < 0) return bound_us;  // not known yet: its first reply teaches
  if (s.us > bound_us) return 0;                    // usually later than the bound allows
  // Some room above the usual time for the spread of replies, never beyond the bound.
  return std::min<int>(bound_us, s.us + s.us / 2 + 20);
}

void ReplyPoll::learn(uint64_t kind, int64_t us) {
  const int32_t x = static_cast<int32_t>(std::clamp<int64_t>(us, 0, kLearnCapUs));
  Slot &s = slots_[kind % kSlots];
  if (s.kind != kind || s.us < 0) {
    s.kind = kind;
    s.us = x;
    return;
  }
  s.us += (x - s.us) / 4;
}

PollSlot::PollSlot(bool wanted) {
  if (!wanted) return;
  const int idle = zos::idle_processors();
  if (idle < 2) return;
  if (g_pollers.fetch_add(1, std::memory_order_relaxed) < idle - 1) {
    held_ = true;
  } else {
    g_pollers.fetch_sub(1, std::memory_order_relaxed);
  }
}

PollSlot::~PollSlot() {
  if (held_) g_pollers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zorcli
