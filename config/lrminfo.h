/*
 * lrminfo.h: the records of the LRM registry.
 *
 * The registry is a list of XA_THREADINFO, one per thread key that registered an rmid; each
 * holds a list of RMID_LIST entries, one per registered rmid, and each entry owns the rmid's
 * XA_LRMINFO. An XA_LRMINFO owns the circular list of the rmid's XA_CONNECTION records.
 */
#ifndef ZORXA_CONFIG_LRMINFO_H
#define ZORXA_CONFIG_LRMINFO_H

#include <cstdint>

#include "conn/connection.h"
#include "tm/adapter.h"

// Text fields hold 32 characters and the terminator.
inline constexpr int XA_NAME_LEN = 32;

// LRM options: bits of XA_LRMINFO::options, set by -O<n> in the open string.
inline constexpr uint32_t XA_LRM_OPT1 = 0x2;     // begin/attach carry 0x80000; option-1 rules
inline constexpr uint32_t XA_LRM_OPT5 = 0x20;    // a suspended branch keeps its connection
inline constexpr uint32_t XA_LRM_OPT6 = 0x40;    // an end first cleans pending results
inline constexpr uint32_t XA_LRM_OPT10 = 0x400;  // no transaction-table check
inline constexpr uint32_t XA_LRM_OPT11 = 0x800;  // no heuristic-outcome query

struct XA_LRMINFO {
  int32_t lock;               // record lock id (always -1)
  XA_CONNECTION connections;  // list head: a sentinel linked to itself when the list is empty
  char *open_info;            // the open string exactly as given to xa_open; owned
  char lrm_name[XA_NAME_LEN + 1];
  char server_name[XA_NAME_LEN + 1];
  char user_name[XA_NAME_LEN + 1];
  char password[XA_NAME_LEN + 1];  // used only to log in; never logged
  char lookup_key[XA_NAME_LEN + 1];
  uint32_t options;
  // The thread whose xa_close is running, or null: meanwhile lookups that would claim an idle
  // record or open one find no LRM, and an open of the rmid waits for the close's outcome.
  const void *closer;
};

struct XA_LRMINFO;
struct RMID_LIST {
  RMID_LIST *next;
  RMID_LIST *prev;
  XA_LRMINFO *lrm;  // owned
  int32_t rmid;
};

struct XA_THREADINFO {
  XA_THREADINFO *next;
  XA_THREADINFO *prev;
  RMID_LIST *rmids;  // head of the rmid list; new entries at the front
  XA_THREAD_KEY key;
};

inline bool xa_lrm_list_empty(const XA_LRMINFO *lrm) {
  return lrm->connections.xc_next == &lrm->connections;
}

#endif
