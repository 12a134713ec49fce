/*
 * recover.h: the recovery scan, the in-doubt branches of an LRM handed out in batches.
 *
 * A scan runs "sp_transactions" (query type "xa_recover") on a recovery command of its own
 * (XA_CONNECTION::xc_reccmd, set only while a scan is open), reads one xactname per row,
 * keeps the names of the connection's LRM, decodes them into XIDs and stores at most the
 * requested count per call. It stays open between calls while the last batch was full and
 * TMENDRSCAN was not given. When it ends, the procedure's return status tells whether the
 * list was complete: anything but status 0 makes the call that ends it fail with XAER_RMERR
 * ("scan termination failed (%s)"), after the earlier batches were handed out. So do an RPC
 * error and a failed command wherever they appear: a TM told "nothing in doubt" forgets its
 * in-doubt records. A scan whose connection was lost fails with XAER_RMFAIL instead.
 *
 * Rows that do not have the xactname form, or whose parts do not decode into an XID, are
 * skipped like rows of another LRM: such a name cannot be a branch this library made.
 *
 * Threads: the calling TM thread holds the serialization mutex; it is given up only while
 * ct_results waits for the server.
 */
#ifndef ZORXA_DTM_RECOVER_H
#define ZORXA_DTM_RECOVER_H

#include "conn/connection.h"
#include "zorcli/zorcli.h"

// The number of XIDs stored in xids (0 .. count), or XAER_RMERR, XAER_RMFAIL, XAER_PROTO.
// TMSTARTRSCAN ends an open scan and starts a new one; without it a scan must be open.
// count must be at least 1 and xids must hold count entries (the verb checks both).
int xa__dtm_recover(XA_CONNECTION *conn, XID *xids, long count, long flags);

// Allocates the recovery command and sends the procedure; the client library's code. The
// command stays allocated after a failure: terminating the scan frees it.
CS_RETCODE xa_dtm_start_scan(XA_CONNECTION *conn);
// Advances to the row result: CS_SUCCEED when rows are ready, CS_END_RESULTS when the
// procedure returned none and status 0, another code on failure. *refused: the procedure
// itself said the list is not to be trusted (a status other than 0 or none at all, an RPC
// error, a failed command), as opposed to results that could not be read.
CS_RETCODE xa_dtm_recov_scan(XA_CONNECTION *conn, bool *refused);
// Discards the rest of the results keeping the return status, then cancels and frees the
// recovery command: CS_END_RESULTS for a complete list, 1 when some XIDs could not be
// returned (status > 0), 0 when completeness cannot be confirmed (a status below 0, none,
// a failed command or an RPC error), CS_CANCELED when the results broke off without a
// status. Without a recovery command: CS_END_RESULTS.
CS_RETCODE xa_dtm_terminate_scan(XA_CONNECTION *conn);

#endif
