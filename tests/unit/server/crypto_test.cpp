// The password hash against published test vectors.
#include <gtest/gtest.h>

#include <string>

#include "sha256.h"

namespace qvs::crypto {
namespace {

std::string hex(const Digest &d) {
  static const char *k = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(k[b >> 4]);
    s.push_back(k[b & 15]);
  }
  return s;
}

TEST(Sha256Test, KnownDigests) {
  struct {
    std::string in;
    const char *out;
  } const kVectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &v : kVectors) EXPECT_EQ(hex(sha256(v.in)), v.out);
  Sha256 pieces;  // the same bytes fed across block boundaries
  std::string msg = kVectors[2].in;
  for (char c : msg) pieces.update(&c, 1);
  EXPECT_EQ(hex(pieces.finish()), kVectors[2].out);
}

TEST(Sha256Test, HmacAndPbkdf2) {
  // RFC 4231 case 2; RFC 7914 section 11 (first block)
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(pbkdf2_sha256("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(hex(pbkdf2_sha256("Password", "NaCl", 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
  Digest a = sha256("x"), b = a;
  EXPECT_TRUE(equal_digests(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(equal_digests(a, b));
}

}  // namespace
}  // namespace qvs::crypto
