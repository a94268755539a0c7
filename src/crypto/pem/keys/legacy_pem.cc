// DecryptPEMBlock: legacy encrypted PEM (RFC 1423 with OpenSSL's DEK-Info
// names) and the dispatch to encrypted PKCS #8.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "crypto/key/key.h"
#include "ossl/error.h"
#include "crypto/pem/keys/cbc.h"
#include "crypto/pem/keys/decrypt.h"

namespace trel::crypto::pem {
namespace {

// Returns -1 for anything that is not a hex digit, which lets DecodeHex test a pair of digits by
// sign alone.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high half first: "1F" gives 1 << 4 | 15 = 31. An empty string succeeds
// with empty output, so the caller has to check the length. After a failure `out` may hold the
// bytes decoded so far.
bool DecodeHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// OpenSSL's EVP_BytesToKey with MD5 and one round:
// D1 = MD5(password || salt), Di = MD5(Di-1 || password || salt).
bool BytesToKey(std::string_view password, std::string_view salt, crypto::SecretBytes* key) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  size_t filled = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr;
  // Each pass yields one 16-byte digest. A 24-byte key takes 16 bytes from the first pass and 8
  // from the second, and the rest of that digest is dropped. `filled == 0` marks the first pass,
  // where there is no previous digest to hash in.
  while (ok && filled < key->size()) {
    ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
         (filled == 0 || EVP_DigestUpdate(ctx, d, dlen) == 1) &&
         EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
         EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, d, &dlen) == 1;
    for (unsigned int i = 0; ok && i < dlen && filled < key->size(); ++i)
      key->data()[filled++] = d[i];
  }
  // The last digest is made of key bytes, so it is wiped on the failure path too.
  OPENSSL_cleanse(d, sizeof d);
  EVP_MD_CTX_free(ctx);
  return ok;
}

base::Result<crypto::SecretBytes> DecryptLegacy(const PemBlock& block, std::string_view password) {
  auto it = block.headers.find("DEK-Info");
  if (it == block.headers.end()) return base::Error("x509: no DEK-Info header in block");
  std::string_view dek = it->second;
  size_t comma = dek.find(',');
  if (comma == std::string_view::npos) return base::Error("x509: malformed DEK-Info header");
  std::string_view name = dek.substr(0, comma);
  const CbcCipher* cipher = CbcCipherByName(name);
  if (!cipher) return base::Error(fmt::format("x509: unknown encryption mode {}", name));
  std::string iv;
  // Everything after the first comma has to be hex. Spaces are not trimmed, so one after the comma
  // fails here.
  if (!DecodeHex(dek.substr(comma + 1), &iv)) return base::Error("x509: malformed DEK-Info header");
  if (iv.size() != static_cast<size_t>(cipher->block_size)) {
    return base::Error(fmt::format("x509: incorrect IV size {} for {}", iv.size(), cipher->name));
  }
  // Zero is a multiple of every block size, so empty data needs its own test.
  if (block.bytes.empty() || block.bytes.size() % cipher->block_size != 0) {
    return base::Error("x509: encrypted PEM data is not a multiple of the block size");
  }
  crypto::SecretBytes key(static_cast<size_t>(cipher->key_len));
  // The first 8 bytes of the IV double as the salt: half of a 16-byte IV, or the whole of an
  // 8-byte one.
  if (!BytesToKey(password, std::string_view(iv).substr(0, 8), &key)) {
    return ossl::TakeError({.if_empty = "key derivation failed"});
  }
  return DecryptCbc(*cipher, key, iv, block.bytes);
}

}  // namespace

base::Result<crypto::SecretBytes> DecryptPEMBlock(const PemBlock& block,
                                                  std::string_view password) {
  // The header is looked at before the block type, so a block carrying both marks takes the legacy
  // path.
  auto proc = block.headers.find("Proc-Type");
  if (proc != block.headers.end() && proc->second == "4,ENCRYPTED") {
    return DecryptLegacy(block, password);
  }
  if (block.type == "ENCRYPTED PRIVATE KEY") return DecryptPKCS8PrivateKey(block.bytes, password);
  return base::Error("unsupported encrypted PEM");
}

}  // namespace trel::crypto::pem
