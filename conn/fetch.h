/*
 * fetch.h: reading the small results of the DTM protocol.
 *
 * The helpers work on a command that already has a current result set. XA_RESULTS belongs
 * to the caller (usually on its stack); xa__conn_fetch_data allocates its arrays and
 * xa__conn_free_results releases them, after which the record can be reused.
 */
#ifndef ZORXA_CONN_FETCH_H
#define ZORXA_CONN_FETCH_H

#include <cstdint>

#include "zorcli/zorcli.h"

struct XA_RESULTS {
  int32_t rows_wanted;  // rows per fetch (below 1: 1); above 0 also asks for the leftover check
  int32_t rows_read;    // rows delivered by the last fetch
  int32_t numcols;
  CS_DATAFMT *datafmt;  // numcols formats
  CS_VOID **data;       // per column: maxlength x rows bytes
  CS_INT **datalen;     // per column: rows lengths
  CS_INT **indicator;   // per column: rows indicators
};

CS_RETCODE xa__conn_fetch_data(CS_COMMAND *cmd, XA_RESULTS *results);
CS_RETCODE xa__conn_free_results(XA_RESULTS *results);
CS_RETCODE xa__conn_fetch_1c1r(CS_COMMAND *cmd, CS_INT datatype, CS_INT format, CS_VOID *buffer,
                               CS_INT maxlength);
// Consumes every remaining result with the serialization mutex given up.
CS_RETCODE xa__conn_drain_results(CS_COMMAND *cmd);

#endif
