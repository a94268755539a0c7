// The key type model of the toolkit: every parsed or generated object is an
// `Object` (certificates, certificate requests, public keys, private keys,
// symmetric keys, SSH keys), and keys that can sign or decrypt implement the
// `Signer` and `Decrypter` interfaces, which key managers implement as well.
//
// Objects are immutable after construction and held through
// std::shared_ptr<const T>; all methods are const and thread-safe. Private
// key bytes live in OpenSSL (which wipes them when the EVP_PKEY is freed) or
// in SecretBytes, wiped on release. The OpenSSL objects are held through the
// owning handles of ossl/handles.h: a copy of a key or certificate takes a
// reference of its own (*_up_ref), a certificate request (which OpenSSL does
// not count) cannot be copied.
#ifndef TREL_CRYPTO_KEY_KEY_H_
#define TREL_CRYPTO_KEY_KEY_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/key/secret.h"
#include "ossl/handles.h"

namespace trel::crypto {

// The kinds of key the toolkit knows.
enum class KeyAlgorithm {
  kRSA,
  kECDSA,  // P-256, P-384, P-521
  kEd25519,
  kECDH25519,  // OpenSSL's own X25519 key-agreement form (from PKCS #8/SPKI)
  kDSA,        // public keys only
  kX25519,     // the toolkit's X25519 keys with XEdDSA signatures (crypto/x25519)
};

// Anything Parse, ExtractKey or a key manager hands out.
class Object {
 public:
  virtual ~Object() = default;
  // A readable name of the object's type, for messages that name a type
  // ("rsa private key", "certificate", ...). See TypeNames in key.cc.
  virtual std::string TypeName() const = 0;
};
using ObjectPtr = std::shared_ptr<const Object>;

class PublicKey : public Object {
 public:
  virtual KeyAlgorithm algorithm() const = 0;
  // True only for a key of the same concrete type with the same value.
  virtual bool Equal(const PublicKey& other) const = 0;
  // The OpenSSL key, or nullptr for keys OpenSSL does not model (the
  // toolkit's X25519 keys). Owned by this object.
  virtual EVP_PKEY* evp() const { return nullptr; }
};
using PublicKeyPtr = std::shared_ptr<const PublicKey>;

class PrivateKey : public Object {
 public:
  virtual KeyAlgorithm algorithm() const = 0;
  virtual PublicKeyPtr Public() const = 0;
  virtual bool Equal(const PrivateKey& other) const = 0;
  virtual EVP_PKEY* evp() const { return nullptr; }
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// Hash identifiers of signing options; kNone means the data to sign is the
// whole message (Ed25519, XEdDSA) rather than a digest.
enum class Hash { kNone = 0, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };

// The OpenSSL digest of a hash, or nullptr for kNone.
const EVP_MD* HashMd(Hash hash);
// The digest length in bytes (0 for kNone).
size_t HashSize(Hash hash);
// The digest of `data`; kNone returns the data as it is.
std::string HashData(Hash hash, std::string_view data);

struct SignerOpts {
  Hash hash = Hash::kNone;
  // RSA only: RSASSA-PSS instead of PKCS #1 v1.5; the salt length -1 means
  // "as long as the hash".
  bool pss = false;
  int pss_salt_length = -1;
};

// A private key (or a key held elsewhere) that can report its public key and
// sign. Sign takes a digest made with opts.hash, or the whole message when
// opts.hash is kNone. RSA signatures are PKCS #1 v1.5 (or PSS), ECDSA ones
// ASN.1 DER, Ed25519 and XEdDSA ones 64 bytes. Randomness comes from the
// platform's source. Implementations must be thread-safe.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKeyPtr Public() const = 0;
  virtual base::Result<std::string> Sign(std::string_view data, const SignerOpts& opts) const = 0;
};
using SignerPtr = std::shared_ptr<const Signer>;

struct DecrypterOpts {
  // RSA: OAEP with this hash (for both the label and MGF1), else PKCS #1 v1.5.
  bool oaep = false;
  Hash oaep_hash = Hash::kSHA256;
  std::string oaep_label;
};

class Decrypter {
 public:
  virtual ~Decrypter() = default;
  virtual PublicKeyPtr Public() const = 0;
  virtual base::Result<SecretBytes> Decrypt(std::string_view ciphertext,
                                            const DecrypterOpts& opts) const = 0;
};
using DecrypterPtr = std::shared_ptr<const Decrypter>;

// A key that OpenSSL models. Holds its own reference to the EVP_PKEY; a
// copy takes another.
class EvpPublicKey final : public PublicKey {
 public:
  // Takes one reference of `pkey` (not up-referenced). Errors for a key type
  // outside KeyAlgorithm: "unsupported key type <OpenSSL name>".
  static base::Result<std::shared_ptr<const EvpPublicKey>> Adopt(EVP_PKEY* pkey);
  // SubjectPublicKeyInfo DER.
  static base::Result<std::shared_ptr<const EvpPublicKey>> FromDer(std::string_view der);
  EvpPublicKey(const EvpPublicKey& other)
      : pkey_(ossl::UpRef(other.pkey_.get())), alg_(other.alg_) {}
  EvpPublicKey& operator=(const EvpPublicKey&) = delete;

  std::string TypeName() const override;
  KeyAlgorithm algorithm() const override { return alg_; }
  bool Equal(const PublicKey& other) const override;
  EVP_PKEY* evp() const override { return pkey_.get(); }

  // SubjectPublicKeyInfo DER.
  base::Result<std::string> MarshalPKIX() const;
  // RSA/DSA size in bits; ECDSA curve size in bits; 256 for Ed25519/X25519.
  int Bits() const;
  // "P-256", "P-384", "P-521" for ECDSA; empty otherwise.
  std::string Curve() const;

 private:
  EvpPublicKey(ossl::EvpPkeyPtr pkey, KeyAlgorithm alg) : pkey_(std::move(pkey)), alg_(alg) {}
  ossl::EvpPkeyPtr pkey_;
  KeyAlgorithm alg_;
};

// A private key that OpenSSL models: RSA, ECDSA, Ed25519 (sign), RSA
// (decrypt) and the OpenSSL X25519 form (neither). Holds its own reference
// to the EVP_PKEY; a copy takes another.
class EvpPrivateKey final : public PrivateKey, public Signer, public Decrypter {
 public:
  // Takes one reference of `pkey`, which must hold a private key. Errors as
  // EvpPublicKey::Adopt; DSA private keys are refused.
  static base::Result<std::shared_ptr<const EvpPrivateKey>> Adopt(EVP_PKEY* pkey);
  // PKCS #8 PrivateKeyInfo DER.
  static base::Result<std::shared_ptr<const EvpPrivateKey>> FromPkcs8(std::string_view der);
  // A 32-byte Ed25519 seed.
  static base::Result<std::shared_ptr<const EvpPrivateKey>> Ed25519FromSeed(std::string_view seed);
  EvpPrivateKey(const EvpPrivateKey& other)
      : pkey_(ossl::UpRef(other.pkey_.get())), alg_(other.alg_), pub_(other.pub_) {}
  EvpPrivateKey& operator=(const EvpPrivateKey&) = delete;

  std::string TypeName() const override;
  KeyAlgorithm algorithm() const override { return alg_; }
  PublicKeyPtr Public() const override;
  bool Equal(const PrivateKey& other) const override;
  EVP_PKEY* evp() const override { return pkey_.get(); }

  // Errors: "<type name> cannot sign" (X25519 form), "ed25519: cannot sign
  // hashed message", "digest length does not match the hash", OpenSSL's.
  base::Result<std::string> Sign(std::string_view data, const SignerOpts& opts) const override;
  // RSA only; others: "<type name> cannot decrypt".
  base::Result<SecretBytes> Decrypt(std::string_view ciphertext,
                                    const DecrypterOpts& opts) const override;

  // PKCS #8 PrivateKeyInfo DER (wiped on release).
  base::Result<SecretBytes> MarshalPkcs8() const;

 private:
  EvpPrivateKey(ossl::EvpPkeyPtr pkey, KeyAlgorithm alg, PublicKeyPtr pub)
      : pkey_(std::move(pkey)), alg_(alg), pub_(std::move(pub)) {}
  ossl::EvpPkeyPtr pkey_;
  KeyAlgorithm alg_;
  PublicKeyPtr pub_;
};

// Raw symmetric key bytes ("symmetric key").
class SymmetricKey final : public Object {
 public:
  explicit SymmetricKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  std::string TypeName() const override { return "symmetric key"; }
  const SecretBytes& bytes() const { return bytes_; }

 private:
  SecretBytes bytes_;
};

// A parsed X.509 certificate ("certificate"). Holds its own reference; a
// copy takes another.
class Certificate final : public Object {
 public:
  explicit Certificate(ossl::X509Ptr x509) : x509_(std::move(x509)) {}
  static base::Result<std::shared_ptr<const Certificate>> FromDer(std::string_view der);
  Certificate(const Certificate& other) : x509_(ossl::UpRef(other.x509_.get())) {}
  Certificate& operator=(const Certificate&) = delete;
  std::string TypeName() const override { return "certificate"; }
  X509* get() const { return x509_.get(); }
  // The subject public key.
  base::Result<PublicKeyPtr> PublicKey() const;

 private:
  ossl::X509Ptr x509_;
};

// A parsed PKCS #10 certificate request ("certificate request"). Owns its
// X509_REQ; move-only, as OpenSSL keeps no count of a request's references.
class CertificateRequest final : public Object {
 public:
  explicit CertificateRequest(ossl::X509ReqPtr req) : req_(std::move(req)) {}
  static base::Result<std::shared_ptr<const CertificateRequest>> FromDer(std::string_view der);
  std::string TypeName() const override { return "certificate request"; }
  X509_REQ* get() const { return req_.get(); }
  base::Result<PublicKeyPtr> PublicKey() const;

 private:
  ossl::X509ReqPtr req_;
};

// Objects that convert to an ordinary public key (SSH public keys).
class PublicKeyConvertible {
 public:
  virtual ~PublicKeyConvertible() = default;
  virtual base::Result<PublicKeyPtr> ToPublicKey() const = 0;
};

// Objects that certify another key (SSH certificates).
class KeyCertifier {
 public:
  virtual ~KeyCertifier() = default;
  virtual ObjectPtr CertifiedKey() const = 0;
};

}  // namespace trel::crypto

#endif  // TREL_CRYPTO_KEY_KEY_H_
