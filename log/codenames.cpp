/*
 * codenames.cpp: the name tables and the texts built from them.
 *
 * NOTES
 * Texts are returned in thread_local buffers, so TM threads never see each other's text.
 * The value, XA-return and client-return texts share one buffer, as callers expect; every
 * other function has its own, so one line may combine a flags text and an XID dump.
 */
#include "log/codenames.h"

#include <cinttypes>
#include <cstdio>

#include "log/xalog.h"
#include "log/xid_bounds.h"
#include "zorcli/zorcli.h"

const XA_CODE_NAME xa_xareturn_names[] = {
    {"XA_RBROLLBACK", XA_RBROLLBACK},
    {"XA_RBCOMMFAIL", XA_RBCOMMFAIL},
    {"XA_RBDEADLOCK", XA_RBDEADLOCK},
    {"XA_RBINTEGRITY", XA_RBINTEGRITY},
    {"XA_RBOTHER", XA_RBOTHER},
    {"XA_RBPROTO", XA_RBPROTO},
    {"XA_RBTIMEOUT", XA_RBTIMEOUT},
    {"XA_RBTRANSIENT", XA_RBTRANSIENT},
    {"XA_NOMIGRATE", XA_NOMIGRATE},
    {"XA_HEURHAZ", XA_HEURHAZ},
    {"XA_HEURCOM", XA_HEURCOM},
    {"XA_HEURRB", XA_HEURRB},
    {"XA_HEURMIX", XA_HEURMIX},
    {"XA_RETRY", XA_RETRY},
    {"XA_RDONLY", XA_RDONLY},
    {"XA_OK", XA_OK},
    {"XAER_ASYNC", XAER_ASYNC},
    {"XAER_RMERR", XAER_RMERR},
    {"XAER_NOTA", XAER_NOTA},
    {"XAER_INVAL", XAER_INVAL},
    {"XAER_PROTO", XAER_PROTO},
    {"XAER_RMFAIL", XAER_RMFAIL},
    {"XAER_DUPID", XAER_DUPID},
    {"XAER_OUTSIDE", XAER_OUTSIDE},
    // Results of the connection lookup share the table: traced lookups name them too.
    {"XCRET_MATCH -- Found matching XID", 2001},
    {"XCRET_CONN -- Found unused connection", 2002},
    {"XCRET_ASSOC -- Found associated connection", 2003},
    {"XCRET_SUSPEND -- Found suspended connection", 2004},
    {"XCRET_SUSPDET -- Found suspended and detached connection", 2005},
    {"XCRET_RECOVER -- Found recovery connection", 2006},
    {"XCRET_NOCONN -- No connection found", 2101},
    {"XCRET_NOLRM -- No open resource found", 2102},
    {"XCRET_INUSE -- Branch held by another verb", 2103},
    {nullptr, 0},
};

const XA_CODE_NAME xa_csreturn_names[] = {
    {"CS_SUCCEED", CS_SUCCEED},
    {"CS_FAIL", CS_FAIL},
    {"CS_MEM_ERROR", CS_MEM_ERROR},
    {"CS_PENDING", CS_PENDING},
    {"CS_QUIET", CS_QUIET},
    {"CS_BUSY", CS_BUSY},
    {"CS_INTERRUPT", CS_INTERRUPT},
    {"CS_BLK_HAS_TEXT", CS_BLK_HAS_TEXT},
    {"CS_CONTINUE", CS_CONTINUE},
    {"CS_CANCELED", CS_CANCELED},
    {"CS_ROW_FAIL", CS_ROW_FAIL},
    {"CS_END_DATA", CS_END_DATA},
    {"CS_END_RESULTS", CS_END_RESULTS},
    {"CS_END_ITEM", CS_END_ITEM},
    {"CS_NOMSG", CS_NOMSG},
    {"CS_TIMED_OUT", CS_TIMED_OUT},
    {"CS_PASSTHRU_EOM", CS_PASSTHRU_EOM},
    {"CS_PASSTHRU_MORE", CS_PASSTHRU_MORE},
    {"CS_TRYING", CS_TRYING},
    {"CS_EBADPARAM", CS_EBADPARAM},
    {"CS_EBADLEN", CS_EBADLEN},
    {"CS_ENOCNVRT", CS_ENOCNVRT},
    {"CS_EOVERFLOW", CS_EOVERFLOW},
    {"CS_EUNDERFLOW", CS_EUNDERFLOW},
    {"CS_EPRECISION", CS_EPRECISION},
    {"CS_ESCALE", CS_ESCALE},
    {"CS_ESYNTAX", CS_ESYNTAX},
    {"CS_EFORMAT", CS_EFORMAT},
    {"CS_EDOMAIN", CS_EDOMAIN},
    {"CS_EDIVZERO", CS_EDIVZERO},
    {"CS_ERESOURC", CS_ERESOURC},
    {"CS_ENULLNOIND", CS_ENULLNOIND},
    {"CS_ETRUNCNOIND", CS_ETRUNCNOIND},
    {"CS_ENOBIND", CS_ENOBIND},
    {"CS_TRUNCATED", CS_TRUNCATED},
    {"CS_ESTYLE", CS_ESTYLE},
    {"CS_EBADXLT", CS_EBADXLT},
    {"CS_ENOXLT", CS_ENOXLT},
    {nullptr, 0},
};

// Versions 11 and 12 share their numbers; the first row wins, so the 12 rows never name one.
const XA_CODE_NAME xa_csversion_names[] = {
    {"CS_VERSION_110", CS_VERSION_110},
    {"CS_VERSION_110_NO_LRGID", CS_VERSION_110_NO_LRGID},
    {"CS_VERSION_120", CS_VERSION_120},
    {"CS_VERSION_120_NO_LRGID", CS_VERSION_120_NO_LRGID},
    {"CS_VERSION_125", CS_VERSION_125},
    {"CS_VERSION_125_NO_LRGID", CS_VERSION_125_NO_LRGID},
    {"CS_VERSION_150", CS_VERSION_150},
    {"CS_VERSION_150_NO_LRGID", CS_VERSION_150_NO_LRGID},
    {nullptr, 0},
};

// The order in which flags are printed, which is not bit order.
const XA_CODE_NAME xa_tmflag_names[] = {
    {"TMREGISTER", static_cast<int32_t>(TMREGISTER)},
    {"TMNOMIGRATE", static_cast<int32_t>(TMNOMIGRATE)},
    {"TMUSEASYNC", static_cast<int32_t>(TMUSEASYNC)},
    {"TMASYNC", static_cast<int32_t>(static_cast<uint32_t>(TMASYNC))},
    {"TMONEPHASE", static_cast<int32_t>(TMONEPHASE)},
    {"TMFAIL", static_cast<int32_t>(TMFAIL)},
    {"TMNOWAIT", static_cast<int32_t>(TMNOWAIT)},
    {"TMRESUME", static_cast<int32_t>(TMRESUME)},
    {"TMSUCCESS", static_cast<int32_t>(TMSUCCESS)},
    {"TMSUSPEND", static_cast<int32_t>(TMSUSPEND)},
    {"TMSTARTRSCAN", static_cast<int32_t>(TMSTARTRSCAN)},
    {"TMENDRSCAN", static_cast<int32_t>(TMENDRSCAN)},
    {"TMMULTIPLE", static_cast<int32_t>(TMMULTIPLE)},
    {"TMJOIN", static_cast<int32_t>(TMJOIN)},
    {"TMMIGRATE", static_cast<int32_t>(TMMIGRATE)},
    {nullptr, 0},
};

namespace {

// Room for the longest name (56 characters) in brackets, with margin.
constexpr size_t kNameText = 80;
// Shared by the value, XA-return and client-return texts.
thread_local char t_result_text[128];
thread_local char t_xareturn_name[kNameText];
thread_local char t_csreturn_name[kNameText];
// Every flag name with its separator: well under 200 characters.
thread_local char t_tmflags[256];
// Three numbers and two hex lines of at most 143 characters each.
thread_local char t_xid_dump[512];

}  // namespace

const char *xacmn_code_name(const XA_CODE_NAME *table, int32_t code) {
  if (table == nullptr) return "Unknown";
  for (const XA_CODE_NAME *row = table; row->name != nullptr; ++row)
    if (row->code == code) return row->name;
  return "Unknown";
}

const char *xacmn_xareturn_name(int32_t code) {
  snprintf(t_xareturn_name, sizeof t_xareturn_name, "[%s]",
           xacmn_code_name(xa_xareturn_names, code));
  return t_xareturn_name;
}

const char *xacmn_csreturn_name(int32_t status) {
  snprintf(t_csreturn_name, sizeof t_csreturn_name, "[%s]",
           xacmn_code_name(xa_csreturn_names, status));
  return t_csreturn_name;
}

extern "C" const char *xacmn_log_xareturn(int code) {
  snprintf(t_result_text, sizeof t_result_text, " retstat: %d (%s)", code,
           xacmn_xareturn_name(code));
  return t_result_text;
}

const char *xacmn_log_csreturn(int32_t status) {
  snprintf(t_result_text, sizeof t_result_text, "return, retstat: %d (%s)", status,
           xacmn_csreturn_name(status));
  return t_result_text;
}

const char *xacmn_csversion_name(int32_t version) {
  return xacmn_code_name(xa_csversion_names, version);
}

const char *xacmn_log_tmflags(long flags) {
  const uint32_t word = static_cast<uint32_t>(flags);
  char *p = t_tmflags;
  char *const end = t_tmflags + sizeof t_tmflags;
  p += snprintf(p, static_cast<size_t>(end - p), "[");
  bool first = true;
  for (const XA_CODE_NAME *row = xa_tmflag_names; row->name != nullptr; ++row) {
    if ((word & static_cast<uint32_t>(row->code)) == 0) continue;
    p += snprintf(p, static_cast<size_t>(end - p), "%s%s", first ? "" : "|", row->name);
    first = false;
  }
  snprintf(p, static_cast<size_t>(end - p), "]");
  return t_tmflags;
}

const char *xacmn_log_value(uintptr_t value) {
  if (value == 0) {
    snprintf(t_result_text, sizeof t_result_text, "value: <nil>");
  } else {
    snprintf(t_result_text, sizeof t_result_text, "value: %" PRIxPTR " ", value);
  }
  return t_result_text;
}

extern "C" const char *xacmn_log_dump_xid(const XID *xid) {
  if (xid == nullptr) {
    snprintf(t_xid_dump, sizeof t_xid_dump, "\t<nil>\n");
    return t_xid_dump;
  }
  const auto *data = reinterpret_cast<const unsigned char *>(xid->data);
  char gtrid[144];
  char bqual[144];
  xalog_hex(gtrid, data, xid_gtrid_length(*xid));
  xalog_hex(bqual, data + xid_bqual_offset(*xid), xid_bqual_length(*xid));
  // The numbers are printed as the TM passed them, so a bad length shows in the log.
  snprintf(t_xid_dump, sizeof t_xid_dump, "\t%d.%ld.%ld\n\t%s\n\t%s\n",
           static_cast<int32_t>(xid->formatID), xid->gtrid_length, xid->bqual_length, gtrid, bqual);
  return t_xid_dump;
}
