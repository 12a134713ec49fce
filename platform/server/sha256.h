/*
 * sha256.h: SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256, for the stored password hashes.
 *
 * Internal to the engine. Only what the user table needs; not a general crypto library.
 */
#ifndef QVS_SHA256_H
#define QVS_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvs::crypto {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void *data, size_t len);
  Digest finish();

 private:
  void block(const uint8_t *p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);
// One 32-byte block of PBKDF2 (all the user table stores).
Digest pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations);
// Compares without an early exit, so the time taken does not tell how much matched.
bool equal_digests(const Digest &a, const Digest &b);

}  // namespace qvs::crypto

#endif
