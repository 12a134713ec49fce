/*
 * reply_poll.h: how long a link watches its socket for a reply before it blocks (the
 * CS_REPLY_POLL property).
 *
 * A reply that comes while the thread sleeps costs the processor's wake-up, which on an idle
 * virtual machine is tens of microseconds a request. Watching the socket instead takes the
 * reply as it lands, at the price of a processor kept busy meanwhile. So a link polls only
 *  1. when its connection's CS_REPLY_POLL is above 0 (off by default), never beyond it;
 *  2. for requests whose replies usually come within that bound: each link learns the reply
 *     time of each kind of request it sends (an RPC by its name, other commands by their
 *     kind), so a simple request (~20 us here) is polled for and a durable one (~250 us, a
 *     sync) only when the bound reaches it;
 *  3. while the machine has idle processors to spare: a process polls on at most one thread
 *     fewer than the processors idle over the last sample, so that the server it waits for
 *     keeps a processor of its own.
 * Otherwise it blocks at once, as it does with the property off.
 *
 * Thread safety: a ReplyPoll belongs to its link and is used by the thread running its
 * request; PollSlot may be taken by any thread.
 */
#ifndef ZORCLI_REPLY_POLL_H
#define ZORCLI_REPLY_POLL_H

#include <cstdint>

#include "platform/client/transport.h"

namespace zorcli {

// The largest CS_REPLY_POLL: a bound, so that nothing spins for long.
inline constexpr CS_INT kReplyPollMaxUs = 2000;

// True for a value CS_REPLY_POLL takes: 0 (off) to kReplyPollMaxUs microseconds.
inline bool valid_reply_poll(CS_INT us) {
  return us >= 0 && us <= kReplyPollMaxUs;
}

// What kind of request this is for its reply time.
uint64_t reply_kind(const Request &r);

class ReplyPoll {
 public:
  // Microseconds to poll for the reply to a request of `kind` under a bound of `bound_us`;
  // 0: block at once.
  int window_us(uint64_t kind, int bound_us) const;
  // The reply to a request of `kind` took `us` microseconds from its send.
  void learn(uint64_t kind, int64_t us);

 private:
  struct Slot {
    uint64_t kind = 0;
    int32_t us = -1;  // the moving average; -1: nothing learnt
  };
  static constexpr int kSlots = 16;
  Slot slots_[kSlots];
};

// A process-wide right to poll, while the machine's idle processors allow one more poller;
// not asked for when `wanted` is false.
class PollSlot {
 public:
  explicit PollSlot(bool wanted);
  ~PollSlot();
  PollSlot(const PollSlot &) = delete;
  PollSlot &operator=(const PollSlot &) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace zorcli

#endif
