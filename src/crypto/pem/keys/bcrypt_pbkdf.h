// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH keys
// (OpenBSD's bcrypt_pbkdf(3)): PBKDF2-like rounds over a bcrypt hash made of
// SHA-512 and the expensive Blowfish key schedule. Blowfish is written here
// because the key schedule needs the raw cipher state, which no library
// exposes; its initial state, the hexadecimal digits of pi, is computed once.
#ifndef TREL_CRYPTO_PEM_KEYS_BCRYPT_PBKDF_H_
#define TREL_CRYPTO_PEM_KEYS_BCRYPT_PBKDF_H_

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "crypto/key/secret.h"

namespace trel::crypto::pem {

// `key_len` bytes (1 to 1024) derived from the password and salt (non-empty)
// with `rounds` >= 1. Errors: "bcrypt_pbkdf: invalid parameters".
// Thread-safe; the intermediate state is wiped.
base::Result<crypto::SecretBytes> BcryptPbkdf(std::string_view password, std::string_view salt,
                                              uint32_t rounds, size_t key_len);

// The initial Blowfish state, for tests: P-array word `i` (0..17) and
// S-box word `box`, `i` (0..3, 0..255).
uint32_t BlowfishInitialP(int i);
uint32_t BlowfishInitialS(int box, int i);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_KEYS_BCRYPT_PBKDF_H_
