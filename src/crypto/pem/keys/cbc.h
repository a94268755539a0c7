// CBC decryption with the padding check shared by the PEM decryptions.
#ifndef TREL_CRYPTO_PEM_KEYS_CBC_H_
#define TREL_CRYPTO_PEM_KEYS_CBC_H_

#include <openssl/evp.h>

#include <string_view>

#include "base/result.h"
#include "crypto/key/secret.h"
#include "ossl/handles.h"

namespace trel::crypto::pem {

// A CBC cipher we decrypt with: OpenSSL's fetch name, key and block sizes.
struct CbcCipher {
  const char* name;  // "AES-128-CBC", ...
  int key_len;
  int block_size;
  bool legacy;  // only in OpenSSL's legacy provider
};

// The cipher named as the DEK-Info header names it, or nullptr.
const CbcCipher* CbcCipherByName(std::string_view name);

// Fetches the OpenSSL cipher (legacy ones from the legacy provider's own
// library context).
base::Result<ossl::EvpCipherPtr> FetchCbcCipher(const CbcCipher& cipher);

// Decrypts whole blocks without padding removal, then checks and strips the
// PKCS #5 padding; a bad padding is the incorrect-password error. The caller
// checks the data length and the key and IV sizes first.
base::Result<crypto::SecretBytes> DecryptCbc(const CbcCipher& cipher,
                                             const crypto::SecretBytes& key, std::string_view iv,
                                             std::string_view data);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_KEYS_CBC_H_
