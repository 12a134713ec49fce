/*
 * registry.cpp: the LRM registry.
 *
 * NOTES
 * The registry is a doubly linked list of XA_THREADINFO, newest first; each holds a doubly
 * linked list of RMID_LIST entries, newest first, and each entry owns its XA_LRMINFO. The
 * registry lock is always taken before a record lock and released before it. The thread
 * records are also indexed by key (thread_index.h), so that a verb's lookup does not walk
 * the records of every other thread; the list is walked only when the index is incomplete.
 */
#include "config/registry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/alloc.h"
#include "config/open_string.h"
#include "config/text.h"
#include "config/thread_index.h"
#include "config/xa_config.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

// Finds the record of an rmid for the calling thread, creating or removing it on request, and
// hands it to the caller locked. xal_addlrm, xal_getlrm and xal_freelrm add only tracing; add_lrm,
// get_lrm and free_lrm do the work. Each of these asks the adapter for the thread's key, takes
// registry_lock, then goes through find_thread and find_rmid. Adding parses the open string before
// any lock is taken, and links the new entry only once its allocations have succeeded.
// xal_registry_init creates the lock that the others take.
constexpr const char *kAdd = "xal_addlrm";
constexpr const char *kGet = "xal_getlrm";
constexpr const char *kFree = "xal_freelrm";

XA_THREADINFO *registry = nullptr;
// Must follow every change to the list: a linked record is either in the index or the index
// reports itself incomplete, and a record must leave the index before it is deleted.
XalThreadIndex thread_index;
int32_t registry_lock = -1;

// The parsed open string, in the shape of the record's fields.
struct LrmFields {
  // Each array has the size of its counterpart in XA_LRMINFO, because add_lrm copies whole arrays
  // by the size of the destination.
  char lrm_name[XA_NAME_LEN + 1];
  char server_name[XA_NAME_LEN + 1];
  char user_name[XA_NAME_LEN + 1];
  char password[XA_NAME_LEN + 1];
  char lookup_key[XA_NAME_LEN + 1];
  uint32_t options;
};

// "LRM %s, SERVER %s, USER %s, Key %s", every text masked: any of them may come from an
// open string that carries a -P inside another value.
std::string describe(const char *lrm, const char *server, const char *user, const char *key) {
  return "LRM " + xacmn_masked(lrm) + ", SERVER " + xacmn_masked(server) + ", USER " +
         xacmn_masked(user) + ", Key " + xacmn_masked(key);
}

// The key is zeroed first, so whatever the adapter leaves unset compares and hashes the same each
// time. Only a result of exactly 1 counts as success.
bool calling_thread(XA_THREAD_KEY *key, const char *fn) {
  *key = XA_THREAD_KEY{};
  const XA_TM_ADAPTER *a = xa_active_adapter;
  if (a != nullptr && a->thread_key != nullptr && a->thread_key(key) == 1) return true;
  XALOG(XALOG_ERROR, fn, "Unable to identify the calling thread");
  return false;
}

XA_THREADINFO *find_thread(const XA_THREAD_KEY &key) {
  // MTS and Tuxedo have one key for every thread, so one record: no hash needed for it.
  if (registry != nullptr && registry->next == nullptr) {
    // With a single record this comparison settles the matter, whether or not that record could be
    // indexed.
    return xal_same_thread_key(registry->key, key) ? registry : nullptr;
  }
  if (XA_THREADINFO *t = thread_index.find(key)) return t;
  // A miss in a complete index is final. After a failed insert the record may be in the list
  // alone, so the walk below has to decide.
  if (thread_index.complete()) return nullptr;
  for (XA_THREADINFO *t = registry; t != nullptr; t = t->next) {
    if (xal_same_thread_key(t->key, key)) return t;
  }
  return nullptr;
}

RMID_LIST *find_rmid(const XA_THREADINFO *t, int32_t rmid) {
  for (RMID_LIST *r = t->rmids; r != nullptr; r = r->next) {
    if (r->rmid == rmid) return r;
  }
  return nullptr;
}

// Takes the record out of the index and the list but does not free it. The index goes first
// because erase finds the slot through the record's key.
void unlink_thread(XA_THREADINFO *t) {
  thread_index.erase(t);
  if (t->prev != nullptr)
    t->prev->next = t->next;
  else
    registry = t->next;
  if (t->next != nullptr) t->next->prev = t->prev;
}

// open_info is released with free and the record with delete, matching how add_lrm obtained them.
// The RMID_LIST entry that pointed here is the caller's to delete.
void free_record(XA_LRMINFO *lrm) {
  _zorxadummy_delete_mutex(lrm->lock);
  std::free(lrm->open_info);
  delete lrm;
}

// Servers "SRV" and "srv" agree, users "sa" and "SA" do not. Options are not compared, so a second
// open with other -O flags gets the record with the options of the first.
bool agrees(const XA_LRMINFO &lrm, const LrmFields &f) {
  return xal_iequal(lrm.lrm_name, f.lrm_name) && xal_iequal(lrm.server_name, f.server_name) &&
         xal_iequal(lrm.lookup_key, f.lookup_key) && std::strcmp(lrm.user_name, f.user_name) == 0 &&
         std::strcmp(lrm.password, f.password) == 0;
}

XA_LRMINFO *add_lrm(int32_t rmid, const char *open_info) {
  XALOG_TRACE(XAT_MISC, XALOG_MISC, kAdd, "ADDLRM, Adding RMID %d", rmid);

  LrmFields f{};
  // Problems have been logged; the fields parsed so far are taken.
  (void)xacmn_parse_open_info(open_info, f.lrm_name, f.user_name, f.password, f.lookup_key,
                              f.server_name, &f.options);
  // A server given with -S is kept by passing null for that output; otherwise the lookup is given
  // f.server_name to fill in.
  const bool server_given = f.server_name[0] != '\0';
  if (xal_lrm_lookup(f.lrm_name, server_given ? nullptr : f.server_name, nullptr, nullptr,
                     nullptr) != 1) {
    return nullptr;
  }

  XA_THREAD_KEY key;
  // Done before the lock is taken, so this failure has nothing to release.
  if (!calling_thread(&key, kAdd)) return nullptr;
  _zorxadummy_take_mutex(registry_lock);

  XA_THREADINFO *thread = find_thread(key);
  bool new_thread = false;
  if (thread == nullptr) {
    thread = xal_new<XA_THREADINFO>();
    if (thread == nullptr) {
      _zorxadummy_release_mutex(registry_lock);
      XALOG(XALOG_ERROR, kAdd, "Unable to allocate space for thread id");
      return nullptr;
    }
    // The key has to be in place before the insert below, which derives the slot from it.
    thread->key = key;
    thread->next = registry;
    if (registry != nullptr) registry->prev = thread;
    registry = thread;
    new_thread = true;
    thread_index.insert(thread);  // not indexed when memory is short: found by the walk
  }
  // A thread record made by this call goes again when the call fails after it.
  auto undo_thread = [&]() {
    if (!new_thread) return;
    // Unlinking reads the record's key and neighbours, so it must come before the delete.
    unlink_thread(thread);
    delete thread;
  };

  if (RMID_LIST *found = find_rmid(thread, rmid)) {
    XA_LRMINFO *lrm = found->lrm;
    // The record is locked before the registry lock is let go, leaving no gap in which the entry
    // could be removed.
    _zorxadummy_take_mutex(lrm->lock);
    _zorxadummy_release_mutex(registry_lock);
    // No undo_thread is needed here: a thread record made by this call has no rmids, so a found
    // entry means the thread was already registered.
    if (!agrees(*lrm, f)) {
      XALOG(XALOG_ERROR, kAdd, "Mismatched LRM, opened: %s\n\t\t new: %s\n",
            describe(lrm->lrm_name, lrm->server_name, lrm->user_name, lrm->lookup_key).c_str(),
            describe(f.lrm_name, f.server_name, f.user_name, f.lookup_key).c_str());
      _zorxadummy_release_mutex(lrm->lock);
      return nullptr;
    }
    if (xalog_on(XAT_V)) {
      XALOG(XALOG_MISC, kAdd, "Found %s",
            describe(lrm->lrm_name, lrm->server_name, lrm->user_name, lrm->lookup_key).c_str());
    }
    return lrm;
  }

  RMID_LIST *entry = xal_new<RMID_LIST>();
  if (entry == nullptr) {
    undo_thread();
    _zorxadummy_release_mutex(registry_lock);
    XALOG(XALOG_ERROR, kAdd, "malloc() failed for RMID_LIST");
    return nullptr;
  }
  XALOG_TRACE(XAT_MISC, XALOG_MISC, kAdd, "ADDLRM, Added RMID %d @ 0x%lx", rmid,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
  XA_LRMINFO *lrm = xal_new<XA_LRMINFO>();
  if (lrm == nullptr) {
    undo_thread();
    _zorxadummy_release_mutex(registry_lock);
    XALOG(XALOG_ERROR, kAdd, "malloc() failed for XA_LRMINFO");
    delete entry;
    return nullptr;
  }
  // A null open string is stored as empty text, so a registered record always has an open_info to
  // free.
  lrm->open_info = xal_strdup(open_info != nullptr ? open_info : "");
  if (lrm->open_info == nullptr) {
    undo_thread();
    _zorxadummy_release_mutex(registry_lock);
    XALOG(XALOG_ERROR, kAdd, "malloc() failed for the open_info");
    delete lrm;
    delete entry;
    return nullptr;
  }
  // The embedded node heads a circular list, and pointing at itself in both directions is its
  // empty state. A formatID of -1 is the null XID of the XA standard.
  lrm->connections.xc_next = &lrm->connections;
  lrm->connections.xc_prev = &lrm->connections;
  lrm->connections.xc_lrm = lrm;
  lrm->connections.xc_xid.formatID = -1;
  std::memcpy(lrm->lrm_name, f.lrm_name, sizeof lrm->lrm_name);
  std::memcpy(lrm->server_name, f.server_name, sizeof lrm->server_name);
  std::memcpy(lrm->user_name, f.user_name, sizeof lrm->user_name);
  std::memcpy(lrm->password, f.password, sizeof lrm->password);
  std::memcpy(lrm->lookup_key, f.lookup_key, sizeof lrm->lookup_key);
  lrm->options = f.options;

  entry->lrm = lrm;
  entry->rmid = rmid;
  // Nothing after this point returns failure, so the earlier error paths can delete the entry and
  // record without unlinking them.
  entry->next = thread->rmids;
  if (thread->rmids != nullptr) thread->rmids->prev = entry;
  thread->rmids = entry;
  lrm->lock = _zorxadummy_create_mutex();
  _zorxadummy_take_mutex(lrm->lock);
  _zorxadummy_release_mutex(registry_lock);

  if (xalog_on(XAT_MISC)) {
    XALOG(XALOG_MISC, kAdd, "New %s, Options 0x%x",
          describe(lrm->lrm_name, lrm->server_name, lrm->user_name, lrm->lookup_key).c_str(),
          lrm->options);
  }
  return lrm;
}

// An rmid that is not registered gives null without a log line; only a failure to identify the
// thread is logged.
XA_LRMINFO *get_lrm(int32_t rmid) {
  XA_THREAD_KEY key;
  if (!calling_thread(&key, kGet)) return nullptr;
  _zorxadummy_take_mutex(registry_lock);
  if (XA_THREADINFO *t = find_thread(key)) {
    if (RMID_LIST *r = find_rmid(t, rmid)) {
      _zorxadummy_take_mutex(r->lrm->lock);
      _zorxadummy_release_mutex(registry_lock);
      return r->lrm;
    }
  }
  _zorxadummy_release_mutex(registry_lock);
  return nullptr;
}

int free_lrm(int32_t rmid) {
  XA_THREAD_KEY key;
  if (!calling_thread(&key, kFree)) return 0;
  _zorxadummy_take_mutex(registry_lock);
  XA_THREADINFO *thread = find_thread(key);
  // Differs from the case below: the thread record outlives its last rmid, so freeing the same
  // rmid twice returns 1 both times, while a thread that never registered gets 0.
  if (thread == nullptr) {
    _zorxadummy_release_mutex(registry_lock);
    XALOG(XALOG_ERROR, kFree, "No rmid open in thread");
    return 0;
  }
  RMID_LIST *entry = find_rmid(thread, rmid);
  if (entry == nullptr) {
    _zorxadummy_release_mutex(registry_lock);
    XALOG_TRACE(XAT_MISC, XALOG_MISC, kFree, "rmid not open in thread");
    return 1;
  }
  XA_LRMINFO *lrm = entry->lrm;
  _zorxadummy_take_mutex(lrm->lock);
  // Tested before anything is unlinked, so -4 leaves the registration intact and the caller can
  // try again once the connections are gone.
  if (!xa_lrm_list_empty(lrm)) {
    _zorxadummy_release_mutex(registry_lock);
    _zorxadummy_release_mutex(lrm->lock);
    return -4;
  }
  if (entry->prev != nullptr)
    entry->prev->next = entry->next;
  else
    thread->rmids = entry->next;
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  _zorxadummy_release_mutex(registry_lock);
  // Released before free_record, which deletes this lock and the record holding it.
  _zorxadummy_release_mutex(lrm->lock);
  delete entry;
  free_record(lrm);
  return 1;
}

}  // namespace

// The hash in the thread index follows the same rule and must change with it, or equal keys could
// land in different probe runs. With CS_UNUSED or a length of 0 or less, the id bytes are ignored.
bool xal_same_thread_key(const XA_THREAD_KEY &a, const XA_THREAD_KEY &b) {
  if (a.key != b.key || a.length != b.length) return false;
  if (a.length == CS_UNUSED || a.length <= 0) return true;
  // The lengths are equal by now, so one count serves both keys; it is capped at the size of id to
  // stay inside the array.
  const size_t n =
      a.length > static_cast<int32_t>(sizeof a.id) ? sizeof a.id : static_cast<size_t>(a.length);
  return std::memcmp(a.id, b.id, n) == 0;
}

void xal_registry_init() {
  registry = nullptr;
  thread_index.clear();
  registry_lock = _zorxadummy_create_mutex();
}

XA_LRMINFO *xal_addlrm(int32_t rmid, const char *open_info) {
  if (xalog_on(XAT_XL)) XALOG(XALOG_RM, kAdd, "Enter");
  return add_lrm(rmid, open_info);
}

XA_LRMINFO *xal_getlrm(int32_t rmid) {
  if (xalog_on(XAT_XL)) XALOG(XALOG_RM, kGet, "Enter");
  return get_lrm(rmid);
}

int xal_freelrm(int32_t rmid) {
  // Read once, so the Enter and result lines appear together even if the trace switch changes
  // during the call.
  const bool traced = xalog_on(XAT_XL);
  if (traced) XALOG(XALOG_RM, kFree, "Enter");
  int ret = free_lrm(rmid);
  if (traced) XALOG(XALOG_RM, kFree, "%s", xacmn_log_csreturn(ret));
  return ret;
}

const XA_THREADINFO *xal_registry_head() {
  return registry;
}

void xal_registry_test_clear() {
  // Each node is detached before it is freed. The index still points at deleted records until the
  // clear at the end, so no lookup may run in between.
  while (XA_THREADINFO *t = registry) {
    registry = t->next;
    while (RMID_LIST *r = t->rmids) {
      t->rmids = r->next;
      free_record(r->lrm);
      delete r;
    }
    delete t;
  }
  thread_index.clear();
}
