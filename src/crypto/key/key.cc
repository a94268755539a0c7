// Type names given by TypeName():
//   "rsa public key", "rsa private key", "ecdsa public key",
//   "ecdsa private key", "ed25519 public key", "ed25519 private key",
//   "ecdh x25519 public key", "ecdh x25519 private key" (OpenSSL's X25519
//   form), "dsa public key", "symmetric key", "certificate",
//   "certificate request"; crypto/x25519 adds "x25519 public key" and
//   "x25519 private key", crypto/sshutil its SSH types.
#include "crypto/key/key.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <memory>

#include <fmt/format.h>

#include "ossl/error.h"
#include "ossl/handles.h"

namespace trel::crypto {
namespace {

using base::Error;
using base::Result;

using PkeyCtxPtr = ossl::EvpPkeyCtxPtr;
using MdCtxPtr = ossl::EvpMdCtxPtr;
using PkeyPtr = ossl::EvpPkeyPtr;

// Decides which keys this library accepts: both Adopt functions call it, so a key type or curve
// refused here cannot become an EvpPublicKey or EvpPrivateKey.
Result<KeyAlgorithm> AlgorithmOf(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
    // Keys restricted to PSS are reported as plain RSA, so callers cannot tell the two apart by
    // algorithm.
    case EVP_PKEY_RSA_PSS: return KeyAlgorithm::kRSA;
    case EVP_PKEY_EC: {
      char name[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                         &len) != 1) {
        return Error("unsupported elliptic curve");
      }
      std::string_view n(name, len);
      // Accepts both the OpenSSL and the NIST spelling of the three curves. Others, such as
      // secp256k1, are refused by name. Curve() relies on this restriction.
      if (n == "prime256v1" || n == "secp384r1" || n == "secp521r1" || n == "P-256" ||
          n == "P-384" || n == "P-521") {
        return KeyAlgorithm::kECDSA;
      }
      return Error(fmt::format("unsupported elliptic curve {}", n));
    }
    case EVP_PKEY_ED25519: return KeyAlgorithm::kEd25519;
    case EVP_PKEY_X25519: return KeyAlgorithm::kECDH25519;
    case EVP_PKEY_DSA: return KeyAlgorithm::kDSA;
    default: {
      // The name can be null, and formatting a null C string would be invalid.
      const char* name = EVP_PKEY_get0_type_name(pkey);
      return Error(fmt::format("unsupported key type {}", name ? name : "unknown"));
    }
  }
}

std::string AlgorithmWord(KeyAlgorithm alg) {
  switch (alg) {
    case KeyAlgorithm::kRSA: return "rsa";
    case KeyAlgorithm::kECDSA: return "ecdsa";
    case KeyAlgorithm::kEd25519: return "ed25519";
    case KeyAlgorithm::kECDH25519: return "ecdh x25519";
    case KeyAlgorithm::kDSA: return "dsa";
    // AlgorithmOf does not produce this value: an OpenSSL X25519 key is kECDH25519 there.
    case KeyAlgorithm::kX25519: return "x25519";
  }
  return "unknown";
}

// Copies the public half of a private key into a key of its own.
Result<PkeyPtr> PublicHalf(EVP_PKEY* priv) {
  unsigned char* der = nullptr;
  // Encoding as SubjectPublicKeyInfo and decoding again leaves the private part behind, so the
  // result can be handed out without exposing it.
  int n = i2d_PUBKEY(priv, &der);
  if (n <= 0) return ossl::TakeError({.if_empty = "cannot encode the public key"});
  // d2i_PUBKEY advances the pointer it is given, so a copy is used and `der` still points to the
  // start when it is freed.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  if (!pub) return ossl::TakeError({.if_empty = "cannot decode the public key"});
  return PkeyPtr(pub);
}

}  // namespace

// ---- EvpPublicKey

Result<std::shared_ptr<const EvpPublicKey>> EvpPublicKey::Adopt(EVP_PKEY* pkey) {
  // Takes ownership before anything can fail, so the key is freed on the error paths too and
  // callers must not free it after this call.
  PkeyPtr owned(pkey);
  auto alg = AlgorithmOf(pkey);
  if (!alg.ok()) return alg.error();
  return std::shared_ptr<const EvpPublicKey>(new EvpPublicKey(std::move(owned), *alg));
}

Result<std::shared_ptr<const EvpPublicKey>> EvpPublicKey::FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey) return ossl::TakeError({.if_empty = "invalid public key"});
  // The decoder stops at the end of the structure and ignores what follows. A 91-byte P-256 key
  // followed by a newline leaves p at 91 of 92 bytes and is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("trailing data after public key");
  }
  // release() hands over the only ownership; passing get() instead would free the key twice.
  return Adopt(pkey.release());
}

std::string EvpPublicKey::TypeName() const { return AlgorithmWord(alg_) + " public key"; }

bool EvpPublicKey::Equal(const PublicKey& other) const {
  auto* o = dynamic_cast<const EvpPublicKey*>(&other);
  // EVP_PKEY_eq also returns negative values, for differing or unsupported types, which would
  // count as true without the comparison to 1.
  return o && o->alg_ == alg_ && EVP_PKEY_eq(pkey_.get(), o->pkey_.get()) == 1;
}

Result<std::string> EvpPublicKey::MarshalPKIX() const {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pkey_.get(), &der);
  if (n <= 0) return ossl::TakeError({.if_empty = "cannot encode the public key"});
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

int EvpPublicKey::Bits() const { return EVP_PKEY_get_bits(pkey_.get()); }

std::string EvpPublicKey::Curve() const {
  if (alg_ != KeyAlgorithm::kECDSA) return "";
  // The bit size identifies the curve because AlgorithmOf admits only three, each of a different
  // size. Accepting another 256-bit curve there would make this name it P-256.
  switch (EVP_PKEY_get_bits(pkey_.get())) {
    case 256: return "P-256";
    case 384: return "P-384";
    case 521: return "P-521";
  }
  return "";
}

// ---- EvpPrivateKey

Result<std::shared_ptr<const EvpPrivateKey>> EvpPrivateKey::Adopt(EVP_PKEY* pkey) {
  PkeyPtr owned(pkey);
  auto alg = AlgorithmOf(pkey);
  if (!alg.ok()) return alg.error();
  // DSA is accepted as a public key only.
  if (*alg == KeyAlgorithm::kDSA) return Error("unsupported key type DSA private key");
  // The public half is extracted once, at construction, so Public() can return a shared object
  // without a chance of failure.
  auto pub = PublicHalf(pkey);
  if (!pub.ok()) return pub.error();
  auto pub_key = EvpPublicKey::Adopt(pub->release());
  if (!pub_key.ok()) return pub_key.error();
  return std::shared_ptr<const EvpPrivateKey>(new EvpPrivateKey(std::move(owned), *alg, *pub_key));
}

Result<std::shared_ptr<const EvpPrivateKey>> EvpPrivateKey::FromPkcs8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Pkcs8PrivKeyInfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return ossl::TakeError({.if_empty = "invalid PKCS #8 private key"});
  // The first step only parses the PKCS #8 wrapper; this one reads the key inside it, so an
  // unknown algorithm or malformed key fails here.
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info.get());
  if (!pkey) return ossl::TakeError({.if_empty = "invalid PKCS #8 private key"});
  return Adopt(pkey);
}

Result<std::shared_ptr<const EvpPrivateKey>> EvpPrivateKey::Ed25519FromSeed(std::string_view seed) {
  // The seed is the 32-byte private value from which OpenSSL derives the public key. The 64-byte
  // form that appends the public key is refused.
  if (seed.size() != 32) return Error("ed25519: bad seed length");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!pkey) return ossl::TakeError({.if_empty = "ed25519: invalid seed"});
  return Adopt(pkey);
}

std::string EvpPrivateKey::TypeName() const { return AlgorithmWord(alg_) + " private key"; }

PublicKeyPtr EvpPrivateKey::Public() const { return pub_; }

bool EvpPrivateKey::Equal(const PrivateKey& other) const {
  auto* o = dynamic_cast<const EvpPrivateKey*>(&other);
  if (!o || o->alg_ != alg_) return false;
  // Same public half and same private encoding.
  if (EVP_PKEY_eq(pkey_.get(), o->pkey_.get()) != 1) return false;
  // EVP_PKEY_eq compares public components only, so the private parts are compared through their
  // encodings. If either cannot be encoded, the keys count as different.
  auto a = MarshalPkcs8();
  auto b = o->MarshalPkcs8();
  return a.ok() && b.ok() && *a == *b;
}

// What `data` means depends on the key: Ed25519 signs the whole message, while RSA and ECDSA sign
// a digest the caller has already computed with opts.hash.
Result<std::string> EvpPrivateKey::Sign(std::string_view data, const SignerOpts& opts) const {
  if (alg_ == KeyAlgorithm::kEd25519) {
    if (opts.hash != Hash::kNone) return Error("ed25519: cannot sign hashed message");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // The digest argument must be null, as Ed25519 does its own hashing and OpenSSL rejects an
    // explicit one.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) {
      return ossl::TakeError({.if_empty = "ed25519: cannot sign"});
    }
    // An Ed25519 signature is 64 bytes long.
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      return ossl::TakeError({.if_empty = "ed25519: cannot sign"});
    }
    sig.resize(len);
    return sig;
  }
  // Turns away X25519 keys, which only do key agreement.
  if (alg_ != KeyAlgorithm::kRSA && alg_ != KeyAlgorithm::kECDSA) {
    return Error(TypeName() + " cannot sign");
  }
  if (opts.hash == Hash::kNone) return Error(TypeName() + " signs digests only: name the hash");
  // Catches a message passed in place of its digest, unless it happens to have the right length:
  // with kSHA256 the data must be exactly 32 bytes.
  if (data.size() != HashSize(opts.hash)) return Error("digest length does not match the hash");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  // OpenSSL does not hash here, but it needs the digest's name: PKCS #1 v1.5 padding embeds it in
  // the signature.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), HashMd(opts.hash)) != 1) {
    return ossl::TakeError({.if_empty = "cannot sign"});
  }
  if (alg_ == KeyAlgorithm::kRSA) {
    int pad = opts.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
    // Padding has to be set before the salt length and MGF1 digest, since OpenSSL accepts those
    // only when the mode fits.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1)
      return ossl::TakeError({.if_empty = "cannot sign"});
    if (opts.pss) {
      // A negative length means a salt as long as the digest, 32 bytes for SHA-256. Zero is kept
      // and gives an unsalted signature.
      int salt = opts.pss_salt_length < 0 ? RSA_PSS_SALTLEN_DIGEST : opts.pss_salt_length;
      if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), HashMd(opts.hash)) != 1) {
        return ossl::TakeError({.if_empty = "cannot sign"});
      }
    }
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // With a null output this only reports the largest possible signature size.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return ossl::TakeError({.if_empty = "cannot sign"});
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                    data.size()) != 1) {
    return ossl::TakeError({.if_empty = "cannot sign"});
  }
  // An ECDSA signature is DER and varies in length: P-256 reserves 72 bytes but often needs 70 or
  // 71. The unused tail must go, or it would become part of the signature.
  sig.resize(len);
  return sig;
}

Result<SecretBytes> EvpPrivateKey::Decrypt(std::string_view ciphertext,
                                           const DecrypterOpts& opts) const {
  // Among the supported keys only RSA can decrypt directly.
  if (alg_ != KeyAlgorithm::kRSA) return Error(TypeName() + " cannot decrypt");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1)
    return ossl::TakeError({.if_empty = "cannot decrypt"});
  if (opts.oaep) {
    // One hash serves both the label digest and MGF1. The sender must have used the same for both,
    // or decryption fails.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), HashMd(opts.oaep_hash)) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), HashMd(opts.oaep_hash)) != 1) {
      return ossl::TakeError({.if_empty = "cannot decrypt"});
    }
    if (!opts.oaep_label.empty()) {
      // On success the context takes over the label and frees it with OpenSSL's allocator, so it
      // gets a copy from OPENSSL_memdup rather than the caller's buffer.
      void* label = OPENSSL_memdup(opts.oaep_label.data(), opts.oaep_label.size());
      if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(
                        ctx.get(), label, static_cast<int>(opts.oaep_label.size())) != 1) {
        // The context did not take the label, so it is still owned here. Freeing null after a
        // failed allocation is harmless.
        OPENSSL_free(label);
        return ossl::TakeError({.if_empty = "cannot decrypt"});
      }
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return ossl::TakeError({.if_empty = "cannot decrypt"});
  }
  auto in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t len = 0;
  // Asks for the buffer size, which is the modulus size: 256 bytes for a 2048-bit key.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, ciphertext.size()) != 1) {
    return ossl::TakeError({.if_empty = "cannot decrypt"});
  }
  SecretBytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in, ciphertext.size()) != 1) {
    return ossl::TakeError({.if_empty = "decryption error"});
  }
  // The plaintext is shorter than the buffer: OAEP with SHA-256 and a 2048-bit key carries at most
  // 256 - 2·32 - 2 = 190 bytes. `len` now holds the real length.
  out.Truncate(len);
  return out;
}

Result<SecretBytes> EvpPrivateKey::MarshalPkcs8() const {
  ossl::Pkcs8PrivKeyInfoPtr info(EVP_PKEY2PKCS8(pkey_.get()));
  if (!info) return ossl::TakeError({.if_empty = "cannot encode the private key"});
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (n <= 0) return ossl::TakeError({.if_empty = "cannot encode the private key"});
  SecretBytes out(std::string_view(reinterpret_cast<char*>(der), n));
  // The temporary encoding contains the private key, so it is wiped as it is freed.
  OPENSSL_clear_free(der, n);
  return out;
}

// ---- Certificate, CertificateRequest

Result<std::shared_ptr<const Certificate>> Certificate::FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return ossl::TakeError({.if_empty = "invalid certificate"});
  // As for public keys, the whole input has to be one structure, so a second certificate appended
  // to the first is an error.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("trailing data after certificate");
  }
  return std::make_shared<const Certificate>(std::move(x));
}

// The key's algorithm is first judged here, so a certificate with an unsupported key can still be
// parsed by FromDer and fails only when its key is asked for.
Result<PublicKeyPtr> Certificate::PublicKey() const {
  // X509_get_pubkey returns a reference of its own, which Adopt can take over. The get0 variant
  // only lends the key and would lead to a double free here.
  EVP_PKEY* pkey = X509_get_pubkey(x509_.get());
  if (!pkey) return ossl::TakeError({.if_empty = "cannot read the certificate's public key"});
  auto key = EvpPublicKey::Adopt(pkey);
  if (!key.ok()) return key.error();
  return PublicKeyPtr(*key);
}

Result<std::shared_ptr<const CertificateRequest>> CertificateRequest::FromDer(
    std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509ReqPtr r(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!r) return ossl::TakeError({.if_empty = "invalid certificate request"});
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("trailing data after certificate request");
  }
  return std::make_shared<const CertificateRequest>(std::move(r));
}

Result<PublicKeyPtr> CertificateRequest::PublicKey() const {
  // Also a new reference, handed on to Adopt.
  EVP_PKEY* pkey = X509_REQ_get_pubkey(req_.get());
  if (!pkey) return ossl::TakeError({.if_empty = "cannot read the request's public key"});
  auto key = EvpPublicKey::Adopt(pkey);
  if (!key.ok()) return key.error();
  return PublicKeyPtr(*key);
}

}  // namespace trel::crypto
