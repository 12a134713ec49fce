/*
 * names.cpp: XA code and flag names, the XID text form, the masked open string.
 */
#include "tools/xatm/names.h"

#include <cstdio>
#include <cstring>

namespace xatm {

namespace {

// One row of the lookup table that xa_code_name walks.
struct CodeName {
  int code;
  const char *name;
};

// The lookup compares whole codes, so row order does not matter. A code without a row still
// reaches the operator: xa_code_text puts its number beside "XA_?".
constexpr CodeName kCodes[] = {
    {XA_OK, "XA_OK"},
    {XA_RDONLY, "XA_RDONLY"},
    {XA_RETRY, "XA_RETRY"},
    {XA_HEURMIX, "XA_HEURMIX"},
    {XA_HEURRB, "XA_HEURRB"},
    {XA_HEURCOM, "XA_HEURCOM"},
    {XA_HEURHAZ, "XA_HEURHAZ"},
    {XA_NOMIGRATE, "XA_NOMIGRATE"},
    {XA_RBROLLBACK, "XA_RBROLLBACK"},
    {XA_RBCOMMFAIL, "XA_RBCOMMFAIL"},
    {XA_RBDEADLOCK, "XA_RBDEADLOCK"},
    {XA_RBINTEGRITY, "XA_RBINTEGRITY"},
    {XA_RBOTHER, "XA_RBOTHER"},
    {XA_RBPROTO, "XA_RBPROTO"},
    {XA_RBTIMEOUT, "XA_RBTIMEOUT"},
    {XA_RBTRANSIENT, "XA_RBTRANSIENT"},
    {XAER_ASYNC, "XAER_ASYNC"},
    {XAER_RMERR, "XAER_RMERR"},
    {XAER_NOTA, "XAER_NOTA"},
    {XAER_INVAL, "XAER_INVAL"},
    {XAER_PROTO, "XAER_PROTO"},
    {XAER_RMFAIL, "XAER_RMFAIL"},
    {XAER_DUPID, "XAER_DUPID"},
    {XAER_OUTSIDE, "XAER_OUTSIDE"},
};

// One row of the flag table: a single bit and its name.
struct FlagName {
  unsigned long bit;
  const char *name;
};

// Row order is the order of names in the printed text. TMNOFLAGS has no row because a zero bit
// could never match; xa_flags_text handles it before the loop.
constexpr FlagName kFlags[] = {
    {static_cast<unsigned long>(TMASYNC), "TMASYNC"},
    {static_cast<unsigned long>(TMONEPHASE), "TMONEPHASE"},
    {static_cast<unsigned long>(TMFAIL), "TMFAIL"},
    {static_cast<unsigned long>(TMNOWAIT), "TMNOWAIT"},
    {static_cast<unsigned long>(TMRESUME), "TMRESUME"},
    {static_cast<unsigned long>(TMSUCCESS), "TMSUCCESS"},
    {static_cast<unsigned long>(TMSUSPEND), "TMSUSPEND"},
    {static_cast<unsigned long>(TMSTARTRSCAN), "TMSTARTRSCAN"},
    {static_cast<unsigned long>(TMENDRSCAN), "TMENDRSCAN"},
    {static_cast<unsigned long>(TMMULTIPLE), "TMMULTIPLE"},
    {static_cast<unsigned long>(TMJOIN), "TMJOIN"},
    {static_cast<unsigned long>(TMMIGRATE), "TMMIGRATE"},
};

// One bound serves both parts of an XID: two clamped lengths add up to at most 128, the size of
// its data array, so loops over g + b bytes stay inside it. A negative length counts as 0.
long clamp_length(long n) {
  if (n < 0) return 0;
  return n > MAXGTRIDSIZE ? MAXGTRIDSIZE : n;
}

// -1 marks a non-hex character, so callers test the sign before they use the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes of hex text to out; false on an odd length, a non-hex digit or more
// than `limit` bytes.
bool hex_bytes(std::string_view hex, size_t limit, std::string *out) {
  // Sizes are checked before anything is appended. A bad digit found later leaves the bytes before
  // it in out, so a caller has to discard out on false.
  if (hex.size() % 2 != 0 || hex.size() / 2 > limit) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// The double quote is refused along with control and non-ASCII bytes because xid_readable puts the
// text between quotes. Zero bytes count as printable.
bool printable(const char *p, long n) {
  for (long i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c > 0x7e || c == '"') return false;
  }
  return true;
}

}  // namespace

const char *xa_code_name(int code) {
  for (const CodeName &c : kCodes)
    if (c.code == code) return c.name;
  return "XA_?";
}

std::string xa_code_text(int code) {
  return std::string(xa_code_name(code)) + " (" + std::to_string(code) + ")";
}

// Named bits are written first and cleared from rest, so what remains at the end is unknown and
// goes out as one hex number. TMSTARTRSCAN and TMENDRSCAN with an extra bit 1 give
// "TMSTARTRSCAN|TMENDRSCAN|0x1".
std::string xa_flags_text(long flags) {
  // Flags keep their 32-bit meaning whatever the width of long.
  unsigned long rest = static_cast<unsigned long>(flags) & 0xffffffffUL;
  if (rest == 0) return "TMNOFLAGS";
  std::string out;
  for (const FlagName &f : kFlags) {
    if ((rest & f.bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += f.name;
    rest &= ~f.bit;
  }
  if (rest != 0) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lx", rest);
    if (!out.empty()) out += '|';
    out += buf;
  }
  return out;
}

// Writes the form parse_xid reads back: format ID 1, gtrid bytes 61 62 and bqual byte 01 become
// "1:6162:01".
std::string xid_text(const XID &xid) {
  const long g = clamp_length(xid.gtrid_length);
  const long b = clamp_length(xid.bqual_length);
  char buf[16];
  // Cut to 32 bits, a format ID of -1 prints as ffffffff even where long is wider.
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(static_cast<uint32_t>(xid.formatID)));
  std::string out = buf;
  out += ':';
  for (long i = 0; i < g + b; ++i) {
    // The second colon goes in front of the first bqual byte. With an empty bqual the loop ends
    // before reaching that point, so the colon is added after it; parse_xid insists on two.
    if (i == g) out += ':';
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(xid.data[i]));
    out += buf;
  }
  if (b == 0) out += ':';
  return out;
}

// Takes exactly two colons and hex digits of either case. Leading zeros in the format ID are fine:
// "01:6162:" names the same XID as "1:6162:".
std::optional<XID> parse_xid(std::string_view text) {
  const size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos || text.find(':', c2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view fmt = text.substr(0, c1);
  // Eight hex digits fill 32 bits, so the accumulation below cannot overflow.
  if (fmt.empty() || fmt.size() > 8) return std::nullopt;
  uint32_t format_id = 0;
  for (char c : fmt) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    format_id = format_id * 16 + static_cast<uint32_t>(v);
  }
  std::string gtrid, bqual;
  if (!hex_bytes(text.substr(c1 + 1, c2 - c1 - 1), MAXGTRIDSIZE, &gtrid) || gtrid.empty() ||
      !hex_bytes(text.substr(c2 + 1), MAXBQUALSIZE, &bqual)) {
    return std::nullopt;
  }
  XID x;
  // Clears the data bytes behind the two parts, which would otherwise be indeterminate.
  std::memset(&x, 0, sizeof x);
  // A 32-bit format ID with its top bit set is the negative long a TM would pass.
  x.formatID = static_cast<int32_t>(format_id);
  x.gtrid_length = static_cast<long>(gtrid.size());
  x.bqual_length = static_cast<long>(bqual.size());
  std::memcpy(x.data, gtrid.data(), gtrid.size());
  std::memcpy(x.data + gtrid.size(), bqual.data(), bqual.size());
  return x;
}

std::string xid_readable(const XID &xid) {
  const long g = clamp_length(xid.gtrid_length);
  const long b = clamp_length(xid.bqual_length);
  // Both parts are tested as one run, so a single unprintable byte in either suppresses the whole
  // text.
  if (!printable(xid.data, g + b)) return "";
  return "gtrid \"" + std::string(xid.data, static_cast<size_t>(g)) + "\", bqual \"" +
         std::string(xid.data + g, static_cast<size_t>(b)) + "\"";
}

bool xid_equal(const XID &a, const XID &b) {
  // Format IDs are compared as 32 bits, so -1 and 0xffffffff match where long is wider. Equal
  // lengths put the gtrid/bqual boundary in the same place, which lets one memcmp cover both
  // parts; bytes behind them are ignored.
  if (static_cast<uint32_t>(a.formatID) != static_cast<uint32_t>(b.formatID) ||
      a.gtrid_length != b.gtrid_length || a.bqual_length != b.bqual_length) {
    return false;
  }
  const long n = clamp_length(a.gtrid_length) + clamp_length(a.bqual_length);
  return std::memcmp(a.data, b.data, static_cast<size_t>(n)) == 0;
}

// The letter has to be passed in upper case, since the lower-case form is computed from it. A flag
// with no value gives the same empty result as a missing flag.
std::string open_flag_value(std::string_view info, char letter) {
  const char lower = static_cast<char>(letter - 'A' + 'a');
  for (size_t i = 0; i + 1 < info.size(); ++i) {
    if (info[i] != '-' || (info[i + 1] != letter && info[i + 1] != lower)) continue;
    const size_t start = i + 2;
    const size_t end = info.find_first_of(" \t\n\v\f\r", start);
    return std::string(
        info.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return "";
}

// Copies the text and swaps each password for a mask of fixed width, so its length does not show
// either: "-Ux -Pabc -Ty" becomes "-Ux -P******** -Ty".
std::string mask_open_string(std::string_view info) {
  static constexpr auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::string out;
  for (size_t i = 0; i < info.size(); ++i) {
    out += info[i];
    if (info[i] != '-' || i + 1 >= info.size() || (info[i + 1] != 'P' && info[i + 1] != 'p')) {
      continue;
    }
    out += info[++i];
    size_t end = i + 1;
    while (end < info.size() && !is_space(info[end])) ++end;
    if (end > i + 1) out += "********";
    // Steps to the last character of the value; the loop's increment then lands on the whitespace
    // behind it, which is copied as usual. For an empty value i stays where it is.
    i = end - 1;
  }
  return out;
}

}  // namespace xatm
