/*
 * fetch.cpp: reading the small results of the DTM protocol.
 *
 * NOTES
 * The DTM layer reads results of a handful of rows. xa__conn_fetch_data binds arrays of the
 * rows the caller expects, so one ct_fetch brings them all, and pays one more fetch to learn
 * whether the server sent more than that. Those results are read on every request, so their
 * arrays come from the record's own room while they fit (see fetch.h); the leftover check
 * uses a record of its own, so the first one's arrays stay untouched.
 */
#include "conn/fetch.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kFetchData = "xa__conn_fetch_data";
constexpr const char *kFreeResults = "xa__conn_free_results";
constexpr const char *kFetch1c1r = "xa__conn_fetch_1c1r";

// n zeroed elements: the record's array when n fits it, else from the heap (null when that
// fails).
template <typename T>
T *take_array(T *room, size_t n) {
  if (n <= static_cast<size_t>(XA_RESULTS_ROOM_COLS)) {
    std::memset(room, 0, n * sizeof(T));
    return room;
  }
  return static_cast<T *>(calloc(n, sizeof(T)));
}

// count zeroed elements of size bytes each: from the record's room while it lasts, else from
// the heap (null when that fails).
void *take_bytes(XA_RESULTS_ROOM *room, size_t count, size_t size) {
  constexpr size_t kAlign = 16;  // as the heap aligns, whatever the column's type
  const size_t start = (room->bytes_used + kAlign - 1) & ~(kAlign - 1);
  if (start <= sizeof room->bytes && count <= (sizeof room->bytes - start) / size) {
    room->bytes_used = start + count * size;
    std::memset(room->bytes + start, 0, count * size);
    return room->bytes + start;
  }
  return calloc(count, size);
}

// Gives back what take_array or take_bytes handed out.
void give_back(const XA_RESULTS_ROOM &room, void *p) {
  const void *begin = &room;
  const void *end = &room + 1;
  const bool in_room =
      std::less_equal<const void *>()(begin, p) && std::less<const void *>()(p, end);
  if (!in_room) free(p);
}

CS_RETCODE fetch_data_traced(CS_COMMAND *cmd, XA_RESULTS *r) {
  r->datafmt = nullptr;
  r->data = nullptr;
  r->datalen = nullptr;
  r->indicator = nullptr;
  r->room.bytes_used = 0;
  const CS_INT rows = r->rows_wanted < 1 ? 1 : r->rows_wanted;

  CS_RETCODE rc = ct_res_info(cmd, CS_NUMDATA, &r->numcols, CS_UNUSED, nullptr);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kFetchData, "fetch_data: res_info failed");
    return rc;
  }
  if (r->numcols < 1) {
    XALOG(XALOG_ERROR, kFetchData, "fetch_data: no cols!");
    return CS_FAIL;
  }
  const size_t ncols = static_cast<size_t>(r->numcols);
  r->datafmt = take_array(r->room.datafmt, ncols);
  if (r->datafmt == nullptr) return CS_MEM_ERROR;
  r->data = take_array(r->room.data, ncols);
  if (r->data == nullptr) return CS_MEM_ERROR;
  r->datalen = take_array(r->room.datalen, ncols);
  if (r->datalen == nullptr) return CS_MEM_ERROR;
  r->indicator = take_array(r->room.indicator, ncols);
  if (r->indicator == nullptr) return CS_MEM_ERROR;

  rc = CS_SUCCEED;
  for (CS_INT i = 0; i < r->numcols && rc == CS_SUCCEED; ++i) {
    CS_DATAFMT *fmt = &r->datafmt[i];
    rc = ct__describe(cmd, i + 1, fmt);
    if (rc != CS_SUCCEED) break;
    fmt->count = rows;
    // Zeroed buffers: a column the server sent no row for reads as zero, never as garbage.
    const size_t width = fmt->maxlength > 0 ? static_cast<size_t>(fmt->maxlength) : 1;
    const auto n = static_cast<size_t>(rows);
    r->data[i] = take_bytes(&r->room, n, width);
    r->datalen[i] = static_cast<CS_INT *>(take_bytes(&r->room, n, sizeof(CS_INT)));
    r->indicator[i] = static_cast<CS_INT *>(take_bytes(&r->room, n, sizeof(CS_INT)));
    if (r->data[i] == nullptr || r->datalen[i] == nullptr || r->indicator[i] == nullptr) {
      rc = CS_MEM_ERROR;
      break;
    }
    rc = ct__bind(cmd, i + 1, fmt, r->data[i], r->datalen[i], r->indicator[i]);
  }
  if (rc != CS_SUCCEED) {
    const int32_t numcols = r->numcols;
    const int32_t rows_read = r->rows_read;
    xa__conn_free_results(r);
    r->numcols = numcols;
    r->rows_read = rows_read;
    return rc;
  }

  rc = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &r->rows_read);
  if (rc == CS_SUCCEED && r->rows_wanted > 0) {
    // One more single-row fetch tells whether the array held every row.
    XA_RESULTS extra;  // not r: its arrays hold the rows just read
    extra.rows_wanted = 0;
    rc = xa__conn_fetch_data(cmd, &extra);
    if (rc != CS_END_DATA) ct_cancel(nullptr, cmd, CS_CANCEL_ALL);
    xa__conn_free_results(&extra);
  }
  return rc;
}

}  // namespace

CS_RETCODE xa__conn_fetch_data(CS_COMMAND *cmd, XA_RESULTS *results) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kFetchData, "Enter");
  const CS_RETCODE rc = fetch_data_traced(cmd, results);
  if (traced) XALOG(XALOG_CONN, kFetchData, "%s", xacmn_log_csreturn(rc));
  return rc;
}

CS_RETCODE xa__conn_free_results(XA_RESULTS *results) {
  const bool traced = xalog_on(XAT_XC);
  if (traced) XALOG(XALOG_CONN, kFreeResults, "Enter");
  XA_RESULTS_ROOM &room = results->room;
  for (int32_t i = 0; i < results->numcols; ++i) {
    if (results->data != nullptr) give_back(room, results->data[i]);
    if (results->datalen != nullptr) give_back(room, results->datalen[i]);
    if (results->indicator != nullptr) give_back(room, results->indicator[i]);
  }
  results->numcols = 0;
  results->rows_read = 0;
  give_back(room, results->data);
  results->data = nullptr;
  give_back(room, results->datafmt);
  results->datafmt = nullptr;
  give_back(room, results->datalen);
  results->datalen = nullptr;
  give_back(room, results->indicator);
  results->indicator = nullptr;
  if (traced) XALOG(XALOG_CONN, kFreeResults, "%s", xacmn_log_csreturn(CS_SUCCEED));
  return CS_SUCCEED;
}

namespace {

CS_RETCODE fetch_1c1r(CS_COMMAND *cmd, CS_INT datatype, CS_INT format, CS_VOID *buffer,
                      CS_INT maxlength) {
  CS_INT numcols = 0;
  CS_RETCODE rc = ct_res_info(cmd, CS_NUMDATA, &numcols, CS_UNUSED, nullptr);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kFetch1c1r, "xa__conn_fetch_1c1r: unable to obtain result information (%s)",
          xacmn_csreturn_name(rc));
    return rc;
  }
  if (numcols != 1) {
    XALOG(XALOG_ERROR, kFetch1c1r, "xa__conn_fetch_1c1r: not one column (%d)", numcols);
    return CS_FAIL;
  }
  CS_DATAFMT fmt = {};
  rc = ct__describe(cmd, 1, &fmt);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kFetch1c1r, "xa__conn_fetch_1c1r: unable to obtain data format (%s)",
          xacmn_csreturn_name(rc));
    return rc;
  }
  fmt.datatype = datatype;
  fmt.format = format;
  fmt.maxlength = maxlength;
  fmt.count = 1;
  rc = ct__bind(cmd, 1, &fmt, buffer, nullptr, nullptr);
  if (rc != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kFetch1c1r, "xa__conn_fetch_1c1r: unable to bind to get row (%s)",
          xacmn_csreturn_name(rc));
    return rc;
  }
  CS_INT rows = 0;
  do {
    rc = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows);
  } while (rc == CS_ROW_FAIL || rc == CS_PENDING || rc == CS_BUSY);
  if (rc == CS_SUCCEED && rows != 1) {
    XALOG(XALOG_ERROR, kFetch1c1r, "xa__conn_fetch_1c1r: imp[roper number of rows %d", rows);
    return CS_FAIL;
  }
  return rc;
}

}  // namespace

CS_RETCODE xa__conn_fetch_1c1r(CS_COMMAND *cmd, CS_INT datatype, CS_INT format, CS_VOID *buffer,
                               CS_INT maxlength) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kFetch1c1r, "Enter");
  const CS_RETCODE rc = fetch_1c1r(cmd, datatype, format, buffer, maxlength);
  if (traced) XALOG(XALOG_MISC, kFetch1c1r, "%s", xacmn_log_csreturn(rc));
  return rc;
}

CS_RETCODE xa__conn_drain_results(CS_COMMAND *cmd) {
  xa_serial_release();
  CS_INT type = 0;
  CS_RETCODE rc;
  while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    switch (type) {
      case CS_ROW_RESULT:
      case CS_CURSOR_RESULT:
      case CS_PARAM_RESULT:
      case CS_STATUS_RESULT:
      case CS_COMPUTE_RESULT:
        ct_cancel(nullptr, cmd, CS_CANCEL_CURRENT);
        break;
      default:
        break;
    }
  }
  xa_serial_take();
  return rc;
}
