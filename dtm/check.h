/*
 * check.h: the readiness check of a freshly connected server connection.
 *
 * Before any branch is placed on a new connection, xa__dtm_check probes the server's DTM
 * facility with a status request for a fixed probe XID and, when the answer is not the
 * expected "no such branch", diagnoses why with two small queries and logs what the
 * administrator must fix. It also learns whether the server has the transaction table and
 * records that in the LRM's options (10 and 11).
 */
#ifndef ZORXA_DTM_CHECK_H
#define ZORXA_DTM_CHECK_H

#include <cstdint>

#include "conn/connection.h"
#include "zorcli/zorcli.h"

// 0: usable; XAER_RMERR: server or user not set up for DTM; XAER_RMFAIL: the check failed.
int xa__dtm_check(XA_CONNECTION *conn);
// Sets LRM options 10 and 11 when the transaction table is missing.
void xa__systran_check(XA_CONNECTION *conn);
// Runs one single-value query; returns 1, 0, 3, 4, 6, -1, -2 or -3 (see the check's codes).
int xa__dtm_dosql(XA_CONNECTION *conn, const char *sql, const char *description, CS_INT datatype,
                  CS_INT format, CS_VOID *target, CS_INT maxlength);
// Reads the results of the command just sent into the target; 1, 0, 3, 4, 6 or -1.
int xa__dtm_1result(XA_CONNECTION *conn, CS_INT datatype, CS_INT format, CS_VOID *target,
                    CS_INT maxlength);

#endif
