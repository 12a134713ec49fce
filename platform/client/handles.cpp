/*
 * handles.cpp: the registry of live handles and the text-property copy helpers.
 *
 * NOTES
 * Handles are plain pointers in the interface, so a call made with a dropped handle would
 * otherwise read freed memory. Every entry point checks its handle here first; the cost is
 * one uncontended lock and a hash look-up.
 */
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/client/internal.h"

namespace zorcli {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<const void *> live;
};

Registry &registry() {
  // Never destroyed: handles may be checked from static destructors of other modules.
  static Registry *r = new Registry;
  return *r;
}

}  // namespace

void handle_add(const void *h) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.insert(h);
}

void handle_remove(const void *h) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.erase(h);
}

bool handle_live(const void *h) {
  if (h == nullptr) return false;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.live.count(h) != 0;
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
