/*
 * locks.h: key-level shared and exclusive locks.
 *
 * Internal to the engine, guarded by its data lock (no locking of its own). Owners are
 * transaction ids: a branch's work or one command outside a branch. Strict two-phase
 * locking is the caller's discipline: locks are only given up all at once, when the owner's
 * transaction ends. Waiting is the caller's too (on the data lock's condition variable,
 * which is notified whenever release_all frees anything).
 */
#ifndef QVS_LOCKS_H
#define QVS_LOCKS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvs {

enum class LockMode : uint8_t { kShared, kExclusive };

class LockTable {
 public:
  // Grants the lock when no other owner's lock conflicts: a shared lock conflicts with
  // another owner's exclusive lock, an exclusive lock with any other owner's lock. An owner
  // that holds the only shared lock of a key may upgrade it. true when held afterwards.
  bool try_lock(uint64_t owner, const std::string &key, LockMode mode);
  bool can_lock(uint64_t owner, const std::string &key, LockMode mode) const;
  // Releases every lock of the owner. true when something was released.
  bool release_all(uint64_t owner);
  // The owner's locks: key -> exclusive.
  std::map<std::string, bool> held(uint64_t owner) const;
  // Every key that some owner holds, in order.
  std::vector<std::string> keys() const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::set<uint64_t> shared;
    uint64_t exclusive = 0;  // 0: none
  };
  std::map<std::string, Entry> entries_;
  std::map<uint64_t, std::map<std::string, bool>> by_owner_;
};

}  // namespace qvs

#endif
