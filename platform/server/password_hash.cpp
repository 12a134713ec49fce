// The password hash primitives over libcrypto.
#include "password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace qvs::crypto {

bool random_salt(std::string *salt) {
  // RAND_bytes writes in place, so the string needs its full length first. After a failure its
  // content must not be used as a salt.
  salt->assign(kSaltBytes, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char *>(salt->data()), int(salt->size())) == 1;
}

bool pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                   Digest *out) {
  // libcrypto takes these lengths and the count as int, so larger values are refused before the
  // casts below could change them.
  if (iterations == 0 || iterations > uint32_t(INT_MAX) || password.size() > size_t(INT_MAX) ||
      salt.size() > size_t(INT_MAX)) {
    return false;
  }
  // An empty view may carry no pointer at all; libcrypto wants one.
  const char *pass = password.empty() ? "" : password.data();
  return PKCS5_PBKDF2_HMAC(pass, int(password.size()),
                           reinterpret_cast<const unsigned char *>(salt.data()), int(salt.size()),
                           int(iterations), EVP_sha256(), int(out->size()), out->data()) == 1;
}

bool equal_digests(const Digest &a, const Digest &b) {
  // Both arguments have the same fixed size, so one length serves for both.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qvs::crypto
