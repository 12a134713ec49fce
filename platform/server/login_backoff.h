/*
 * login_backoff.h: failed logins counted per peer address and per user name, and the delay
 * they earn the next login of either. Internal to the engine; guarded by the engine's mutex.
 *
 * NOTES
 * A login waits out the delay of its user and of its peer before its password is checked,
 * whether it turns out right or wrong: a client that gives up early, or runs many
 * connections at once, learns nothing sooner. After n failures in a row the delay is
 * base * 2^(n-1), at most `max`, counted from the last failure, so that a guesser gets about
 * one try per `max` per connection while a client that mistyped once waits a moment. A
 * successful login forgets its user's failures (not its peer's: other clients of that host
 * may be the guessers); an entry with no failure for `forget` goes by itself. Each table
 * keeps at most kMaxEntries names, dropping the stalest, so that a flood of invented names
 * cannot grow it without bound.
 */
#ifndef QVS_LOGIN_BACKOFF_H
#define QVS_LOGIN_BACKOFF_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qvs {

class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 4096;

  struct Settings {
    Clock::duration base;
    Clock::duration max;
    Clock::duration forget;
  };
  struct Entry {
    const char *kind;  // "peer" or "user"
    std::string name;
    uint32_t failures;
    Clock::duration wait;  // what a login of it would wait now
  };

  void configure(Settings s) { s_ = s; }

  // How long a login of `user` from `peer` (empty: no address) waits before its password is
  // checked.
  Clock::duration delay(std::string_view user, std::string_view peer, Clock::time_point now);
  void failed(std::string_view user, std::string_view peer, Clock::time_point now);
  void succeeded(std::string_view user);
  // Peers, then users, each in name order.
  std::vector<Entry> list(Clock::time_point now);

 private:
  struct Count {
    uint32_t failures = 0;
    Clock::time_point last{};
  };
  using Table = std::map<std::string, Count, std::less<>>;

  Clock::duration wait_of(const Count &c, Clock::time_point now) const;
  void count(Table &t, std::string_view name, Clock::time_point now);
  void forget_stale(Table &t, Clock::time_point now);
  void make_room(Table &t);  // drops the stalest of a full table

  Settings s_{};
  Table peers_;
  Table users_;
};

}  // namespace qvs

#endif
