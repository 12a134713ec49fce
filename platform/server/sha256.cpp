// SHA-256 after FIPS 180-4; HMAC after RFC 2104; PBKDF2 after RFC 8018 (first block only).
#include "sha256.h"

#include <cstring>
#include <string>

namespace qvs::crypto {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must stay between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value. The callers pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

}  // namespace

Sha256::Sha256() {
  std::memcpy(h_, kInit, sizeof h_);
}

// Reads exactly 64 bytes at p and folds them into h_. It leaves the buffer and the byte count to
// update().
void Sha256::block(const uint8_t *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are big-endian whatever the host: bytes 61 62 63 80 (hex) become 0x61626380. The casts
    // come before the shifts because a promoted int would be shifted into its sign bit.
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           uint32_t(p[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and t1 and t2 were computed from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, rather than replacing it, chains this block to those before it.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

// Input may arrive in pieces of any size with the same result. A full buffer is compressed at
// once, so buffered_ is below 64 on return: 100 bytes into an empty buffer compress 64 and keep
// 36. A zero len changes nothing.
void Sha256::update(const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  total_ += len;
  while (len > 0) {
    size_t take = 64 - buffered_;
    if (take > len) take = len;
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    len -= take;
    if (buffered_ == 64) {
      block(buf_);
      buffered_ = 0;
    }
  }
}

// Pads through update() and so alters the state; the object is not reset and cannot go on to hash
// another message.
Digest Sha256::finish() {
  // Taken before padding, since update() adds the padding bytes to total_ too.
  uint64_t bits = total_ * 8;
  uint8_t pad = 0x80;
  update(&pad, 1);
  // Zeros run until 8 bytes are left in a block. A 3-byte message needs 52; a 60-byte one fills
  // its block with 3 and takes 56 more in the next.
  uint8_t zero = 0;
  while (buffered_ != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  // These 8 bytes complete the block, so h_ is final before it is read out.
  update(len, 8);
  Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(h_[i] >> 24);
    out[4 * i + 1] = uint8_t(h_[i] >> 16);
    out[4 * i + 2] = uint8_t(h_[i] >> 8);
    out[4 * i + 3] = uint8_t(h_[i]);
  }
  return out;
}

Digest sha256(std::string_view data) {
  Sha256 s;
  s.update(data.data(), data.size());
  return s.finish();
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  uint8_t k[64] = {};
  if (key.size() > 64) {
    Digest kd = sha256(key);
    std::memcpy(k, kd.data(), kd.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Sha256 inner;
  inner.update(ipad, 64);
  inner.update(data.data(), data.size());
  Digest id = inner.finish();
  Sha256 outer;
  outer.update(opad, 64);
  outer.update(id.data(), id.size());
  return outer.finish();
}

// An iterations of 0 gives the same result as 1, because the first round runs before the loop.
Digest pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations) {
  // The keyed inner and outer states are the same for every round: compute them once.
  uint8_t k[64] = {};
  if (password.size() > 64) {
    Digest kd = sha256(password);
    std::memcpy(k, kd.data(), kd.size());
  } else {
    std::memcpy(k, password.data(), password.size());
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Sha256 inner0, outer0;
  inner0.update(ipad, 64);
  outer0.update(opad, 64);
  // Copying the prepared states leaves them reusable and saves two of the four block() calls a
  // 32-byte input would take.
  auto mac = [&](const void *data, size_t len) {
    Sha256 in = inner0;
    in.update(data, len);
    Digest id = in.finish();
    Sha256 out = outer0;
    out.update(id.data(), id.size());
    return out.finish();
  };
  std::string first(salt);
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end it.
  first.append("\0\0\0\1", 4);
  Digest u = mac(first.data(), first.size());
  Digest t = u;
  for (uint32_t i = 1; i < iterations; ++i) {
    u = mac(u.data(), u.size());
    for (size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
  }
  return t;
}

bool equal_digests(const Digest &a, const Digest &b) {
  uint8_t diff = 0;
  // OR keeps a difference once found; later equal bytes cannot clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qvs::crypto
