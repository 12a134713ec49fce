/*
 * ownership.cpp: giving records back, the closed-under decision, and the rmids that the
 * connection-failure rule closed.
 */
#include "conn/ownership.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "config/lrminfo.h"
#include "config/registry.h"
#include "conn/connect.h"
#include "tm/adapter.h"

namespace {

struct FailedClose {
  XA_THREAD_KEY key;
  int32_t rmid;
  const void *closer;  // the thread whose verb failed: it told its TM already
};

// Guarded by the serialization mutex.
std::vector<FailedClose> &failed_closes() {
  static std::vector<FailedClose> list;
  return list;
}

bool calling_key(XA_THREAD_KEY *key) {
  *key = {};
  return xa_active_adapter->thread_key != nullptr && xa_active_adapter->thread_key(key) == 1;
}

// The entry of rmid under the calling thread's key, or end().
std::vector<FailedClose>::iterator find_failed(int32_t rmid, bool *known) {
  std::vector<FailedClose> &list = failed_closes();
  XA_THREAD_KEY key;
  *known = calling_key(&key);
  if (!*known) return list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->rmid == rmid && xal_same_thread_key(it->key, key)) return it;
  }
  return list.end();
}

bool holds_work(const XA_CONNECTION *conn) {
  switch (conn->xc_state) {
    case XC_ASSOC:
    case XC_SUSPEND:
    case XC_SUSPDET:
    case XC_RECOVERING:
      return true;
    default:
      return false;
  }
}

}  // namespace

XcReply xc_reply_of(int rc, bool state_left) {
  if (rc == XAER_RMFAIL || rc == XAER_RMERR) return XcReply::kNone;
  return state_left ? XcReply::kStateLeft : XcReply::kAnswered;
}

int xc_closed_under_code(int rc, XcReply reply, bool closed_under) {
  if (!closed_under) return rc;
  switch (reply) {
    case XcReply::kAnswered:
      return rc;
    case XcReply::kNone:
    case XcReply::kStateLeft:
      return XAER_RMFAIL;
  }
  return XAER_RMFAIL;
}

bool xc_release(XA_CONNECTION *conn) {
  const bool closed_under = conn->xc_closed_under;
  if (closed_under && conn->xc_lrm->closer == nullptr) {
    // No close waits for it any more (it gave up and the rmid stays open). A branch or a scan
    // on the record is the TM's again, for its next close to settle; an idle record is closed
    // now, so that no lookup hands it out again.
    if (holds_work(conn)) {
      conn->xc_closed_under = false;
    } else if (conn->xc_conn != nullptr) {
      conn->xc_state = XC_CLOSING;
      (void)xc_close(conn);
    }
  }
  conn->xc_held = false;
  conn->xc_holder = nullptr;
  _zorxadummy_release_mutex(conn->xc_mutex);
  return closed_under;
}

int xc_finish(XA_CONNECTION *conn, int rc, bool state_left) {
  const XcReply reply = xc_reply_of(rc, state_left);
  return xc_closed_under_code(rc, reply, xc_release(conn));
}

const void *xc_thread_token() {
  // Numbered rather than the address of a thread-local: a new thread may get the address of
  // one that ended, and must not pass for it.
  static std::atomic<uintptr_t> next{1};
  static thread_local const uintptr_t token = next.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<const void *>(token);
}

int xc_refusal(int32_t rmid) {
  bool known = false;
  auto it = find_failed(rmid, &known);
  return it != failed_closes().end() && it->closer != xc_thread_token() ? XAER_RMFAIL : XAER_INVAL;
}

void xc_note_failed_close(int32_t rmid) {
  bool known = false;
  auto it = find_failed(rmid, &known);
  if (!known || it != failed_closes().end()) return;
  FailedClose entry{};
  calling_key(&entry.key);
  entry.rmid = rmid;
  entry.closer = xc_thread_token();
  failed_closes().push_back(entry);
}

void xc_forget_failed_close(int32_t rmid) {
  bool known = false;
  auto it = find_failed(rmid, &known);
  if (it != failed_closes().end()) failed_closes().erase(it);
}
