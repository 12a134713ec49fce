/*
 * switch.cpp: the four exported switch tables and their entry functions.
 */
#include "xa/switch.h"

#include <cstddef>
#include <cstring>

#include "log/xid_bounds.h"
#include "tm/adapter.h"
#include "tm/open.h"
#include "xa/verbs.h"
#include "zorxa/zorxa.h"

// The resource-manager name of all four tables.
#define ZORLEX_RM_NAME "ZORLEX_XA_SERVER"
static_assert(sizeof ZORLEX_RM_NAME <= RMNAMESZ, "the name fits the switch with its padding");

namespace {

// Until the first open there is only the placeholder, which has no lock operations.
bool adapter_ready() {
  return xa_active_adapter->take_mutex != nullptr && xa_active_adapter->release_mutex != nullptr;
}

// Holds the serialization mutex for one verb; the adapter's statuses are of no use here.
class SerialHold {
 public:
  SerialHold() : adapter_(xa_active_adapter) { adapter_->take_mutex(xa_serial_mutex); }
  ~SerialHold() { adapter_->release_mutex(xa_serial_mutex); }
  SerialHold(const SerialHold &) = delete;
  SerialHold &operator=(const SerialHold &) = delete;

 private:
  XA_TM_ADAPTER *adapter_;
};

template <int (*Verb)(const XID *, int, long)>
int plain_entry(XID *xid, int rmid, long flags) {
  if (!adapter_ready()) return XAER_PROTO;
  SerialHold hold;
  return Verb(xid, rmid, flags);
}

template <int (*Verb)(const XID *, int, long)>
int mts_copying_entry(XID *xid, int rmid, long flags) {
  if (!adapter_ready()) return XAER_PROTO;
  SerialHold hold;
  XID copy;
  xa_bounded_xid_copy(xid, &copy);
  return Verb(xid != nullptr ? &copy : nullptr, rmid, flags);
}

}  // namespace

void xa_bounded_xid_copy(const XID *src, XID *copy) {
  std::memset(copy, 0, sizeof *copy);
  if (src == nullptr) return;
  const size_t n = offsetof(XID, data) +
                   static_cast<size_t>(xid_clamp_length(src->gtrid_length, MAXGTRIDSIZE)) +
                   static_cast<size_t>(xid_clamp_length(src->bqual_length, MAXBQUALSIZE));
  std::memcpy(copy, src, n);
}

bool xa_mts_retries_as_join(int rc, long flags) {
  constexpr uint32_t kIgnored = static_cast<uint32_t>(TMASYNC) | static_cast<uint32_t>(TMNOWAIT);
  return rc == XAER_DUPID && (static_cast<uint32_t>(flags) & ~kIgnored) == 0;
}

int zor_xa_close(char *info, int rmid, long flags) {
  if (!adapter_ready()) return XAER_PROTO;
  SerialHold hold;
  return xa_close(info, rmid, flags);
}

int zor_xa_start(XID *xid, int rmid, long flags) {
  return plain_entry<xa_start>(xid, rmid, flags);
}
int zor_xa_end(XID *xid, int rmid, long flags) {
  return plain_entry<xa_end>(xid, rmid, flags);
}
int zor_xa_rollback(XID *xid, int rmid, long flags) {
  return plain_entry<xa_rollback>(xid, rmid, flags);
}
int zor_xa_prepare(XID *xid, int rmid, long flags) {
  return plain_entry<xa_prepare>(xid, rmid, flags);
}
int zor_xa_commit(XID *xid, int rmid, long flags) {
  return plain_entry<xa_commit>(xid, rmid, flags);
}
int zor_xa_forget(XID *xid, int rmid, long flags) {
  return plain_entry<xa_forget>(xid, rmid, flags);
}

int zor_xa_recover(XID *xids, long count, int rmid, long flags) {
  if (!adapter_ready()) return XAER_PROTO;
  SerialHold hold;
  return xa_recover(xids, count, rmid, flags);
}

int zor_xa_complete(int *handle, int *retval, int rmid, long flags) {
  if (!adapter_ready()) return XAER_PROTO;
  SerialHold hold;
  return xa_complt(handle, retval, rmid, flags);
}

// The XID is read before the mutex is taken, so a TM thread that reuses its XID buffer once
// the call is under way cannot change what the retry sends.
int zor_mts_xa_start(XID *xid, int rmid, long flags) {
  if (!adapter_ready()) return XAER_PROTO;
  XID copy;
  xa_bounded_xid_copy(xid, &copy);
  const XID *arg = xid != nullptr ? &copy : nullptr;
  SerialHold hold;
  int rc = xa_start(arg, rmid, flags);
  if (xa_mts_retries_as_join(rc, flags)) rc = xa_start(arg, rmid, flags | TMJOIN);
  return rc;
}

int zor_mts_xa_end(XID *xid, int rmid, long flags) {
  return mts_copying_entry<xa_end>(xid, rmid, flags);
}
int zor_mts_xa_rollback(XID *xid, int rmid, long flags) {
  return mts_copying_entry<xa_rollback>(xid, rmid, flags);
}
int zor_mts_xa_prepare(XID *xid, int rmid, long flags) {
  return mts_copying_entry<xa_prepare>(xid, rmid, flags);
}
int zor_mts_xa_commit(XID *xid, int rmid, long flags) {
  return mts_copying_entry<xa_commit>(xid, rmid, flags);
}
int zor_mts_xa_forget(XID *xid, int rmid, long flags) {
  return mts_copying_entry<xa_forget>(xid, rmid, flags);
}

int zor_txs_open_entry(char *info, int rmid, long flags) {
  return zor_txs_xa_open(info, rmid, flags, &xa_txs_adapter);
}
int zor_txs2_open_entry(char *info, int rmid, long flags) {
  return zor_txs_xa_open(info, rmid, flags, &xa_txs2_adapter);
}

// No dynamic registration, synchronous calls only, branches may migrate between threads.
extern "C" {

ZORXA_EXPORT xa_switch_t zorlex_MTS_xa_switch = {
    ZORLEX_RM_NAME,        // name
    TMNOFLAGS,             // flags
    0,                     // version
    &zor_mts_xa_open,      // xa_open_entry
    &zor_xa_close,         // xa_close_entry
    &zor_mts_xa_start,     // xa_start_entry
    &zor_mts_xa_end,       // xa_end_entry
    &zor_mts_xa_rollback,  // xa_rollback_entry
    &zor_mts_xa_prepare,   // xa_prepare_entry
    &zor_mts_xa_commit,    // xa_commit_entry
    &zor_xa_recover,       // xa_recover_entry
    &zor_mts_xa_forget,    // xa_forget_entry
    &zor_xa_complete,      // xa_complete_entry
};

ZORXA_EXPORT xa_switch_t zorlex_TXS_xa_switch = {
    ZORLEX_RM_NAME,       // name
    TMNOFLAGS,            // flags
    0,                    // version
    &zor_txs_open_entry,  // xa_open_entry
    &zor_xa_close,        // xa_close_entry
    &zor_xa_start,        // xa_start_entry
    &zor_xa_end,          // xa_end_entry
    &zor_xa_rollback,     // xa_rollback_entry
    &zor_xa_prepare,      // xa_prepare_entry
    &zor_xa_commit,       // xa_commit_entry
    &zor_xa_recover,      // xa_recover_entry
    &zor_xa_forget,       // xa_forget_entry
    &zor_xa_complete,     // xa_complete_entry
};

ZORXA_EXPORT xa_switch_t zorlex_TXS2_xa_switch = {
    ZORLEX_RM_NAME,        // name
    TMNOFLAGS,             // flags
    0,                     // version
    &zor_txs2_open_entry,  // xa_open_entry
    &zor_xa_close,         // xa_close_entry
    &zor_xa_start,         // xa_start_entry
    &zor_xa_end,           // xa_end_entry
    &zor_xa_rollback,      // xa_rollback_entry
    &zor_xa_prepare,       // xa_prepare_entry
    &zor_xa_commit,        // xa_commit_entry
    &zor_xa_recover,       // xa_recover_entry
    &zor_xa_forget,        // xa_forget_entry
    &zor_xa_complete,      // xa_complete_entry
};

ZORXA_EXPORT xa_switch_t zorlex_TUX_xa_switch = {
    ZORLEX_RM_NAME,    // name
    TMNOFLAGS,         // flags
    0,                 // version
    &zor_tux_xa_open,  // xa_open_entry
    &zor_xa_close,     // xa_close_entry
    &zor_xa_start,     // xa_start_entry
    &zor_xa_end,       // xa_end_entry
    &zor_xa_rollback,  // xa_rollback_entry
    &zor_xa_prepare,   // xa_prepare_entry
    &zor_xa_commit,    // xa_commit_entry
    &zor_xa_recover,   // xa_recover_entry
    &zor_xa_forget,    // xa_forget_entry
    &zor_xa_complete,  // xa_complete_entry
};

}  // extern "C"

static_assert(offsetof(xa_switch_t, name) == 0 && offsetof(xa_switch_t, flags) == RMNAMESZ &&
                  offsetof(xa_switch_t, version) == RMNAMESZ + sizeof(long) &&
                  offsetof(xa_switch_t, xa_open_entry) == RMNAMESZ + 2 * sizeof(long),
              "X/Open switch header");
static_assert(offsetof(xa_switch_t, xa_complete_entry) ==
                  offsetof(xa_switch_t, xa_open_entry) + 9 * sizeof(void (*)()),
              "ten entry slots in X/Open order");
static_assert(sizeof(xa_switch_t) == offsetof(xa_switch_t, xa_open_entry) + 10 * sizeof(void (*)()),
              "nothing after the slots");
