// Key generation by key type and curve or size, and extraction of the key
// from any parsed object. Thread-safe.
#ifndef TREL_CRYPTO_KEYUTIL_KEYUTIL_H_
#define TREL_CRYPTO_KEYUTIL_KEYUTIL_H_

#include <string_view>

#include "base/result.h"
#include "crypto/key/key.h"

namespace trel::crypto::keyutil {

// The smallest RSA key generated, in bytes (2048 bits).
constexpr int kMinRSAKeyBytes = 256;

// A new key: key type "EC" with curve "P-256", "P-384" or "P-521"; "RSA" with
// `size` bits (at least 2048); "OKP" with curve "Ed25519" or "X25519" (an
// x25519::PrivateKey). Errors, all exact:
//   "invalid value for argument crv (crv: '<crv>')"
//   "the size of the RSA key should be at least 2048 bits"
//   "missing or invalid value for argument 'crv'. expected 'Ed25519' or
//    'X25519', but got '<crv>'"
//   "unrecognized key type: <kty>"
//   "error generating EC key: ..." (RSA, Ed25519, X25519 alike).
// The returned object is the private key (a crypto::PrivateKey as well).
base::Result<SignerPtr> GenerateSigner(std::string_view kty, std::string_view crv, int size);

struct KeyPair {
  PublicKeyPtr public_key;
  PrivateKeyPtr private_key;  // also a Signer
};

// GenerateSigner, then its public key.
base::Result<KeyPair> GenerateKeyPair(std::string_view kty, std::string_view crv, int size);

// The key of `object`: RSA, ECDSA, Ed25519 public and private keys, the
// x25519 keys and symmetric keys are returned unchanged; a certificate or
// certificate request yields its subject public key; a KeyCertifier (SSH
// certificate) the key it certifies, extracted in turn; a
// PublicKeyConvertible (SSH public key) its converted key. Anything else
// (null included): "cannot extract the key from type '<type name>'".
base::Result<ObjectPtr> ExtractKey(const ObjectPtr& object);

}  // namespace trel::crypto::keyutil

#endif  // TREL_CRYPTO_KEYUTIL_KEYUTIL_H_
