/*
 * open.h: the adapter opens, the open slots of the switch tables.
 *
 * The first open through an adapter family (MTS; TXS with TXS2; Tuxedo) initialises it once
 * per process: it gets the client context (xal_cs_ctxinit), reads the client library's
 * thread primitives into the family's record, creates the family's initialization mutex
 * and, unless one exists already, the process's serialization mutex. Every open then runs
 * xa_open under the serialization mutex with the family's adapter table.
 *
 * Family state: -1 not initialised (at load) -> 0 an open is initialising -> 1 when that
 * open's xa_open returned XA_OK, or back to -1 so that the next open initialises again.
 * The global mutex guards the states and is never held while xa_open runs; the initialising
 * thread holds its family's initialization mutex for its whole open, so a second thread of
 * the same family waits for it and then sees the outcome.
 *
 * The serialization mutex made by the first family to initialise stays the process's one:
 * a later family's initialisation keeps it, since verbs of the first family may hold it.
 * The initialization mutex made by a failed initialisation is kept and used by the next
 * one, never deleted: a waiting thread may still be about to take it.
 *
 * Results: the XA code of xa_open, or XAER_RMFAIL when the initialisation fails.
 */
#ifndef ZORXA_TM_OPEN_H
#define ZORXA_TM_OPEN_H

#include <cstdint>

#include "tm/adapter.h"

int zor_mts_xa_open(char *info, int rmid, long flags);
int zor_tux_xa_open(char *info, int rmid, long flags);
// adapter: &xa_txs_adapter or &xa_txs2_adapter.
int zor_txs_xa_open(char *info, int rmid, long flags, XA_TM_ADAPTER *adapter);

// Test support: the initialisation state of the family an adapter belongs to.
int32_t xa_tm_family_state(const XA_TM_ADAPTER *adapter);
// Test support: every family back to not initialised, as at load, so that the next open
// through any switch initialises again (creating the serialization mutex when there is
// none). A test that starts a process afresh within one test program calls it.
void xa_tm_test_reset();

#endif
