/*
 * lookup.cpp: xc_get and xc_open.
 *
 * NOTES
 * The list is circular with the LRM's `connections` member as its sentinel. Closed records
 * are freed here, by the next lookup on their list, because xc_close runs with the
 * serialization mutex given up and must not change the list then.
 */
#include "conn/lookup.h"

#include "config/alloc.h"
#include "config/registry.h"
#include "conn/branch_xid.h"
#include "conn/connect.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "platform/os/os.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kGet = "xc_get";
constexpr const char *kOpen = "xc_open";

constexpr uint32_t kByState = XC_GET_ASSOC | XC_GET_SUSPEND | XC_GET_RECOVER;

// The branch asked for is on a record another verb holds (for a status, a settle or a
// close): the lookup waits for it, without the serialization mutex, and looks again, up to
// the held-record bound; after that the branch is in use.
constexpr int32_t kBusy = -1;

void unlink_record(XA_CONNECTION *c) {
  c->xc_prev->xc_next = c->xc_next;
  c->xc_next->xc_prev = c->xc_prev;
  c->xc_next = c->xc_prev = nullptr;
}

void free_closed(XA_CONNECTION *c) {
  _zorxadummy_take_mutex(c->xc_mutex);
  unlink_record(c);
  _zorxadummy_release_mutex(c->xc_mutex);
  _zorxadummy_delete_mutex(c->xc_mutex);
  delete c;
}

int32_t hand_out(XA_LRMINFO *lrm, XA_CONNECTION *c, XA_CONNECTION **out, int32_t result) {
  _zorxadummy_take_mutex(c->xc_mutex);
  c->xc_held = true;
  c->xc_holder = xc_thread_token();
  _zorxadummy_release_mutex(lrm->lock);
  *out = c;
  return result;
}

int32_t claim(XA_LRMINFO *lrm, XA_CONNECTION *c, XA_CONNECTION **out) {
  c->xc_state = XC_RESERVED;
  return hand_out(lrm, c, out, XCRET_CONN);
}

int32_t get(int32_t rmid, const XID *xid, XA_CONNECTION **out, uint32_t mode) {
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return XCRET_NOLRM;

  const bool by_state = (mode & kByState) != 0;
  const bool by_xid = (mode & XC_GET_XID) != 0 && xid != nullptr && xid->formatID != NULLXID;
  XA_CONNECTION *head = &lrm->connections;
  XA_CONNECTION *match = nullptr;
  XA_CONNECTION *unused = nullptr;
  bool by_assoc = (mode & XC_GET_ASSOC) != 0;
  if (by_assoc && (mode & XC_GET_ONLY) != 0) {
    int associated = 0;
    for (XA_CONNECTION *c = head->xc_next; c != head; c = c->xc_next) {
      if (c->xc_state == XC_ASSOC) ++associated;
    }
    by_assoc = associated == 1;
  }

  for (XA_CONNECTION *c = head->xc_next; c != head;) {
    if (c->xc_state == XC_CLOSED && !c->xc_held) {
      XA_CONNECTION *next = c->xc_next;
      free_closed(c);
      c = next;
      continue;
    }
    if (c->xc_held && by_xid && c->xc_xid.formatID != NULLXID && xc_xid_equal(*xid, c->xc_xid)) {
      _zorxadummy_release_mutex(lrm->lock);
      return kBusy;
    }
    // Another caller's record, or one its close is waiting to take.
    if (c->xc_held || c->xc_state == XC_CLOSED ||
        (c->xc_closed_under && (mode & XC_GET_ANY) == 0)) {
      c = c->xc_next;
      continue;
    }
    if ((mode & XC_GET_ANY) != 0) return hand_out(lrm, c, out, XCRET_CONN);
    if (by_assoc && c->xc_state == XC_ASSOC &&
        ((mode & XC_GET_OWN) == 0 || c->xc_thread == xc_thread_token())) {
      return hand_out(lrm, c, out, XCRET_ASSOC);
    }
    if ((mode & XC_GET_SUSPEND) != 0) {
      if (c->xc_state == XC_SUSPEND) return hand_out(lrm, c, out, XCRET_SUSPEND);
      if (c->xc_state == XC_SUSPDET) return hand_out(lrm, c, out, XCRET_SUSPDET);
    }
    if ((mode & XC_GET_RECOVER) != 0 && c->xc_state == XC_RECOVERING) {
      return hand_out(lrm, c, out, XCRET_RECOVER);
    }
    if (by_xid && match == nullptr && c->xc_xid.formatID != NULLXID &&
        xc_xid_equal(*xid, c->xc_xid)) {
      match = c;
      if (!by_state) return hand_out(lrm, c, out, XCRET_MATCH);
    }
    if ((mode & XC_GET_UNUSED) != 0 && unused == nullptr && c->xc_state == XC_UNUSED) {
      unused = c;
      if ((mode & (XC_GET_XID | kByState)) == 0) return claim(lrm, c, out);
    }
    c = c->xc_next;
  }

  if (match != nullptr) return hand_out(lrm, match, out, XCRET_MATCH);
  // A close of the rmid runs: no new work is taken on meanwhile.
  if (lrm->closer != nullptr && (mode & (XC_GET_UNUSED | XC_GET_OPEN)) != 0) {
    _zorxadummy_release_mutex(lrm->lock);
    return XCRET_NOLRM;
  }
  if (unused != nullptr) return claim(lrm, unused, out);
  if ((mode & XC_GET_OPEN) != 0) {
    XA_CONNECTION *fresh = nullptr;
    const int rc = xc_open(lrm, &fresh);
    if (rc != XA_OK) {
      _zorxadummy_release_mutex(lrm->lock);
      return rc;
    }
    // xc_open has already taken the record and released the LRM.
    fresh->xc_state = XC_RESERVED;
    *out = fresh;
    return XCRET_CONN;
  }
  _zorxadummy_release_mutex(lrm->lock);
  return XCRET_NOCONN;
}

int open_record(XA_LRMINFO *lrm, XA_CONNECTION **out) {
  XA_CONNECTION *c = xal_new<XA_CONNECTION>();
  if (c == nullptr) {
    XALOG(XALOG_ERROR, kOpen, "malloc() failed for the XA_CONNECTION!");
    return XAER_RMERR;
  }
  c->xc_lrm = lrm;
  c->xc_xid.formatID = NULLXID;
  c->xc_state = XC_OPENING;
  c->xc_climsg_cb = nullptr;
  c->xc_srvmsg_cb = nullptr;
  c->xc_mutex = _zorxadummy_create_mutex();
  _zorxadummy_take_mutex(c->xc_mutex);

  // Linked and held while it connects: the connect gives up the serialization mutex in its
  // readiness check, and a close of the rmid meanwhile must see the record (and wait for
  // it) rather than free the LRM under it.
  c->xc_held = true;
  c->xc_holder = xc_thread_token();
  XA_CONNECTION *head = &lrm->connections;
  c->xc_prev = head;
  c->xc_next = head->xc_next;
  head->xc_next->xc_prev = c;
  head->xc_next = c;

  const int rc = xc_connect(c);
  if (rc != XA_OK) {
    const bool closed_under = c->xc_closed_under;
    free_closed(c);
    return closed_under ? XAER_RMFAIL : rc;
  }
  _zorxadummy_release_mutex(lrm->lock);
  *out = c;
  return XA_OK;
}

}  // namespace

int xc_close_begin(int32_t rmid) {
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return 0;
  const void *self = xc_thread_token();
  const int ret = lrm->closer == nullptr || lrm->closer == self ? 1 : -1;
  if (ret == 1) lrm->closer = self;
  _zorxadummy_release_mutex(lrm->lock);
  return ret;
}

int xc_condemn_held(int32_t rmid) {
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return 0;
  const void *self = xc_thread_token();
  int others = 0;
  XA_CONNECTION *head = &lrm->connections;
  for (XA_CONNECTION *c = head->xc_next; c != head; c = c->xc_next) {
    if (!c->xc_held) continue;
    c->xc_closed_under = true;
    // The close's own thread gives its records back only after the close: waiting for them
    // would only run out the bound.
    if (c->xc_holder != self) ++others;
  }
  _zorxadummy_release_mutex(lrm->lock);
  return others;
}

void xc_close_end(int32_t rmid) {
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return;
  if (lrm->closer == xc_thread_token()) lrm->closer = nullptr;
  _zorxadummy_release_mutex(lrm->lock);
}

bool xc_close_pending(int32_t rmid) {
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return false;
  const bool pending = lrm->closer != nullptr && lrm->closer != xc_thread_token();
  _zorxadummy_release_mutex(lrm->lock);
  return pending;
}

int32_t xc_get(int32_t rmid, const XID *xid, XA_CONNECTION **conn, uint32_t mode) {
  const bool traced = xalog_on(XAT_XL);
  if (traced) XALOG(XALOG_RM, kGet, "Enter");
  *conn = nullptr;
  int32_t ret = get(rmid, xid, conn, mode);
  for (int polls = 0; ret == kBusy; ++polls) {
    if (polls == XC_HELD_POLLS) {
      ret = XCRET_INUSE;
      break;
    }
    const bool released = xa_serial_release() == CS_SUCCEED;
    zos::sleep_ms(XC_HELD_POLL_MS);
    if (released) xa_serial_take();
    ret = get(rmid, xid, conn, mode);
  }
  if (traced) XALOG(XALOG_RM, kGet, "%s", xacmn_log_xareturn(ret));
  return ret;
}

int xc_open(XA_LRMINFO *lrm, XA_CONNECTION **conn) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kOpen, "Enter");
  *conn = nullptr;
  const int ret = open_record(lrm, conn);
  if (traced) XALOG(XALOG_CONN, kOpen, "%s", xacmn_log_xareturn(ret));
  return ret;
}
