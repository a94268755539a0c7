// Decryption of password-protected PEM blocks: the legacy "Proc-Type:
// 4,ENCRYPTED" form and encrypted PKCS #8. Plaintexts are returned in wiped
// buffers; no message holds key material or the password. Thread-safe.
#ifndef TREL_CRYPTO_PEM_KEYS_DECRYPT_H_
#define TREL_CRYPTO_PEM_KEYS_DECRYPT_H_

#include <string_view>

#include "base/result.h"
#include "crypto/key/secret.h"
#include "crypto/pem/pem.h"

namespace trel::crypto::pem {

// The text of the error a wrong password gives (the decrypted data fails
// its padding or integrity check).
inline constexpr std::string_view kIncorrectPasswordText = "x509: decryption password incorrect";
base::Error IncorrectPasswordError();
// True when the error, or one of its causes, is the incorrect-password error.
bool IsIncorrectPassword(const base::Error& error);

// "Proc-Type: 4,ENCRYPTED": the cipher and IV of the "DEK-Info" header
// ("DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"),
// the key from the password and the IV's first 8 bytes with one MD5 round
// (OpenSSL's EVP_BytesToKey). Else type "ENCRYPTED PRIVATE KEY":
// DecryptPKCS8PrivateKey. Else "unsupported encrypted PEM".
// DES-CBC is taken from OpenSSL's legacy provider, loaded (once, in a
// library context of its own) the first time it is needed.
base::Result<crypto::SecretBytes> DecryptPEMBlock(const PemBlock& block, std::string_view password);

// PBES2 with PBKDF2 (PRF HMAC-SHA-256 when named, HMAC-SHA-1 otherwise) and
// AES-128/192/256-CBC, DES-CBC or DES-EDE3-CBC. Errors: "failed to unmarshal
// private key: ...", "unsupported encrypted PEM: only PBES2 is supported",
// "unsupported encrypted PEM: only PBKDF2 is supported", "unsupported
// encrypted PEM: unknown algorithm <dotted OID>", "invalid IV length <n> for
// <cipher>", "unsupported encrypted PEM: iteration count <n> out of range",
// "error decrypting PEM: invalid padding" (data not whole blocks), the
// incorrect-password error. A PRF named other than HMAC-SHA-1 or -SHA-256
// is still derived with HMAC-SHA-1; when that does not yield a PKCS #8 key
// (it never does with a key the usual tools wrote) the error is "x509:
// unsupported PBKDF2 PRF <OpenSSL's name or dotted OID>", e.g.
// "hmacWithSHA512", in place of the incorrect-password error.
base::Result<crypto::SecretBytes> DecryptPKCS8PrivateKey(std::string_view der,
                                                         std::string_view password);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_KEYS_DECRYPT_H_
