/*
 * names.h: the texts xatm prints for XA return codes, flags and XIDs, and the XID text form
 * that operators give back to `xatm recover`.
 */
#ifndef ZORXA_TOOLS_XATM_NAMES_H
#define ZORXA_TOOLS_XATM_NAMES_H

#include <optional>
#include <string>
#include <string_view>

#include "zorxa/xa.h"

namespace xatm {

// "XA_OK", "XAER_RMFAIL", ...; "XA_?" for a code no table knows.
const char *xa_code_name(int code);
// "XA_OK (0)", "XAER_NOTA (-4)": the form every printed result takes.
std::string xa_code_text(int code);
// "TMNOFLAGS", "TMSTARTRSCAN|TMENDRSCAN", and unknown bits as hex.
std::string xa_flags_text(long flags);

// FORMATID:GTRID:BQUAL, the format ID as unsigned 32-bit hex and the two parts as hex bytes
// (the bqual part may be empty). Lengths outside 0..64 are clamped, so the text never reads
// past the data of the XID.
std::string xid_text(const XID &xid);
// The XID of a text of that form; nothing when it is malformed, when a part is longer than
// 64 bytes or the gtrid is empty.
std::optional<XID> parse_xid(std::string_view text);
// The gtrid and bqual as quoted texts when they are printable, else empty.
std::string xid_readable(const XID &xid);
bool xid_equal(const XID &a, const XID &b);

// The open string as it may be shown: every -P value replaced by a mask, wherever it stands.
std::string mask_open_string(std::string_view info);

// The value of the first -<letter> flag of an open string (either letter case), or empty.
std::string open_flag_value(std::string_view info, char letter);

}  // namespace xatm

#endif
