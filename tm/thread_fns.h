/*
 * thread_fns.h: the client library's thread primitives, one record per adapter family.
 *
 * The MTS family, the TXSeries family (TXS and TXS2 together) and the Tuxedo family each
 * keep their own CS_THREAD record. Every record is empty at load; the family's first open
 * fills it from the client context and it is not changed afterwards. A client library
 * without thread support leaves slots empty; an operation whose primitive is missing fails
 * with CS_FAIL instead of calling through it.
 */
#ifndef ZORXA_TM_THREAD_FNS_H
#define ZORXA_TM_THREAD_FNS_H

#include "zorcli/zorcli.h"

extern CS_THREAD xa_mts_thread_fns;
extern CS_THREAD xa_txs_thread_fns;
extern CS_THREAD xa_tux_thread_fns;

// Reads the context's thread primitives into record (every slot is overwritten). Returns
// the status of cs_config; on failure the record's content is the client library's choice.
CS_RETCODE xa_tm_get_thread_fns(CS_CONTEXT *ctx, CS_THREAD *record);

#endif
