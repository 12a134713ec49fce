/*
 * password_hash.h: the salted password hashes of the user table, computed by the system's
 * cryptography library (libcrypto; CNG in the Windows build, win32/password_hash.cpp).
 *
 * Internal to the engine. A stored hash is one 32-byte block of PBKDF2-HMAC-SHA-256 over the
 * password with a 16-byte random salt and the user's iteration count; the three are kept
 * side by side in the users table, so a count chosen later never invalidates a stored hash.
 */
#ifndef QVS_PASSWORD_HASH_H
#define QVS_PASSWORD_HASH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvs::crypto {

using Digest = std::array<uint8_t, 32>;

inline constexpr size_t kSaltBytes = 16;

// A fresh salt from the system's cryptographic generator; false when it has none to give,
// so that no user is ever stored with a predictable salt.
bool random_salt(std::string *salt);
// One 32-byte block of PBKDF2-HMAC-SHA-256 (all the user table stores); iterations >= 1.
bool pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                   Digest *out);
// Compares without an early exit, so the time taken does not tell how much matched.
bool equal_digests(const Digest &a, const Digest &b);

}  // namespace qvs::crypto

#endif
