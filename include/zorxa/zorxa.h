/*
 * zorxa.h: the public interface of libzorxa.so, the XA interface library for QVS servers.
 *
 * A transaction manager loads the library and reaches it only through one of the four
 * switch tables. The functions below are for companion code that runs in the same process:
 * writing into the library's log, naming XA return codes, dumping XIDs, sharing the client
 * context, naming a branch the way the server knows it, and, for applications under MTS,
 * drawing statement numbers from the connection of their branch.
 */
#ifndef ZORXA_ZORXA_H
#define ZORXA_ZORXA_H

#include "zorxa/export.h"
#include "zorxa/xa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The switch tables, one per kind of transaction manager. */
ZORXA_EXPORT extern struct xa_switch_t zorlex_MTS_xa_switch;
ZORXA_EXPORT extern struct xa_switch_t zorlex_TXS_xa_switch;
ZORXA_EXPORT extern struct xa_switch_t zorlex_TXS2_xa_switch;
ZORXA_EXPORT extern struct xa_switch_t zorlex_TUX_xa_switch;

/* Log categories accepted by xalog_msg. */
#define XALOG_FATAL (-2)
#define XALOG_ERROR (-1)
#define XALOG_XA 0
#define XALOG_RM 1
#define XALOG_CONN 2
#define XALOG_QVS 3
#define XALOG_MISC 4
#define XALOG_EVENT 5
#define XALOG_VERBOSE 6
#define XALOG_FUNCTION 10
#define XALOG_CLIENT 11
#define XALOG_MESSAGE 100
#define XALOG_WARNING 101
#define XALOG_NOTE 102

/* Writes one line to the library's log (or shows an error while no log is open). */
ZORXA_EXPORT int xalog_msg(const char *function, const char *text, int line, int category);
/* Opens the log: a file opened for appending, or "stderr". 1 when a log is open afterwards. */
ZORXA_EXPORT int xalog_open_file(const char *path);

/* " retstat: %d ([NAME])" for an XA return code; thread-private storage. */
ZORXA_EXPORT const char *xacmn_log_xareturn(int code);
/* A four-line dump of an XID for log lines; thread-private storage. */
ZORXA_EXPORT const char *xacmn_log_dump_xid(const XID *xid);

/* The client context of the client version in use; 1 (CS_SUCCEED) with *ctx set on success. */
struct cs_context;
ZORXA_EXPORT int xal_cs_ctxinit(const char *open_info, struct cs_context **ctx);

/* Writes the server's name of the branch xid for the LRM into out (256 characters). */
ZORXA_EXPORT char *xa__dtm_encode_xid(const XID *xid, const char *lrm_name, char *out);

/* The next statement number of the connection associated with rmid (MTS only). */
ZORXA_EXPORT int ZorXA_GetStatementNr(int rmid);

#ifdef __cplusplus
}
#endif

#endif
