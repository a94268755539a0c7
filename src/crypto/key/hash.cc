/*
 * Maps the Hash enum to OpenSSL digests; size and hashing both build on that mapping, so kNone has
 * size 0 and leaves data unhashed.
 */
#include <openssl/evp.h>

#include "crypto/key/key.h"

namespace trel::crypto {

const EVP_MD* HashMd(Hash hash) {
  switch (hash) {
    case Hash::kNone: return nullptr;
    case Hash::kSHA1: return EVP_sha1();
    case Hash::kSHA224: return EVP_sha224();
    case Hash::kSHA256: return EVP_sha256();
    case Hash::kSHA384: return EVP_sha384();
    case Hash::kSHA512: return EVP_sha512();
  }
  // Reached only by a value outside the enum, which is then treated like kNone.
  return nullptr;
}

size_t HashSize(Hash hash) {
  const EVP_MD* md = HashMd(hash);
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

std::string HashData(Hash hash, std::string_view data) {
  const EVP_MD* md = HashMd(hash);
  if (!md) return std::string(data);
  // Large enough for the longest OpenSSL digest; `n` receives the real length.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace trel::crypto
