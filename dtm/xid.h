/*
 * xid.h: the server's name of a transaction branch (its xactname) and the way back.
 *
 * An xactname is "<formatID>_<gtrid>_<bqual>_:<LRM name>": the formatID as an unsigned
 * 32-bit number in lower-case hexadecimal without leading zeros (-1 gives ffffffff), each
 * part written in a 64-character alphabet with the bit grouping of Base64 and no padding,
 * and the LRM name unchanged. The alphabet holds no "_", so the underscores always separate
 * the parts. Names already stored on servers use this form: it must not change.
 *
 * Part bounds: each length is clamped to 0..64 and the bqual starts right behind the clamped
 * gtrid (log/xid_bounds.h), so nothing outside the 128 data bytes is ever read; the log's XID
 * dump shows the same bytes.
 *
 * All functions work only on their arguments and constant tables: any thread, any time.
 */
#ifndef ZORXA_DTM_XID_H
#define ZORXA_DTM_XID_H

#include <cstdint>

#include "zorxa/zorxa.h"

// Room for one encoded part: 64 bytes give 86 characters, plus the terminator.
inline constexpr int XA_XID_PART_TEXT = 87;
// Room for a whole xactname, as the callers of xa__dtm_encode_xid provide it.
inline constexpr int XA_XACTNAME_SIZE = 256;
// The longest part text and LRM name that an xactname read from a server may hold.
inline constexpr int XA_XACTNAME_PART_MAX = 127;
inline constexpr int XA_XACTNAME_LRM_MAX = 32;

// xa__dtm_encode_xid(xid, lrm_name, out) is exported; see zorxa/zorxa.h. It writes at most
// XA_XACTNAME_SIZE characters with the terminator. A null xid gives the empty text and a
// null LRM name counts as empty; it never fails and logs nothing.

// The last xactname a connection record sent, kept so that the several requests one branch
// makes in a row (a prepare sends three) encode its name once. Zero-initialised: empty.
struct XA_XACTNAME_CACHE {
  bool set;
  XID xid;                      // the branch named, as it was passed
  int lrm_at;                   // where the LRM name starts in `name`
  char name[XA_XACTNAME_SIZE];  // xa__dtm_encode_xid(&xid, <the LRM name>)
};

// The xactname of xid for lrm_name: the cached one when it names that same branch of that
// same LRM, else freshly encoded into the cache. Byte for byte what xa__dtm_encode_xid gives.
const char *xa__dtm_cached_xactname(XA_XACTNAME_CACHE *cache, const XID *xid, const char *lrm_name);

// Writes the alphabet encoding of count bytes (clamped to 0..64) into out, which holds
// XA_XID_PART_TEXT characters, NUL-terminated; returns the number of characters written.
int xa__dtm_encode_part(const unsigned char *bytes, int count, char *out);

// Decodes one NUL-terminated part into out, storing at most `capacity` bytes; returns the
// number of bytes stored. -1 with a Warning when the text holds a character outside the
// alphabet ("Bad character in XID %c") or would decode to more than capacity bytes; bytes
// before a bad character may have been stored. A lone trailing character carries too few
// bits for a byte and yields nothing.
int xa__dtm_decode(const char *text, unsigned char *out, int capacity);

// The fields of an xactname, split but not yet decoded.
struct XA_XACTNAME_PARTS {
  uint32_t format_id;
  char gtrid[XA_XACTNAME_PART_MAX + 1];
  char bqual[XA_XACTNAME_PART_MAX + 1];
  char lrm_name[XA_XACTNAME_LRM_MAX + 1];
};

// Splits a name of the form "%lx_%[^_]_%[^_]_:%s": hexadecimal formatID (1 to 8 digits,
// white space before it skipped), gtrid text, bqual text, then "_:" and the LRM name, which
// ends at the first white space (white space before it skipped). An empty gtrid, bqual or
// LRM name is accepted as empty, so names of XIDs with empty parts come back. Returns false,
// with every field of *parts emptied, when the text does not have that form or a field is
// longer than its limit.
bool xa__dtm_split_xactname(const char *name, XA_XACTNAME_PARTS *parts);

// Decodes split parts into *xid: the gtrid from data offset 0, the bqual right behind it,
// each at most 64 bytes; the formatID's 32 bits are stored as the signed field (ffffffff
// gives -1); data bytes behind the bqual are zeroed. Returns false when a part does not
// decode; *xid is then the null XID (formatID -1, both lengths 0, data zeroed).
bool xa__dtm_xid_from_parts(const XA_XACTNAME_PARTS &parts, XID *xid);

#endif
