/*
 * xa.h: the X/Open XA interface as the transaction managers of this platform see it.
 *
 * The layout follows the platform ABI that real transaction managers are built against:
 * the XID and the switch table use C `long` fields and `long` flags. On LP64 systems that
 * makes the XID 152 bytes (three 8-byte header fields and 128 data bytes); on Windows it is
 * the classic 140-byte record. Code that needs "the XID header" uses offsetof(XID, data).
 *
 * Values keep their 32-bit meaning: a flags word is compared as a 32-bit unsigned word, and
 * a formatID prints as an unsigned 32-bit number.
 */
#ifndef ZORXA_XA_H
#define ZORXA_XA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XIDDATASIZE 128 /* size of the data part of an XID, in bytes */
#define MAXGTRIDSIZE 64 /* longest global transaction id */
#define MAXBQUALSIZE 64 /* longest branch qualifier */
#define RMNAMESZ 32     /* size of the resource manager name in a switch */

struct xid_t {
  long formatID; /* -1 means that there is no XID */
  long gtrid_length;
  long bqual_length;
  char data[XIDDATASIZE]; /* gtrid bytes followed by bqual bytes */
};
typedef struct xid_t XID;

#define NULLXID (-1L)

struct xa_switch_t {
  char name[RMNAMESZ]; /* resource manager name, NUL padded */
  long flags;          /* resource manager options */
  long version;        /* must be 0 */
  int (*xa_open_entry)(char *info, int rmid, long flags);
  int (*xa_close_entry)(char *info, int rmid, long flags);
  int (*xa_start_entry)(XID *xid, int rmid, long flags);
  int (*xa_end_entry)(XID *xid, int rmid, long flags);
  int (*xa_rollback_entry)(XID *xid, int rmid, long flags);
  int (*xa_prepare_entry)(XID *xid, int rmid, long flags);
  int (*xa_commit_entry)(XID *xid, int rmid, long flags);
  int (*xa_recover_entry)(XID *xids, long count, int rmid, long flags);
  int (*xa_forget_entry)(XID *xid, int rmid, long flags);
  int (*xa_complete_entry)(int *handle, int *retval, int rmid, long flags);
};

/* Flags of the XA calls, and of the switch's flags field. */
#define TMNOFLAGS 0x00000000L
#define TMREGISTER 0x00000001L
#define TMNOMIGRATE 0x00000002L
#define TMUSEASYNC 0x00000004L
#define TMASYNC 0x80000000L
#define TMONEPHASE 0x40000000L
#define TMFAIL 0x20000000L
#define TMNOWAIT 0x10000000L
#define TMRESUME 0x08000000L
#define TMSUCCESS 0x04000000L
#define TMSUSPEND 0x02000000L
#define TMSTARTRSCAN 0x01000000L
#define TMENDRSCAN 0x00800000L
#define TMMULTIPLE 0x00400000L
#define TMJOIN 0x00200000L
#define TMMIGRATE 0x00100000L

/* Return codes of the XA calls. */
#define XA_RBBASE 100
#define XA_RBROLLBACK 100
#define XA_RBCOMMFAIL 101
#define XA_RBDEADLOCK 102
#define XA_RBINTEGRITY 103
#define XA_RBOTHER 104
#define XA_RBPROTO 105
#define XA_RBTIMEOUT 106
#define XA_RBTRANSIENT 107
#define XA_RBEND 107
#define XA_NOMIGRATE 9
#define XA_HEURHAZ 8
#define XA_HEURCOM 7
#define XA_HEURRB 6
#define XA_HEURMIX 5
#define XA_RETRY 4
#define XA_RDONLY 3
#define XA_OK 0
#define XAER_ASYNC (-2)
#define XAER_RMERR (-3)
#define XAER_NOTA (-4)
#define XAER_INVAL (-5)
#define XAER_PROTO (-6)
#define XAER_RMFAIL (-7)
#define XAER_DUPID (-8)
#define XAER_OUTSIDE (-9)

#ifdef __cplusplus
}
static_assert(offsetof(XID, data) == 3 * sizeof(long), "X/Open XID header is three longs");
static_assert(sizeof(XID) == 3 * sizeof(long) + XIDDATASIZE, "X/Open XID layout");
static_assert(offsetof(xa_switch_t, flags) == RMNAMESZ, "X/Open switch layout");
#endif

#endif
