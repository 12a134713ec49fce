// Server names of branches: encoding, decoding, and reading names back into XIDs.
#include "dtm/xid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log/codenames.h"
#include "log/xid_bounds.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The character at index n stands for the six-bit value n: digits are 0 to 9, lower case 10 to 35,
// upper case 36 to 61, @ is 62 and # is 63. The round-trip test uses the string to check that no
// other character turns up.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ@#";

// Lays the bqual directly behind the gtrid and leaves the rest of data zero, which the memcmp of
// whole XIDs in the parsing tests depends on. The sizes are not checked, so together they must fit
// in data.
XID make_xid(long format, const Bytes &gtrid, const Bytes &bqual) {
  XID x = {};
  x.formatID = format;
  x.gtrid_length = static_cast<long>(gtrid.size());
  x.bqual_length = static_cast<long>(bqual.size());
  std::copy(gtrid.begin(), gtrid.end(), x.data);
  std::copy(bqual.begin(), bqual.end(), x.data + gtrid.size());
  return x;
}

Bytes bytes_of(const char *s) {
  return Bytes(s, s + strlen(s));
}

std::string encode(const XID &x, const char *lrm) {
  char out[XA_XACTNAME_SIZE];
  return xa__dtm_encode_xid(&x, lrm, out);
}

// Also checks on every call that the returned count is the text's length without the terminator.
std::string encode_part(const Bytes &b) {
  char out[XA_XID_PART_TEXT];
  const int n = xa__dtm_encode_part(b.data(), static_cast<int>(b.size()), out);
  EXPECT_EQ(n, static_cast<int>(strlen(out)));
  return out;
}

TEST(XidEncoding, WorkedExamples) {
  struct Case {
    long format;
    Bytes gtrid, bqual;
    const char *lrm;
    const char *expected;
  };
  // Tracing "abc": the bytes 61 62 63 split into the six-bit values 24, 22, 9 and 35, which are o,
  // m, 9 and z. "12" has 16 bits, so two zero bits fill up its last character: 12, 19, 8 give cj8.
  // An empty part keeps its underscore, hence "0___:x".
  const Case cases[] = {
      {0x41, bytes_of("abc"), bytes_of("12"), "sales", "41_om9z_cj8_:sales"},
      {-1, Bytes{0}, Bytes{0}, "sales", "ffffffff_00_00_:sales"},
      {0x41, bytes_of("abcd"), {}, "", "41_om9zp0__:"},
      {0, {}, {}, "x", "0___:x"},
      {0x7fffffff, Bytes{0xFF, 0xFF, 0xFF}, Bytes{0xFB, 0xEF, 0xBE}, "L", "7fffffff_####_@@@@_:L"},
      // formatID keeps its 32-bit meaning even where long is wider.
      {static_cast<long>(0x100000041LL), bytes_of("abc"), bytes_of("12"), "s", "41_om9z_cj8_:s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(encode(make_xid(c.format, c.gtrid, c.bqual), c.lrm), c.expected);
  }
}

TEST(XidEncoding, PartsUseTheAlphabetWithoutPadding) {
  EXPECT_EQ(encode_part({0xFF, 0xFF, 0xFF}), "####");
  EXPECT_EQ(encode_part({0xFB, 0xEF, 0xBE}), "@@@@");
  EXPECT_EQ(encode_part({0x00, 0x10, 0x83}), "0123");
  EXPECT_EQ(encode_part({}), "");
  // n bytes need 4n/3 characters, rounded up. For 64 bytes, 21 full groups give 84 characters and
  // the last byte adds 2, making 86.
  for (const auto &[bytes, chars] :
       std::vector<std::pair<size_t, size_t>>{{1, 2}, {2, 3}, {3, 4}, {4, 6}, {63, 84}, {64, 86}}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(encode_part(Bytes(bytes, 0xA5)).size(), chars);
  }
  // Counts beyond one part are clamped rather than overrunning the output.
  Bytes many(200, 0x5A);
  char out[XA_XID_PART_TEXT];
  // A count of 200 is treated as 64, hence 86 characters; a negative count is treated as 0 and
  // still has to store the terminator.
  EXPECT_EQ(xa__dtm_encode_part(many.data(), 200, out), 86);
  EXPECT_EQ(xa__dtm_encode_part(many.data(), -3, out), 0);
  EXPECT_STREQ(out, "");
}

// Every byte string of 0 to 64 bytes comes back unchanged.
TEST(XidEncoding, EncodeThenDecodeIsIdentity) {
  std::mt19937 rng(20240917);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int len = 0; len <= 64; ++len) {
    // All-zero and all-one bits reach both ends of the alphabet; the random strings added below
    // come from a fixed seed, so a failing one comes up again on the next run.
    std::vector<Bytes> inputs = {Bytes(len, 0x00), Bytes(len, 0xFF)};
    for (int k = 0; k < 40; ++k) {
      Bytes b(len);
      for (auto &v : b) v = static_cast<unsigned char>(byte(rng));
      inputs.push_back(b);
    }
    for (const Bytes &in : inputs) {
      const std::string text = encode_part(in);
      ASSERT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
      unsigned char out[64];
      // The fill lets the check on out[len] notice a write behind the decoded bytes. At length 64
      // out has no such byte, so the check is skipped.
      memset(out, 0xEE, sizeof out);
      ASSERT_EQ(xa__dtm_decode(text.c_str(), out, 64), len) << text;
      ASSERT_EQ(Bytes(out, out + len), in) << text;
      if (len < 64) {
        EXPECT_EQ(out[len], 0xEE) << "nothing is stored beyond the count";
      }
    }
  }
}

TEST(XidEncoding, DecodeEdgeCases) {
  unsigned char out[64];
  // A lone trailing character is too short for a byte.
  EXPECT_EQ(xa__dtm_decode("0123a", out, 64), 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x00, 0x10, 0x83}));
  EXPECT_EQ(xa__dtm_decode("a", out, 64), 0);
  EXPECT_EQ(xa__dtm_decode("", out, 64), 0);
  EXPECT_EQ(xa__dtm_decode(nullptr, out, 64), 0);
  // The bits that do not complete a byte are dropped: "01" and "0f" both give 00.
  ASSERT_EQ(xa__dtm_decode("0f", out, 64), 1);
  // 'f' is 15, so "0f" is 000000 001111: the first eight bits are zero and the 1111 left over is
  // lost. Different texts can thus decode to the same bytes.
  EXPECT_EQ(out[0], 0x00);
}

TEST(XidEncoding, DecodeRefusesBadCharactersAndOversizedParts) {
  zortest::LogCapture log;
  unsigned char out[64];
  EXPECT_EQ(xa__dtm_decode("01_2", out, 64), -1);
  EXPECT_EQ(xa__dtm_decode("ab c", out, 64), -1);
  EXPECT_EQ(xa__dtm_decode("abc=", out, 64), -1);
  // The message ends with the refused character, so the one for "ab c" ends in two spaces. take
  // has to empty the capture, since the count of two further down covers just the calls made after
  // it.
  EXPECT_THAT(log.take(), ::testing::ElementsAre(
                              ::testing::Field(&zortest::LogLine::text, "Bad character in XID _"),
                              ::testing::Field(&zortest::LogLine::text, "Bad character in XID  "),
                              ::testing::Field(&zortest::LogLine::text, "Bad character in XID =")));
  for (const auto &l : log.lines()) {
    EXPECT_EQ(l.function, "xa__dtm_decode");
    EXPECT_EQ(l.category, "Warning");
  }

  // 87 characters decode to 65 bytes: too many for one part. The buffer is exactly the
  // capacity, so a write past it would be caught by the sanitizer.
  auto *exact = static_cast<unsigned char *>(malloc(64));
  EXPECT_EQ(xa__dtm_decode(std::string(87, 'z').c_str(), exact, 64), -1);
  // 86 characters are 516 bits, which fill the 64 bytes and leave four bits over; one more
  // character makes 522 bits and a 65th byte.
  EXPECT_EQ(xa__dtm_decode(std::string(86, 'z').c_str(), exact, 64), 64);
  EXPECT_EQ(xa__dtm_decode(std::string(5000, 'z').c_str(), exact, 64), -1);
  EXPECT_EQ(xa__dtm_decode("00", exact, -1), -1);
  EXPECT_EQ(xa__dtm_decode("00", nullptr, 64), -1);
  free(exact);
  const auto warnings = log.take();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].category, "Warning");
}

// Heap XID of exactly its own size, so any read past it is caught by the sanitizer.
XID *heap_xid(long glen, long blen) {
  // The caller frees the result. Each data byte holds its own offset, so the bytes in a name tell
  // where they were read from, and data_range can rebuild them from an offset and a count.
  auto *x = static_cast<XID *>(malloc(sizeof(XID)));
  x->formatID = 7;
  x->gtrid_length = glen;
  x->bqual_length = blen;
  for (int i = 0; i < XIDDATASIZE; ++i) x->data[i] = static_cast<char>(i);
  return x;
}

Bytes data_range(int from, int count) {
  Bytes b;
  for (int i = from; i < from + count; ++i) b.push_back(static_cast<unsigned char>(i));
  return b;
}

// Lengths outside 0..64: each part is clamped and the bqual starts behind the clamped
// gtrid. The log's dump shows the same bytes that the name carries.
TEST(XidEncoding, BadLengthsStayInsideTheData) {
  struct Case {
    long glen, blen;
    int gfrom, gcount, bfrom, bcount;
  };
  // With lengths 100 and 64 the bqual starts at 64, not at 100, where 64 bytes would run past the
  // end of data. With -1 and 70 the gtrid is empty and the bqual takes bytes 0 to 63. LONG_MIN and
  // LONG_MAX would expose length arithmetic that overflows before the clamping.
  const Case cases[] = {
      {-1, 70, 0, 0, 0, 64},
      {100, 64, 0, 64, 64, 64},
      {64, 100, 0, 64, 64, 64},
      {LONG_MAX, LONG_MIN, 0, 64, 64, 0},
      {LONG_MIN, LONG_MAX, 0, 0, 0, 64},
      {10, -10, 0, 10, 10, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.glen << "/" << c.blen);
    XID *x = heap_xid(c.glen, c.blen);
    const std::string name = encode(*x, "lrm");
    const std::string expected = "7_" + encode_part(data_range(c.gfrom, c.gcount)) + "_" +
                                 encode_part(data_range(c.bfrom, c.bcount)) + "_:lrm";
    EXPECT_EQ(name, expected);

    // The dump agrees byte for byte.
    char gh[144], bh[144];
    const Bytes g = data_range(c.gfrom, c.gcount), b = data_range(c.bfrom, c.bcount);
    // 64 bytes take 128 digits and 15 dots between groups of four bytes; with the terminator that
    // is exactly the 144 characters of each buffer.
    xalog_hex(gh, g.data(), c.gcount);
    xalog_hex(bh, b.data(), c.bcount);
    const std::string dump = xacmn_log_dump_xid(x);
    // The comparison starts at the first newline because the line before it shows the lengths as
    // given, not as clamped.
    EXPECT_EQ(dump.substr(dump.find('\n')), std::string("\n\t") + gh + "\n\t" + bh + "\n");
    free(x);
  }
}

TEST(XidEncoding, NullArguments) {
  char out[XA_XACTNAME_SIZE] = "junk";
  // The buffer starts as "junk" to show that a null XID overwrites it with an empty string. A null
  // LRM name counts as an empty one, and a null buffer gives null back.
  EXPECT_EQ(xa__dtm_encode_xid(nullptr, "lrm", out), out);
  EXPECT_STREQ(out, "");
  XID x = make_xid(0x41, bytes_of("abc"), bytes_of("12"));
  EXPECT_STREQ(xa__dtm_encode_xid(&x, nullptr, out), "41_om9z_cj8_:");
  EXPECT_EQ(xa__dtm_encode_xid(&x, "lrm", nullptr), nullptr);
}

TEST(XidEncoding, LongLrmNamesAreCutAtTheBuffer) {
  Bytes full(64, 0xFF);
  XID x = make_xid(-1, full, full);
  const std::string lrm(300, 'L');
  auto *out = static_cast<char *>(malloc(XA_XACTNAME_SIZE));
  xa__dtm_encode_xid(&x, lrm.c_str(), out);
  EXPECT_EQ(strlen(out), static_cast<size_t>(XA_XACTNAME_SIZE - 1));
  const std::string part = encode_part(full);
  ASSERT_EQ(part.size(), 86u);
  // The 9 + 86 + 1 + 86 + 2 = 184 characters before the LRM name are the longest prefix there can
  // be. They must survive whole, with the cut falling in the LRM name, or the XID could not be
  // read back.
  EXPECT_EQ(std::string(out, 9 + 86 + 1 + 86 + 2), "ffffffff_" + part + "_" + part + "_:");
  free(out);
}

TEST(XidEncoding, CachedNamesAreTheEncodedOnes) {
  // One record's cache through a run of requests; each answer must be the fresh encoding.
  XID a = make_xid(0x41, bytes_of("abc"), bytes_of("12"));
  XID a_tail = a;  // the same branch: data beyond both parts does not name it
  a_tail.data[10] = 'z';
  XID other_format = a;
  other_format.formatID = 0x42;
  XID shorter_gtrid = a;  // the same bytes, split differently
  // This makes the gtrid "ab" and the bqual "c12". A cache that compared just the five bytes would
  // answer with the name for "abc" and "12".
  shorter_gtrid.gtrid_length = 2;
  shorter_gtrid.bqual_length = 3;
  XID other_byte = a;
  other_byte.data[4] = '3';
  XID wild = make_xid(7, Bytes(64, 0xEE), Bytes(64, 0x11));
  wild.gtrid_length = 999;  // clamped: the bqual still starts at 64
  const std::string long_lrm(300, 'L');
  struct Call {
    const XID *xid;
    const char *lrm;
  };
  // The order of the calls matters: going from rm1 to rm2 and back, or from a null XID back to a,
  // would show a stale name, while the repeated pairs give the cache a chance to answer from its
  // record.
  const Call calls[] = {
      {&a, "rm1"},
      {&a, "rm1"},
      {&a_tail, "rm1"},
      {&a, "rm2"},
      {&a, "rm1"},
      {&other_format, "rm1"},
      {&shorter_gtrid, "rm1"},
      {&other_byte, "rm1"},
      {&a, nullptr},
      {&a, ""},
      {&wild, "rm1"},
      {&wild, "rm1"},
      {&a, long_lrm.c_str()},
      {&a, long_lrm.c_str()},
      {nullptr, "rm1"},
      {&a, "rm1"},
  };
  XA_XACTNAME_CACHE cache = {};
  for (size_t i = 0; i < std::size(calls); ++i) {
    const Call &c = calls[i];
    char fresh[XA_XACTNAME_SIZE];
    xa__dtm_encode_xid(c.xid, c.lrm, fresh);
    EXPECT_STREQ(xa__dtm_cached_xactname(&cache, c.xid, c.lrm), fresh) << "call " << i;
  }
}

// The name as the format "%x_%s_%s_:%s" makes it, cut at the buffer: what servers already hold.
std::string formatted_name(const XID &x, const char *lrm) {
  // The parts come from the encoder itself, so this checks the number, the separators, the bqual
  // offset and the cut; the alphabet is covered by WorkedExamples.
  const auto *data = reinterpret_cast<const unsigned char *>(x.data);
  char gtrid[XA_XID_PART_TEXT];
  char bqual[XA_XID_PART_TEXT];
  xa__dtm_encode_part(data, xid_gtrid_length(x), gtrid);
  xa__dtm_encode_part(data + xid_bqual_offset(x), xid_bqual_length(x), bqual);
  char out[XA_XACTNAME_SIZE];
  // The cast keeps the low 32 bits, so -1 prints as ffffffff and the number has at most eight
  // digits.
  snprintf(out, sizeof out, "%" PRIx32 "_%s_%s_:%s", static_cast<uint32_t>(x.formatID), gtrid,
           bqual, lrm);
  return out;
}

TEST(XidEncoding, NamesAreThoseOfTheFormat) {
  std::mt19937 rng(20261218);
  const long formats[] = {0, 1, 0xf, 0x10, 0x41, 0xabcdef, 0x7fffffff, -1, LONG_MIN, 0x58544d};
  const std::string lrms[] = {
      "", "a", "sales", std::string(32, 'L'), std::string(80, 'x'), std::string(300, 'y')};
  for (int i = 0; i < 3000; ++i) {
    XID x = {};
    x.formatID = i < 10 ? formats[i] : static_cast<long>(static_cast<int32_t>(rng()));
    // The cast comes before the subtraction so that the result can be negative: the lengths run
    // from -4 to 67.
    x.gtrid_length = static_cast<long>(rng() % 72) - 4;  // a few outside 0..64 on each side
    x.bqual_length = static_cast<long>(rng() % 72) - 4;
    for (char &c : x.data) c = static_cast<char>(rng());
    const std::string &lrm = lrms[rng() % std::size(lrms)];
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(encode(x, lrm.c_str()), formatted_name(x, lrm.c_str()));
  }
}

// ---- reading names back --------------------------------------------------------------

bool parse(const char *name, XID *xid, std::string *lrm) {
  // lrm is set as soon as the name splits, even if the parts then fail to decode. When the split
  // fails, neither output is touched.
  XA_XACTNAME_PARTS parts;
  if (!xa__dtm_split_xactname(name, &parts)) return false;
  *lrm = parts.lrm_name;
  return xa__dtm_xid_from_parts(parts, xid);
}

TEST(XidParsing, NamesComeBackAsTheirXids) {
  struct Case {
    long format;
    Bytes gtrid, bqual;
    const char *lrm;
  };
  // The 32-character LRM name is the longest the split takes; 33 characters are refused further
  // down. formatID -1 is written as ffffffff and has to come back as -1, not as 4294967295.
  const Case cases[] = {
      {0x41, bytes_of("abc"), bytes_of("12"), "sales"},
      {-1, Bytes{0}, Bytes{0}, "sales"},
      {0x41, bytes_of("abcd"), {}, "sales"},  // empty parts read as zero bytes
      {0, {}, {}, "x"},
      {0, {}, bytes_of("q"), "x"},
      {0x12345678, Bytes(64, 0xFF), Bytes(64, 0x00), "a_lrm_name_of_32_characters_____"},
      {1, bytes_of("g"), bytes_of("b"), ""},
  };
  for (const Case &c : cases) {
    const XID in = make_xid(c.format, c.gtrid, c.bqual);
    const std::string name = encode(in, c.lrm);
    SCOPED_TRACE(name);
    XID out;
    // The fill makes a field that the parser leaves alone differ from the input.
    memset(&out, 0xAA, sizeof out);
    std::string lrm;
    ASSERT_TRUE(parse(name.c_str(), &out, &lrm));
    EXPECT_EQ(lrm, c.lrm);
    // Every field is set, including the data bytes behind the bqual.
    EXPECT_EQ(memcmp(&out, &in, sizeof(XID)), 0) << xacmn_log_dump_xid(&out);
  }
}

TEST(XidParsing, PatternDetails) {
  XID out;
  std::string lrm;
  // The LRM name ends at white space, as in a padded column; white space before it and
  // before the number is skipped.
  ASSERT_TRUE(parse("41_om9z_cj8_:sales   \0junk", &out, &lrm));
  EXPECT_EQ(lrm, "sales");
  ASSERT_TRUE(parse("  41_om9z_cj8_: sales trailing", &out, &lrm));
  EXPECT_EQ(lrm, "sales");
  EXPECT_EQ(out.formatID, 0x41);
  ASSERT_TRUE(parse("FFFFFFFF_00_00_:s", &out, &lrm));
  // Upper-case digits are accepted although the encoder writes lower case, and the 32-bit value is
  // taken as signed.
  EXPECT_EQ(out.formatID, -1);
  EXPECT_EQ(out.gtrid_length, 1);
  EXPECT_EQ(out.bqual_length, 1);
}

TEST(XidParsing, MalformedNamesAreRefused) {
  const std::string long_part(128, '0');
  const std::string long_lrm(33, 'L');
  // A part of 128 characters is one too many for the split, which still takes 127 in the next
  // test.
  const std::string cases[] = {
      "",
      "41",
      "41_om9z",
      "41_om9z_cj8",
      "41_om9z_cj8_",
      "41_om9z_cj8_sales",  // no ":"
      "41_om9z_cj8:sales",
      "_om9z_cj8_:sales",  // no formatID
      "g1_om9z_cj8_:sales",
      "0x41_om9z_cj8_:sales",
      "123456789_om9z_cj8_:sales",  // more than 32 bits
      "-1_om9z_cj8_:sales",
      "41_" + long_part + "_cj8_:sales",
      "41_om9z_" + long_part + "_:sales",
      "41_om9z_cj8_:" + long_lrm,
  };
  for (const std::string &name : cases) {
    SCOPED_TRACE(name);
    XA_XACTNAME_PARTS parts;
    // The fill shows that a refused name clears the whole result, including parts that stood
    // before the error.
    memset(&parts, 'x', sizeof parts);
    EXPECT_FALSE(xa__dtm_split_xactname(name.c_str(), &parts));
    EXPECT_EQ(parts.format_id, 0u);
    EXPECT_STREQ(parts.gtrid, "");
    EXPECT_STREQ(parts.bqual, "");
    EXPECT_STREQ(parts.lrm_name, "");
  }
  XA_XACTNAME_PARTS parts;
  EXPECT_FALSE(xa__dtm_split_xactname(nullptr, &parts));
  EXPECT_FALSE(xa__dtm_split_xactname("41_om9z_cj8_:s", nullptr));
}

// Parts that split but do not decode leave the null XID, never a negative or oversized length.
TEST(XidParsing, UndecodablePartsGiveTheNullXid) {
  zortest::LogCapture log;
  // In the second and fourth cases the gtrid is good and the bqual is not, so no gtrid bytes may
  // remain in the XID. The 127 characters would make 95 bytes.
  const std::string cases[] = {
      "41_om!z_cj8_:sales",
      "41_om9z_c j8_:sales",
      "41_" + std::string(87, 'z') + "_cj8_:sales",  // 65 bytes
      "41_om9z_" + std::string(127, 'z') + "_:sales",
  };
  for (const std::string &name : cases) {
    SCOPED_TRACE(name);
    XA_XACTNAME_PARTS parts;
    // The split has to succeed here: it does not check the part characters against the alphabet,
    // which is left to the decoding.
    ASSERT_TRUE(xa__dtm_split_xactname(name.c_str(), &parts));
    XID out;
    memset(&out, 0xAA, sizeof out);
    EXPECT_FALSE(xa__dtm_xid_from_parts(parts, &out));
    XID null_xid = {};
    null_xid.formatID = -1;
    EXPECT_EQ(memcmp(&out, &null_xid, sizeof(XID)), 0);
  }
  for (const auto &l : log.lines()) EXPECT_EQ(l.category, "Warning") << l;
  XA_XACTNAME_PARTS parts = {};
  EXPECT_FALSE(xa__dtm_xid_from_parts(parts, nullptr));
}

}  // namespace
