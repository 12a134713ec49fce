/*
 * xid.cpp: encoding XIDs into xactnames and decoding them again.
 */
#include "dtm/xid.h"

#include <cctype>
#include <cstring>

#include "log/xalog.h"
#include "log/xid_bounds.h"

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ@#";
static_assert(sizeof kAlphabet == 65);
constexpr char kHexDigits[] = "0123456789abcdef";
// The longest name before the LRM name: eight hex digits, two parts of 86 characters and
// the three separators; the LRM name is then cut to what is left of the buffer.
static_assert(8 + 1 + (XA_XID_PART_TEXT - 1) + 1 + (XA_XID_PART_TEXT - 1) + 2 < XA_XACTNAME_SIZE);

struct ReverseAlphabet {
  int8_t value[256];
};

constexpr ReverseAlphabet make_reverse() {
  ReverseAlphabet r{};
  for (int c = 0; c < 256; ++c) r.value[c] = -1;
  for (int v = 0; v < 64; ++v)
    r.value[static_cast<unsigned char>(kAlphabet[v])] = static_cast<int8_t>(v);
  return r;
}
constexpr ReverseAlphabet kReverse = make_reverse();
static_assert(kReverse.value['_'] == -1, "the separator must stay outside the alphabet");

constexpr int decoded_size(size_t chars) {
  int n = static_cast<int>(chars / 4) * 3;
  switch (chars % 4) {
    case 2:
      return n + 1;
    case 3:
      return n + 2;
    default:
      return n;  // a lone character holds too few bits for a byte
  }
}

// Copies up to the next stop character; false when the field is longer than max.
bool take_field(const char *&p, char stop, char *out, int max) {
  int n = 0;
  while (*p != '\0' && *p != stop) {
    if (n == max) return false;
    out[n++] = *p++;
  }
  out[n] = '\0';
  return true;
}

bool split(const char *name, XA_XACTNAME_PARTS *parts) {
  const char *p = name;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  uint32_t id = 0;
  int digits = 0;
  for (; isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
    if (digits == 8) return false;
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    id = id << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (digits == 0 || *p++ != '_') return false;
  parts->format_id = id;
  if (!take_field(p, '_', parts->gtrid, XA_XACTNAME_PART_MAX) || *p++ != '_') return false;
  if (!take_field(p, '_', parts->bqual, XA_XACTNAME_PART_MAX) || *p++ != '_') return false;
  if (*p++ != ':') return false;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  int n = 0;
  while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
    if (n == XA_XACTNAME_LRM_MAX) return false;
    parts->lrm_name[n++] = *p++;
  }
  parts->lrm_name[n] = '\0';
  return true;
}

// The hexadecimal digits of value, lower case without leading zeros (0 gives "0"); returns
// the end of the digits. Never more than eight.
char *write_hex(uint32_t value, char *out) {
  int digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  for (int i = 0; i < digits; ++i) out[i] = kHexDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
  return out + digits;
}

}  // namespace

int xa__dtm_encode_part(const unsigned char *bytes, int count, char *out) {
  if (out == nullptr) return 0;
  if (bytes == nullptr || count < 0) count = 0;
  if (count > MAXGTRIDSIZE) count = MAXGTRIDSIZE;
  char *p = out;
  int i = 0;
  for (; count - i >= 3; i += 3) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[(b0 & 0x03) << 4 | b1 >> 4];
    *p++ = kAlphabet[(b1 & 0x0F) << 2 | b2 >> 6];
    *p++ = kAlphabet[b2 & 0x3F];
  }
  if (count - i == 2) {
    const unsigned b0 = bytes[i], b1 = bytes[i + 1];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[(b0 & 0x03) << 4 | b1 >> 4];
    *p++ = kAlphabet[(b1 & 0x0F) << 2];
  } else if (count - i == 1) {
    const unsigned b0 = bytes[i];
    *p++ = kAlphabet[b0 >> 2];
    *p++ = kAlphabet[(b0 & 0x03) << 4];
  }
  *p = '\0';
  return static_cast<int>(p - out);
}

int xa__dtm_decode(const char *text, unsigned char *out, int capacity) {
  if (text == nullptr) return 0;
  if (out == nullptr || capacity < 0) return -1;
  const size_t chars = strlen(text);
  // Refused before anything is written: a part that long is not one of ours and would not
  // fit where the caller wants it.
  if (chars > static_cast<size_t>(capacity) * 2 || decoded_size(chars) > capacity) {
    XALOG(XALOG_WARNING, "xa__dtm_decode", "XID part of %zu characters is too long", chars);
    return -1;
  }
  int n = 0;
  unsigned v[4];
  int have = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    const int value = kReverse.value[static_cast<unsigned char>(*p)];
    if (value < 0) {
      XALOG(XALOG_WARNING, "xa__dtm_decode", "Bad character in XID %c", *p);
      return -1;
    }
    v[have++] = static_cast<unsigned>(value);
    if (have == 4) {
      out[n++] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
      out[n++] = static_cast<unsigned char>((v[1] & 0x0F) << 4 | v[2] >> 2);
      out[n++] = static_cast<unsigned char>((v[2] & 0x03) << 6 | v[3]);
      have = 0;
    }
  }
  if (have >= 2) out[n++] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
  if (have == 3) out[n++] = static_cast<unsigned char>((v[1] & 0x0F) << 4 | v[2] >> 2);
  return n;
}

extern "C" char *xa__dtm_encode_xid(const XID *xid, const char *lrm_name, char *out) {
  if (out == nullptr) return nullptr;
  if (xid == nullptr) {
    out[0] = '\0';
    return out;
  }
  // Written in place rather than formatted: every request names its branch, and the name is
  // the "%x_%s_%s_:%s" text of formatID, both parts and the LRM name, cut at the buffer.
  const auto *data = reinterpret_cast<const unsigned char *>(xid->data);
  char *p = write_hex(static_cast<uint32_t>(xid->formatID), out);
  *p++ = '_';
  p += xa__dtm_encode_part(data, xid_gtrid_length(*xid), p);
  *p++ = '_';
  p += xa__dtm_encode_part(data + xid_bqual_offset(*xid), xid_bqual_length(*xid), p);
  *p++ = '_';
  *p++ = ':';
  const char *const last = out + XA_XACTNAME_SIZE - 1;
  for (const char *l = lrm_name != nullptr ? lrm_name : ""; *l != '\0' && p != last; ++l) {
    *p++ = *l;
  }
  *p = '\0';
  return out;
}

namespace {

// The bytes that make up xid's name: formatID, both lengths as passed, and the data of both
// parts as clamped (nothing else of the data is read).
bool same_branch(const XID &a, const XID &b) {
  if (a.formatID != b.formatID || a.gtrid_length != b.gtrid_length ||
      a.bqual_length != b.bqual_length) {
    return false;
  }
  const auto used = static_cast<size_t>(xid_gtrid_length(a) + xid_bqual_length(a));
  return std::memcmp(a.data, b.data, used) == 0;
}

}  // namespace

const char *xa__dtm_cached_xactname(XA_XACTNAME_CACHE *cache, const XID *xid,
                                    const char *lrm_name) {
  const char *lrm = lrm_name != nullptr ? lrm_name : "";
  if (cache->set && xid != nullptr && same_branch(cache->xid, *xid) &&
      std::strcmp(cache->name + cache->lrm_at, lrm) == 0) {
    return cache->name;
  }
  xa__dtm_encode_xid(xid, lrm, cache->name);
  // Kept only when the name ends with the whole LRM name (it always does unless the buffer
  // cut it), so that a later match on the LRM name is a match on the whole name.
  const size_t n = std::strlen(cache->name);
  const size_t l = std::strlen(lrm);
  cache->set = xid != nullptr && n >= l && std::strcmp(cache->name + (n - l), lrm) == 0;
  if (cache->set) {
    cache->xid = *xid;
    cache->lrm_at = static_cast<int>(n - l);
  }
  return cache->name;
}

bool xa__dtm_split_xactname(const char *name, XA_XACTNAME_PARTS *parts) {
  if (parts == nullptr) return false;
  if (name != nullptr && split(name, parts)) return true;
  *parts = XA_XACTNAME_PARTS{};
  return false;
}

bool xa__dtm_xid_from_parts(const XA_XACTNAME_PARTS &parts, XID *xid) {
  if (xid == nullptr) return false;
  *xid = XID{};
  auto *data = reinterpret_cast<unsigned char *>(xid->data);
  const int g = xa__dtm_decode(parts.gtrid, data, MAXGTRIDSIZE);
  const int b = g < 0 ? -1 : xa__dtm_decode(parts.bqual, data + g, MAXBQUALSIZE);
  if (b < 0) {
    *xid = XID{};
    xid->formatID = NULLXID;
    return false;
  }
  xid->formatID = static_cast<int32_t>(parts.format_id);
  xid->gtrid_length = g;
  xid->bqual_length = b;
  return true;
}
