/*
 * fetch.h: reading the small results of the DTM protocol.
 *
 * The helpers work on a command that already has a current result set. XA_RESULTS belongs
 * to the caller (usually on its stack); xa__conn_fetch_data fills its arrays and
 * xa__conn_free_results releases them, after which the record can be reused.
 *
 * The arrays of a small result (XA_RESULTS_ROOM_COLS columns whose buffers fit
 * XA_RESULTS_ROOM_BYTES) are carved from room inside the record itself, so the parameters,
 * status values and rows that the DTM protocol reads on every request touch no heap; what
 * does not fit comes from the heap. The arrays point into the record: it cannot be copied.
 */
#ifndef ZORXA_CONN_FETCH_H
#define ZORXA_CONN_FETCH_H

#include <cstddef>
#include <cstdint>

#include "zorcli/zorcli.h"

inline constexpr int XA_RESULTS_ROOM_COLS = 4;
inline constexpr size_t XA_RESULTS_ROOM_BYTES = 1024;

// The record's own room for the arrays. Left uninitialised on purpose: fetch_data clears
// what it hands out, and a record is made for every result read.
struct XA_RESULTS_ROOM {
  XA_RESULTS_ROOM() {}  // not "= default": a value-initialised record would then zero all of it
  XA_RESULTS_ROOM(const XA_RESULTS_ROOM &) = delete;
  XA_RESULTS_ROOM &operator=(const XA_RESULTS_ROOM &) = delete;

  CS_DATAFMT datafmt[XA_RESULTS_ROOM_COLS];
  CS_VOID *data[XA_RESULTS_ROOM_COLS];
  CS_INT *datalen[XA_RESULTS_ROOM_COLS];
  CS_INT *indicator[XA_RESULTS_ROOM_COLS];
  alignas(16) unsigned char bytes[XA_RESULTS_ROOM_BYTES];  // column buffers, lengths, indicators
  size_t bytes_used;
};

// Declared as `XA_RESULTS r;`: its fields start empty and the room stays as it is, where
// `= {}` would have the compiler clear the whole record, room included, on every result.
struct XA_RESULTS {
  int32_t rows_wanted = 0;  // rows per fetch (below 1: 1); above 0 also asks for the leftover check
  int32_t rows_read = 0;    // rows delivered by the last fetch
  int32_t numcols = 0;
  CS_DATAFMT *datafmt = nullptr;  // numcols formats
  CS_VOID **data = nullptr;       // per column: maxlength x rows bytes
  CS_INT **datalen = nullptr;     // per column: rows lengths
  CS_INT **indicator = nullptr;   // per column: rows indicators
  XA_RESULTS_ROOM room;           // where the arrays above live when they fit
};

CS_RETCODE xa__conn_fetch_data(CS_COMMAND *cmd, XA_RESULTS *results);
CS_RETCODE xa__conn_free_results(XA_RESULTS *results);
CS_RETCODE xa__conn_fetch_1c1r(CS_COMMAND *cmd, CS_INT datatype, CS_INT format, CS_VOID *buffer,
                               CS_INT maxlength);
// Consumes every remaining result with the serialization mutex given up.
CS_RETCODE xa__conn_drain_results(CS_COMMAND *cmd);

#endif
