// X25519 keys that also sign, with XEdDSA (the Signal scheme), so that an
// X25519 key can act as a signer like any other private key.
//
// Keys are 32-byte strings: the public key a little-endian Montgomery
// u-coordinate, the private key an X25519 secret kept unclamped as generated
// (clamped wherever it is used as a scalar). Immutable; thread-safe.
#ifndef TREL_CRYPTO_X25519_X25519_H_
#define TREL_CRYPTO_X25519_X25519_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/key/random.h"
#include "crypto/key/secret.h"

namespace trel::crypto::x25519 {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

class PublicKey final : public crypto::PublicKey {
 public:
  // Error unless 32 bytes: "x25519: bad public key length: <n>".
  static base::Result<std::shared_ptr<const PublicKey>> FromBytes(std::string_view bytes);

  std::string TypeName() const override { return "x25519 public key"; }
  KeyAlgorithm algorithm() const override { return KeyAlgorithm::kX25519; }
  // Same type and the same bytes.
  bool Equal(const crypto::PublicKey& other) const override;

  std::string_view bytes() const {
    return std::string_view(reinterpret_cast<const char*>(u_.data()), u_.size());
  }
  // The Ed25519 public key (32 bytes) that verifies this key's XEdDSA
  // signatures. Error when the converted point is not on the curve.
  base::Result<std::string> ToEd25519() const;

 private:
  explicit PublicKey(const std::array<uint8_t, 32>& u) : u_(u) {}
  std::array<uint8_t, 32> u_;
};
using PublicKeyPtr = std::shared_ptr<const PublicKey>;

class PrivateKey final : public crypto::PrivateKey, public Signer {
 public:
  // Error unless 32 bytes: "x25519: bad private key length: <n>".
  static base::Result<std::shared_ptr<const PrivateKey>> FromBytes(std::string_view bytes);

  std::string TypeName() const override { return "x25519 private key"; }
  KeyAlgorithm algorithm() const override { return KeyAlgorithm::kX25519; }
  // The public key as a generic key (an x25519::PublicKey).
  crypto::PublicKeyPtr Public() const override { return pub_; }
  bool Equal(const crypto::PrivateKey& other) const override;

  // The public key, X25519(private key, 9).
  base::Result<PublicKeyPtr> PublicKey() const { return pub_; }
  // X25519(private key, peer). Errors: a peer of the wrong length, a
  // low-order peer point (all-zero result).
  base::Result<SecretBytes> SharedKey(std::string_view peer) const;
  // XEdDSA signature of the whole message; opts naming a hash fail with
  // "x25519: cannot sign hashed message". Z from the system random source.
  base::Result<std::string> Sign(std::string_view message, const SignerOpts& opts) const override;
  base::Result<std::string> Sign(const RandomSource& rand, std::string_view message,
                                 const SignerOpts& opts) const;

  const SecretBytes& bytes() const { return secret_; }

 private:
  PrivateKey(SecretBytes secret, PublicKeyPtr pub)
      : secret_(std::move(secret)), pub_(std::move(pub)) {}
  SecretBytes secret_;
  PublicKeyPtr pub_;
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

struct KeyPair {
  PublicKeyPtr public_key;
  PrivateKeyPtr private_key;
};

// Reads exactly 32 bytes from `rand` (its error is returned unchanged) as
// the private key.
base::Result<KeyPair> GenerateKey(const RandomSource& rand);

// The XEdDSA signature (R || s, 64 bytes) of `message` with the 32-byte
// private key `priv`, Z read from `rand` (its error returned unchanged).
// Error for another length: "x25519: bad private key length: <n>".
base::Result<std::string> Sign(const RandomSource& rand, std::string_view priv,
                               std::string_view message);

}  // namespace trel::crypto::x25519

#endif  // TREL_CRYPTO_X25519_X25519_H_
