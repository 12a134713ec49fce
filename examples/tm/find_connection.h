/*
 * find_connection.h: how an application running under a transaction manager finds the
 * connection that the XA library opened for its branch.
 *
 * Between xa_start and xa_end the library publishes the branch's connection in the client
 * library's object store: object type CS_CONNECTNAME, the last name the LRM name of the open
 * string (-N), no scope. What else keys the entry depends on the switch the TM loaded:
 *
 *   switch                  first name              thread
 *   zorlex_TXS_xa_switch    none (CS_UNUSED)        the starting thread's identifier, as the
 *   zorlex_TXS2_xa_switch                           context's CS_THREAD_RESOURCE thread_id
 *                                                   delivers it
 *   zorlex_TUX_xa_switch    none (CS_UNUSED)        none (CS_UNUSED): one per process
 *   zorlex_MTS_xa_switch    the lookup key (-K)     none (CS_UNUSED); nothing is published
 *                                                   when the key is empty or "MSDTC"
 *
 * A CS_WILDCARD thread would match any thread's entry: in a threaded TXS process it hands a
 * thread the connection of another thread's branch, and its work lands in that branch.
 *
 * Each function returns the connection, or NULL when none is published for the caller
 * (no branch associated, or a lookup that the store refused). ctx is a client context of the
 * process: the library's own (xal_cs_ctxinit) or the application's.
 */
#ifndef ZORXA_EXAMPLES_FIND_CONNECTION_H
#define ZORXA_EXAMPLES_FIND_CONNECTION_H

#include "zorcli/zorcli.h"

CS_CONNECTION *find_txs_connection(CS_CONTEXT *ctx, const char *lrm);
CS_CONNECTION *find_tux_connection(CS_CONTEXT *ctx, const char *lrm);
CS_CONNECTION *find_mts_connection(CS_CONTEXT *ctx, const char *lrm, const char *lookup_key);

#endif
