/*
 * Keeps each lock in two indexes, one by key and one by owner, which try_lock and release_all
 * change together. can_lock only decides, so a refused request leaves no empty entry behind.
 * release_all finds its keys through the owner's index and drops an entry once nobody holds it, so
 * keys() and empty() can read the entries directly.
 */
#include "locks.h"

namespace qvs {

bool LockTable::can_lock(uint64_t owner, const std::string &key, LockMode mode) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  const Entry &e = it->second;
  if (e.exclusive != 0) return e.exclusive == owner;
  if (mode == LockMode::kShared) return true;
  return e.shared.empty() || (e.shared.size() == 1 && *e.shared.begin() == owner);
}

bool LockTable::try_lock(uint64_t owner, const std::string &key, LockMode mode) {
  if (!can_lock(owner, key, mode)) return false;
  Entry &e = entries_[key];
  // An exclusive holder that asks for a shared lock keeps the stronger one.
  if (e.exclusive == owner) return true;
  if (mode == LockMode::kShared) {
    e.shared.insert(owner);
    by_owner_[owner].emplace(key, false);
  } else {
    // On an upgrade by owner 7, shared {7} becomes empty and exclusive becomes 7.
    e.shared.erase(owner);
    e.exclusive = owner;
    by_owner_[owner][key] = true;
  }
  return true;
}

bool LockTable::release_all(uint64_t owner) {
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return false;
  for (const auto &kv : it->second) {
    auto e = entries_.find(kv.first);
    if (e == entries_.end()) continue;
    e->second.shared.erase(owner);
    if (e->second.exclusive == owner) e->second.exclusive = 0;
    if (e->second.shared.empty() && e->second.exclusive == 0) entries_.erase(e);
  }
  by_owner_.erase(it);
  return true;
}

std::map<std::string, bool> LockTable::held(uint64_t owner) const {
  auto it = by_owner_.find(owner);
  return it == by_owner_.end() ? std::map<std::string, bool>{} : it->second;
}

std::vector<std::string> LockTable::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto &kv : entries_) out.push_back(kv.first);
  return out;
}

}  // namespace qvs
