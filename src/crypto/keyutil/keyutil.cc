/*
 * Makes new private keys from a key type, curve or size, and unwraps parsed objects down to the
 * key they carry. Both public generators go through Generate, which picks a helper by key type;
 * each helper returns one object under two pointer types, so callers can use it as a key or as a
 * signer without a cast. ExtractKey works apart from that, by testing the object's dynamic type.
 */
#include "crypto/keyutil/keyutil.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "crypto/x25519/x25519.h"
#include "ossl/error.h"
#include "ossl/handles.h"

namespace trel::crypto::keyutil {
namespace {

using base::Error;
using base::Result;

using PkeyCtxPtr = ossl::EvpPkeyCtxPtr;

// A generated private key, seen both as a key and as a signer.
struct Generated {
  PrivateKeyPtr key;
  SignerPtr signer;
};

// Hands the caller's reference to Adopt, so callers must not free pkey afterwards. Both members of
// the result share ownership of the one adopted key.
Result<Generated> FromEvp(EVP_PKEY* pkey) {
  auto key = EvpPrivateKey::Adopt(pkey);
  if (!key.ok()) return key.error();
  return Generated{*key, *key};
}

Result<Generated> GenerateEC(std::string_view crv) {
  const char* group = nullptr;
  // The match is exact, so "p-256" is refused. Mapping to literals also gives EVP_EC_gen a
  // null-terminated string, which a string_view does not promise.
  if (crv == "P-256")
    group = "P-256";
  else if (crv == "P-384")
    group = "P-384";
  else if (crv == "P-521")
    group = "P-521";
  else
    return Error(fmt::format("invalid value for argument crv (crv: '{}')", crv));
  EVP_PKEY* pkey = EVP_EC_gen(group);
  if (!pkey)
    return Error::Wrap("error generating EC key",
                       ossl::TakeError({.if_empty = "key generation failed"}));
  return FromEvp(pkey);
}

Result<Generated> GenerateRSA(int bits) {
  // The limit is in bytes and the argument in bits: 256 * 8 = 2048, so 2047 is refused and 2048
  // passes. Zero and negative sizes fail here too, before OpenSSL is called.
  if (bits < kMinRSAKeyBytes * 8) {
    return Error(
        fmt::format("the size of the RSA key should be at least {} bits", kMinRSAKeyBytes * 8));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The chain stops at the first failing step, and a null context is caught before it is used. The
  // key is produced by the last step, so the error path has none to release.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
    return Error::Wrap("error generating RSA key",
                       ossl::TakeError({.if_empty = "key generation failed"}));
  }
  return FromEvp(pkey);
}

Result<Generated> GenerateOKP(std::string_view crv) {
  if (crv == "Ed25519") {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!pkey) {
      return Error::Wrap("error generating Ed25519 key",
                         ossl::TakeError({.if_empty = "key generation failed"}));
    }
    return FromEvp(pkey);
  }
  if (crv == "X25519") {
    auto pair = x25519::GenerateKey(SystemRandom());
    if (!pair.ok()) return Error::Wrap("error generating X25519 key", pair.error());
    // This key does not come from OpenSSL's key type, so it skips FromEvp; the one object again
    // fills both roles.
    return Generated{pair->private_key, pair->private_key};
  }
  return Error(fmt::format(
      "missing or invalid value for argument 'crv'. expected 'Ed25519' or 'X25519', but got '{}'",
      crv));
}

Result<Generated> Generate(std::string_view kty, std::string_view crv, int size) {
  // Key types are case-sensitive. EC ignores size, RSA ignores crv, and OKP ignores size, so an
  // unused argument is never checked.
  if (kty == "EC") return GenerateEC(crv);
  if (kty == "RSA") return GenerateRSA(size);
  if (kty == "OKP") return GenerateOKP(crv);
  return Error(fmt::format("unrecognized key type: {}", kty));
}

}  // namespace

Result<SignerPtr> GenerateSigner(std::string_view kty, std::string_view crv, int size) {
  auto g = Generate(kty, crv, size);
  if (!g.ok()) return g.error();
  return g->signer;
}

Result<KeyPair> GenerateKeyPair(std::string_view kty, std::string_view crv, int size) {
  auto g = Generate(kty, crv, size);
  if (!g.ok()) return g.error();
  return KeyPair{g->signer->Public(), g->key};
}

Result<ObjectPtr> ExtractKey(const ObjectPtr& object) {
  // The algorithms whose keys are handed back as they are.
  const auto extractable = [](KeyAlgorithm algorithm) {
    return algorithm == KeyAlgorithm::kRSA || algorithm == KeyAlgorithm::kECDSA ||
           algorithm == KeyAlgorithm::kEd25519 || algorithm == KeyAlgorithm::kX25519;
  };
  if (auto pub = std::dynamic_pointer_cast<const PublicKey>(object)) {
    // A public key with another algorithm, such as DSA, has already entered this branch, so it
    // skips the remaining tests and reaches the error at the end.
    if (extractable(pub->algorithm())) return object;
  } else if (auto priv = std::dynamic_pointer_cast<const PrivateKey>(object)) {
    if (extractable(priv->algorithm())) return object;
  } else if (std::dynamic_pointer_cast<const SymmetricKey>(object)) {
    return object;
  } else if (auto cert = std::dynamic_pointer_cast<const Certificate>(object)) {
    auto key = cert->PublicKey();
    if (!key.ok()) return key.error();
    return ObjectPtr(*key);
  } else if (auto csr = std::dynamic_pointer_cast<const CertificateRequest>(object)) {
    auto key = csr->PublicKey();
    if (!key.ok()) return key.error();
    return ObjectPtr(*key);
  } else if (auto certifier = std::dynamic_pointer_cast<const KeyCertifier>(object)) {
    // The certified key goes through the same tests again, so an error names the inner key's type
    // and not the certificate's. This test precedes the conversion one, so an object offering both
    // yields its certified key.
    return ExtractKey(certifier->CertifiedKey());
  } else if (auto conv = std::dynamic_pointer_cast<const PublicKeyConvertible>(object)) {
    auto key = conv->ToPublicKey();
    if (!key.ok()) return key.error();
    return ObjectPtr(*key);
  }
  // Casting a null pointer gives null in every branch above, so a null object ends here and is
  // reported as 'nil'.
  return Error(fmt::format("cannot extract the key from type '{}'",
                           object ? object->TypeName() : std::string("nil")));
}

}  // namespace trel::crypto::keyutil
