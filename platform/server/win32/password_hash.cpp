// The password hash primitives over the system's CNG, the Windows twin of
// ../password_hash.cpp: the same PBKDF2-HMAC-SHA-256 block and the same limits, so a users
// file written on one system verifies on the other.
#include "platform/server/password_hash.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <climits>

namespace qvs::crypto {

namespace {

// One provider for the process: opening one costs far more than a hash of few iterations.
// Opening is thread-safe through the static's initialisation; the handle itself may be used
// by several threads at once.
class HmacSha256 {
 public:
  HmacSha256() {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      alg_ = nullptr;
    }
  }
  ~HmacSha256() {
    if (alg_ != nullptr) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  HmacSha256(const HmacSha256 &) = delete;
  HmacSha256 &operator=(const HmacSha256 &) = delete;

  BCRYPT_ALG_HANDLE handle() const { return alg_; }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
};

}  // namespace

bool random_salt(std::string *salt) {
  salt->assign(kSaltBytes, '\0');
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(salt->data()),
                                        ULONG(salt->size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                   Digest *out) {
  // The bounds of the libcrypto build, though CNG would take more.
  if (iterations == 0 || iterations > uint32_t(INT_MAX) || password.size() > size_t(INT_MAX) ||
      salt.size() > size_t(INT_MAX)) {
    return false;
  }
  static const HmacSha256 hmac;
  if (hmac.handle() == nullptr) return false;
  // CNG takes non-const buffers it only reads; an empty view may carry no pointer at all.
  static unsigned char empty = 0;
  auto *pass =
      password.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char *>(password.data()));
  auto *salt_bytes =
      salt.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char *>(salt.data()));
  return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(hmac.handle(), pass, ULONG(password.size()),
                                              salt_bytes, ULONG(salt.size()), iterations,
                                              out->data(), ULONG(out->size()), 0));
}

bool equal_digests(const Digest &a, const Digest &b) {
  // Every byte is read whatever the first difference; volatile keeps the compiler from
  // turning the loop back into an early exit.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qvs::crypto
