// The failed-login tables and their delays.
#include "login_backoff.h"

#include <algorithm>

namespace qvs {

LoginBackoff::Clock::duration LoginBackoff::wait_of(const Count &c, Clock::time_point now) const {
  if (c.failures == 0) return {};
  Clock::duration d = s_.base;
  // Doubling stops once max is reached, so a large failure count cannot overflow the duration.
  // With base 1 s and max 10 s, five failures give 1, 2, 4, 8, 16, cut to 10 s below.
  for (uint32_t i = 1; i < c.failures && d < s_.max; ++i) d *= 2;
  d = std::min(d, s_.max);
  // Time already passed since the last failure counts towards the wait, which never goes negative.
  return std::max(Clock::duration{}, c.last + d - now);
}

LoginBackoff::Clock::duration LoginBackoff::delay(std::string_view user, std::string_view peer,
                                                  Clock::time_point now) {
  Clock::duration d{};
  if (auto it = users_.find(user); it != users_.end()) d = wait_of(it->second, now);
  if (peer.empty()) return d;
  // The longer of the two waits applies, not their sum.
  if (auto it = peers_.find(peer); it != peers_.end()) d = std::max(d, wait_of(it->second, now));
  return d;
}

void LoginBackoff::forget_stale(Table &t, Clock::time_point now) {
  for (auto it = t.begin(); it != t.end();) {
    it = now - it->second.last >= s_.forget ? t.erase(it) : std::next(it);
  }
}

void LoginBackoff::make_room(Table &t) {
  // Runs before an insertion, so dropping one entry keeps the table within the limit.
  if (t.size() < kMaxEntries) return;
  auto stalest = std::min_element(t.begin(), t.end(), [](const auto &a, const auto &b) {
    return a.second.last < b.second.last;
  });
  t.erase(stalest);
}

void LoginBackoff::count(Table &t, std::string_view name, Clock::time_point now) {
  auto it = t.find(name);
  if (it == t.end()) {
    // Expired entries go first, so that a live one is dropped only if the table is still full.
    forget_stale(t, now);
    make_room(t);
    it = t.emplace(std::string(name), Count{}).first;
  } else if (now - it->second.last >= s_.forget) {
    // An expired run starts over: this failure counts as the first.
    it->second.failures = 0;
  }
  ++it->second.failures;
  it->second.last = now;
}

void LoginBackoff::failed(std::string_view user, std::string_view peer, Clock::time_point now) {
  count(users_, user, now);
  if (!peer.empty()) count(peers_, peer, now);
}

void LoginBackoff::succeeded(std::string_view user) {
  if (auto it = users_.find(user); it != users_.end()) users_.erase(it);
}

std::vector<LoginBackoff::Entry> LoginBackoff::list(Clock::time_point now) {
  // Purging first keeps expired names out of the list.
  forget_stale(peers_, now);
  forget_stale(users_, now);
  std::vector<Entry> out;
  for (const auto &[name, c] : peers_) out.push_back({"peer", name, c.failures, wait_of(c, now)});
  for (const auto &[name, c] : users_) out.push_back({"user", name, c.failures, wait_of(c, now)});
  return out;
}

}  // namespace qvs
