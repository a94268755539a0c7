/*
 * Implements X25519 keys, key agreement and XEdDSA signatures, which let a Montgomery key pair
 * sign. Signing turns the private key into an Edwards point A with sign bit 0 and its scalar a,
 * then makes an Ed25519-style signature with them. ConvertMont takes the public route, from the
 * Montgomery u to the same A, so a verifier needs only the X25519 public key. Curve and scalar
 * work uses libsodium, once SodiumReady has succeeded; hashing and the field arithmetic of
 * ConvertMont use OpenSSL.
 */
#include "crypto/x25519/x25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace trel::crypto::x25519 {
namespace {

using base::Error;
using base::Result;

// libsodium must be initialised once before use; sodium_init is itself
// thread-safe and idempotent.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Scalar buffers wiped on every return path.
struct Wiped32 {
  uint8_t b[32] = {0};
  ~Wiped32() { sodium_memzero(b, sizeof b); }
};
struct Wiped64 {
  uint8_t b[64] = {0};
  ~Wiped64() { sodium_memzero(b, sizeof b); }
};

// The XEdDSA calculate_key_pair: A (sign bit clear) and the scalar a with
// a·B = A.
bool CalculateKeyPair(const uint8_t priv[32], uint8_t A[32], uint8_t a[32]) {
  // The reduction below reads 64 bytes, so the key fills the low half and the upper half stays
  // zero.
  Wiped64 wide;
  std::memcpy(wide.b, priv, 32);
  // X25519 clamping: clear the low three bits and bit 255, set bit 254. A key with first byte 0x07
  // and last byte 0x80 gets 0x00 and 0x40 there.
  wide.b[0] &= 248;
  wide.b[31] &= 127;
  wide.b[31] |= 64;
  Wiped32 k;
  crypto_core_ed25519_scalar_reduce(k.b, wide.b);
  // k is clamped and then reduced modulo L; clamping it again would change it, hence the noclamp
  // call.
  if (crypto_scalarmult_ed25519_base_noclamp(A, k.b) != 0) return false;
  // A Montgomery u carries no sign, so the sign is fixed at 0. Negating the scalar gives -A, whose
  // encoding differs from A's only in the top bit; with just one of the two steps, point and
  // scalar would disagree.
  if (A[31] & 0x80) {
    crypto_core_ed25519_scalar_negate(a, k.b);
    A[31] &= 0x7f;
  } else {
    std::memcpy(a, k.b, 32);
  }
  return true;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// SHA-512 of the concatenated parts, reduced modulo L.
bool HashToScalar(std::initializer_list<std::string_view> parts, uint8_t out[32]) {
  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha512(), nullptr) != 1) return false;
  for (std::string_view p : parts) {
    if (EVP_DigestUpdate(md.ctx, p.data(), p.size()) != 1) return false;
  }
  Wiped64 digest;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md.ctx, digest.b, &n) != 1 || n != 64) return false;
  crypto_core_ed25519_scalar_reduce(out, digest.b);
  return true;
}

std::string_view View(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* v = BN_new();
  ~Bn() { BN_free(v); }
};

// The XEdDSA convert_mont: the Edwards y = (u - 1) / (u + 1) mod p of a
// Montgomery u, with sign bit 0, checked to be on edwards25519.
Result<std::string> ConvertMont(const uint8_t u_bytes[32]) {
  uint8_t le[32];
  std::memcpy(le, u_bytes, 32);
  // X25519 ignores the top bit of u. Values from p up are still possible and are reduced by
  // BN_nnmod: p + 1 is taken as 1.
  le[31] &= 0x7f;
  BnCtx ctx;
  Bn p, u, num, den, y, y2, t, d, one, e;
  if (!ctx.ctx || !p.v || !u.v || !num.v || !den.v || !y.v || !y2.v || !t.v || !d.v || !one.v ||
      !e.v) {
    return Error("x25519: out of memory");
  }
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p.v, 255) && BN_sub_word(p.v, 19) && BN_one(one.v) &&
            BN_lebin2bn(le, 32, u.v) && BN_nnmod(u.v, u.v, p.v, ctx.ctx) &&
            BN_mod_sub(num.v, u.v, one.v, p.v, ctx.ctx) &&
            BN_mod_add(den.v, u.v, one.v, p.v, ctx.ctx);
  if (!ok) return Error("x25519: field arithmetic failed");
  // (u + 1) = 0 has no inverse; like the usual field inversion (x^(p-2)), it
  // gives 0, so y = 0.
  if (BN_is_zero(den.v)) {
    BN_zero(y.v);
  } else {
    // For u = 9, the X25519 base point, num is 8 and den is 10, so y is 4/5 mod p, the Ed25519
    // base point.
    if (!BN_mod_inverse(t.v, den.v, p.v, ctx.ctx) || !BN_mod_mul(y.v, num.v, t.v, p.v, ctx.ctx)) {
      return Error("x25519: field arithmetic failed");
    }
  }
  // On the curve when x^2 = (y^2 - 1) / (d y^2 + 1) has a root: Euler's
  // criterion on the quotient.
  Bn d_num, d_den, v, ex;
  // num, den and t are reused here; only y is still needed from above. d y^2 + 1 has an inverse
  // for every y, since -1/d is not a square modulo p. ex is (p - 1) / 2.
  ok = BN_set_word(d_num.v, 121665) && BN_sub(d_num.v, p.v, d_num.v) &&
       BN_set_word(d_den.v, 121666) && BN_mod_inverse(t.v, d_den.v, p.v, ctx.ctx) &&
       BN_mod_mul(d.v, d_num.v, t.v, p.v, ctx.ctx) && BN_mod_sqr(y2.v, y.v, p.v, ctx.ctx) &&
       BN_mod_sub(num.v, y2.v, one.v, p.v, ctx.ctx) && BN_mod_mul(den.v, d.v, y2.v, p.v, ctx.ctx) &&
       BN_mod_add(den.v, den.v, one.v, p.v, ctx.ctx) && BN_mod_inverse(t.v, den.v, p.v, ctx.ctx) &&
       BN_mod_mul(v.v, num.v, t.v, p.v, ctx.ctx) && BN_sub(ex.v, p.v, one.v) &&
       BN_rshift1(ex.v, ex.v) && BN_mod_exp(e.v, v.v, ex.v, p.v, ctx.ctx);
  if (!ok) return Error("x25519: field arithmetic failed");
  // e is 1 for a nonzero square, 0 for zero and p - 1 for a non-square. u = 0 gives y = p - 1 and
  // y^2 = 1, so e is 0 and the key passes.
  if (!BN_is_zero(e.v) && !BN_is_one(e.v))
    return Error("x25519: invalid public key: not on the curve");
  std::string out(32, '\0');
  if (BN_bn2lebinpad(y.v, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return Error("x25519: field arithmetic failed");
  }
  out[31] = static_cast<char>(out[31] & 0x7f);
  return out;
}

}  // namespace

// ---- PublicKey

Result<PublicKeyPtr> PublicKey::FromBytes(std::string_view bytes) {
  if (bytes.size() != kKeySize) {
    return Error(fmt::format("x25519: bad public key length: {}", bytes.size()));
  }
  std::array<uint8_t, 32> u;
  std::memcpy(u.data(), bytes.data(), 32);
  return PublicKeyPtr(new PublicKey(u));
}

bool PublicKey::Equal(const crypto::PublicKey& other) const {
  auto* o = dynamic_cast<const PublicKey*>(&other);
  return o && o->u_ == u_;
}

Result<std::string> PublicKey::ToEd25519() const { return ConvertMont(u_.data()); }

// ---- PrivateKey

Result<PrivateKeyPtr> PrivateKey::FromBytes(std::string_view bytes) {
  if (bytes.size() != kKeySize) {
    return Error(fmt::format("x25519: bad private key length: {}", bytes.size()));
  }
  if (!SodiumReady()) return Error("x25519: libsodium initialisation failed");
  std::array<uint8_t, 32> u;
  if (crypto_scalarmult_curve25519_base(u.data(), U8(bytes)) != 0) {
    return Error("x25519: invalid private key");
  }
  auto pub = PublicKey::FromBytes(View(u.data(), 32));
  if (!pub.ok()) return pub.error();
  // The secret is kept unclamped, as given: libsodium clamps inside the multiplication and
  // CalculateKeyPair clamps its own copy.
  return PrivateKeyPtr(new PrivateKey(SecretBytes(bytes), *pub));
}

bool PrivateKey::Equal(const crypto::PrivateKey& other) const {
  auto* o = dynamic_cast<const PrivateKey*>(&other);
  return o && o->secret_ == secret_;
}

Result<SecretBytes> PrivateKey::SharedKey(std::string_view peer) const {
  if (peer.size() != kKeySize) {
    return Error(fmt::format("x25519: bad peer public key length: {}", peer.size()));
  }
  SecretBytes out(32);
  // libsodium returns nonzero when the shared value is all zero, which a low-order peer point
  // causes whatever the private key.
  if (crypto_scalarmult_curve25519(out.data(), secret_.data(), U8(peer)) != 0) {
    return Error("x25519: bad input point: low order point");
  }
  return out;
}

Result<std::string> PrivateKey::Sign(std::string_view message, const SignerOpts& opts) const {
  return Sign(SystemRandom(), message, opts);
}

Result<std::string> PrivateKey::Sign(const RandomSource& rand, std::string_view message,
                                     const SignerOpts& opts) const {
  // Signing hashes the message itself, in two separate passes, so it takes the message and not a
  // digest.
  if (opts.hash != Hash::kNone) return Error("x25519: cannot sign hashed message");
  return x25519::Sign(rand, secret_.view(), message);
}

// ---- functions

Result<KeyPair> GenerateKey(const RandomSource& rand) {
  SecretBytes secret(32);
  TREL_RETURN_IF_ERROR(rand(std::span<uint8_t>(secret.data(), secret.size())));
  auto priv = PrivateKey::FromBytes(secret.view());
  if (!priv.ok()) return priv.error();
  return KeyPair{(*priv)->PublicKey().value(), *priv};
}

Result<std::string> Sign(const RandomSource& rand, std::string_view priv,
                         std::string_view message) {
  if (priv.size() != kKeySize) {
    return Error(fmt::format("x25519: bad private key length: {}", priv.size()));
  }
  if (!SodiumReady()) return Error("x25519: libsodium initialisation failed");
  uint8_t A[32];
  Wiped32 a;
  if (!CalculateKeyPair(U8(priv), A, a.b)) return Error("x25519: invalid private key");

  Wiped64 Z;
  // Fresh randomness goes into the nonce r along with the secret scalar, so signing one message
  // twice gives different signatures.
  TREL_RETURN_IF_ERROR(rand(std::span<uint8_t>(Z.b, sizeof Z.b)));

  static const uint8_t kPrefix[32] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Wiped32 r;
  // The prefix sets this nonce hash apart from the challenge hash below, which starts with R.
  if (!HashToScalar({View(kPrefix, 32), View(a.b, 32), message, View(Z.b, 64)}, r.b)) {
    return Error("x25519: hashing failed");
  }
  uint8_t R[32];
  if (crypto_scalarmult_ed25519_base_noclamp(R, r.b) != 0) return Error("x25519: signing failed");
  Wiped32 h;
  // R, A, message is the Ed25519 order, so an ordinary Ed25519 verifier given A computes the same
  // h.
  if (!HashToScalar({View(R, 32), View(A, 32), message}, h.b)) {
    return Error("x25519: hashing failed");
  }
  Wiped32 ha, s;
  // s = r + h·a mod L, so that s·B = R + h·A, the equation a verifier checks. This holds only if r
  // is the very scalar that produced R, hence noclamp there too.
  crypto_core_ed25519_scalar_mul(ha.b, h.b, a.b);
  crypto_core_ed25519_scalar_add(s.b, r.b, ha.b);
  std::string sig(64, '\0');
  std::memcpy(sig.data(), R, 32);
  std::memcpy(sig.data() + 32, s.b, 32);
  return sig;
}

}  // namespace trel::crypto::x25519
