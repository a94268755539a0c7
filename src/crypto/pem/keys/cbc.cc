/*
 * Decrypts CBC data and tells a wrong password from other failures. DecryptCbc obtains its cipher
 * through FetchCbcCipher, which picks the default library context or, for table entries marked
 * legacy, the separate one held by LegacyContext. It then checks the padding itself, and a
 * mismatch becomes the error that IsIncorrectPassword later recognises by its text.
 */
#include "crypto/pem/keys/cbc.h"

#include <openssl/provider.h>

#include <memory>

#include <fmt/format.h>

#include "ossl/error.h"
#include "ossl/handles.h"
#include "crypto/pem/keys/decrypt.h"

namespace trel::crypto::pem {
namespace {

constexpr CbcCipher kCiphers[] = {
    {"DES-CBC", 8, 8, true},        {"DES-EDE3-CBC", 24, 8, false}, {"AES-128-CBC", 16, 16, false},
    {"AES-192-CBC", 24, 16, false}, {"AES-256-CBC", 32, 16, false},
};

// A library context with the legacy provider (single DES), made on first
// use and kept for the life of the process; the default context stays as
// it is.
struct LegacyContext {
  ossl::OsslLibCtxPtr ctx;
  std::string error;
  LegacyContext() : ctx(OSSL_LIB_CTX_new()) {
    // Once a provider is loaded explicitly, OpenSSL no longer falls back to the default one by
    // itself, so both are loaded.
    if (!ctx || !OSSL_PROVIDER_load(ctx.get(), "legacy") ||
        !OSSL_PROVIDER_load(ctx.get(), "default")) {
      // The reason is kept and the context dropped; a null ctx marks the failure for later calls,
      // which do not try again.
      error = ossl::TakeError({.if_empty = "cannot load the provider"}).Text();
      ctx.reset();
    }
  }
};

const LegacyContext& Legacy() {
  static const LegacyContext* legacy = new LegacyContext();
  return *legacy;
}

}  // namespace

const CbcCipher* CbcCipherByName(std::string_view name) {
  // The match is exact, case included. The result points into the static table, so it stays valid
  // and must not be freed.
  for (const CbcCipher& c : kCiphers) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

base::Result<ossl::EvpCipherPtr> FetchCbcCipher(const CbcCipher& cipher) {
  OSSL_LIB_CTX* ctx = nullptr;
  if (cipher.legacy) {
    const LegacyContext& legacy = Legacy();
    if (!legacy.ctx) {
      return base::Error(
          fmt::format("{} needs OpenSSL's legacy provider: {}", cipher.name, legacy.error));
    }
    ctx = legacy.ctx.get();
  }
  ossl::EvpCipherPtr c(EVP_CIPHER_fetch(ctx, cipher.name, nullptr));
  if (!c) return ossl::TakeError({.if_empty = fmt::format("cipher {} unavailable", cipher.name)});
  return c;
}

base::Result<crypto::SecretBytes> DecryptCbc(const CbcCipher& cipher,
                                             const crypto::SecretBytes& key, std::string_view iv,
                                             std::string_view data) {
  auto fetched = FetchCbcCipher(cipher);
  if (!fetched.ok()) return fetched.error();
  ossl::EvpCipherPtr c = std::move(fetched).value();
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // EVP_DecryptUpdate may need up to one block more than its input length.
  crypto::SecretBytes out(data.size() + static_cast<size_t>(cipher.block_size));
  int n1 = 0, n2 = 0;
  // With padding turned off, the final call removes nothing and fails when the data is not a whole
  // number of blocks.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), c.get(), key.data(),
                          reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return ossl::TakeError({.if_empty = "decryption failed"});
  }
  size_t len = static_cast<size_t>(n1 + n2);
  // PKCS #5 padding: n = last byte, 1 <= n <= block size, n <= length, and
  // the last n bytes all equal n.
  if (len == 0) return IncorrectPasswordError();
  // For a 16-byte result ending in 04 04 04 04, pad is 4, bytes 12 to 15 are compared and 12 bytes
  // remain. A wrong key can pass by chance, for instance when the last byte happens to be 01, so
  // success does not prove the password right.
  uint8_t pad = out.data()[len - 1];
  if (pad == 0 || pad > cipher.block_size || pad > len) return IncorrectPasswordError();
  for (size_t i = len - pad; i < len; ++i) {
    if (out.data()[i] != pad) return IncorrectPasswordError();
  }
  out.Truncate(len - pad);
  return out;
}

base::Error IncorrectPasswordError() { return base::Error(std::string(kIncorrectPasswordText)); }

bool IsIncorrectPassword(const base::Error& error) {
  // Wrapping the error with more context keeps it recognisable, as long as it stays the innermost
  // cause; copying its text into a longer message does not.
  for (const base::Error* e = &error; e; e = e->cause()) {
    if (e->message() == kIncorrectPasswordText && e->cause() == nullptr) return true;
  }
  return false;
}

}  // namespace trel::crypto::pem
