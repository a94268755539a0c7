/*
 * Turns raw key numbers and points into OpenSSL keys wrapped as EvpPublicKey or EvpPrivateKey.
 * Except for Ed25519, which is read from raw bytes, a builder passes named parameters to FromData,
 * which has OpenSSL import them. Checks on the values run before the import, and the EC checks
 * that need a finished key run after it. The key then goes to Adopt, which owns it from that
 * moment, whether it succeeds or not.
 */
#include "crypto/key/build.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fmt/format.h>

#include "ossl/error.h"
#include "ossl/handles.h"

namespace trel::crypto {
namespace {

using base::Error;
using base::Result;

// Key material: wiped when freed.
using BnPtr = ossl::SecretBignumPtr;

// Reads an unsigned big-endian number: bytes 01 00 give 256, and leading zero bytes change
// nothing. Empty input gives zero, not null; null means the allocation failed.
BnPtr Bn(std::string_view bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// Builds an EVP_PKEY of `type` from the parameters `fill` pushes.
template <typename Fill>
EVP_PKEY* FromData(const char* type, int selection, Fill fill) {
  // The builder keeps pointers to pushed bignums and strings until OSSL_PARAM_BLD_to_param runs,
  // so whatever `fill` pushes must outlive that call. The lambdas below push values held by their
  // calling function, which satisfies this.
  ossl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !fill(bld.get())) return nullptr;
  ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  // The tests run left to right, so a null params or ctx is caught before OpenSSL sees it.
  // `selection` decides whether private parameters are imported too.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) {
    return nullptr;
  }
  // Ownership passes to the caller, who has to free the key or give it to Adopt.
  return pkey;
}

// OpenSSL's fromdata accepts points without checking them; the check
// context does.
bool CheckPublic(EVP_PKEY* pkey) {
  // For an EC key this rejects the point at infinity, coordinates out of range and points that do
  // not satisfy the curve equation.
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Maps the NIST names to the names OpenSSL uses for the same groups. The match is exact, so
// "p-256" yields null and the callers report an unsupported curve.
const char* GroupName(std::string_view curve) {
  if (curve == "P-256") return "prime256v1";
  if (curve == "P-384") return "secp384r1";
  if (curve == "P-521") return "secp521r1";
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const EvpPublicKey>> RsaPublicKeyFromParts(std::string_view n,
                                                                  std::string_view e) {
  BnPtr bn(Bn(n)), be(Bn(e));
  // An empty n or e arrives here as zero, so this also catches missing parts.
  if (!bn || !be || BN_is_zero(bn.get()) || BN_is_zero(be.get()))
    return Error("invalid RSA public key");
  EVP_PKEY* pkey = FromData("RSA", EVP_PKEY_PUBLIC_KEY, [&](OSSL_PARAM_BLD* b) {
    return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be.get());
  });
  if (!pkey) return ossl::TakeError({.if_empty = "invalid RSA public key"});
  return EvpPublicKey::Adopt(pkey);
}

Result<std::shared_ptr<const EvpPrivateKey>> RsaPrivateKeyFromParts(
    std::string_view n, std::string_view e, std::string_view d, std::string_view p,
    std::string_view q, std::string_view iqmp) {
  BnPtr bn(Bn(n)), be(Bn(e)), bd(Bn(d)), bp(Bn(p)), bq(Bn(q)), biqmp(Bn(iqmp));
  // `t` is scratch space: it holds p·q, then p-1, then q-1, so the order of the steps below
  // matters.
  BnPtr dmp1(BN_new()), dmq1(BN_new()), t(BN_new()), qinv(BN_new());
  ossl::BnCtxPtr ctx(BN_CTX_new());
  if (!bn || !be || !bd || !bp || !bq || !biqmp || !dmp1 || !dmq1 || !t || !qinv || !ctx) {
    return Error("invalid RSA private key");
  }
  // Asks OpenSSL for its constant-time paths where it has them, since the reductions below work on
  // the private exponent.
  BN_set_flags(bd.get(), BN_FLG_CONSTTIME);
  // A factor of 1 would make p-1 or q-1 zero, which cannot serve as a modulus.
  if (BN_is_zero(bp.get()) || BN_is_zero(bq.get()) || BN_is_one(bp.get()) || BN_is_one(bq.get())) {
    return Error("invalid RSA private key");
  }
  // n = p·q, dmp1 = d mod (p-1), dmq1 = d mod (q-1), iqmp = q^-1 mod p.
  bool ok = BN_mul(t.get(), bp.get(), bq.get(), ctx.get()) && BN_cmp(t.get(), bn.get()) == 0 &&
            BN_sub(t.get(), bp.get(), BN_value_one()) &&
            BN_mod(dmp1.get(), bd.get(), t.get(), ctx.get()) &&
            BN_sub(t.get(), bq.get(), BN_value_one()) &&
            BN_mod(dmq1.get(), bd.get(), t.get(), ctx.get()) &&
            BN_mod_inverse(qinv.get(), bq.get(), bp.get(), ctx.get()) &&
            BN_cmp(qinv.get(), biqmp.get()) == 0;
  // With p=11, q=5, n=55 and d=27: the product matches n, dmp1 = 27 mod 10 = 7, dmq1 = 27 mod 4 =
  // 3, and qinv = 9 because 5·9 = 45 = 4·11 + 1. An iqmp other than 9 is refused.
  if (!ok) return Error("invalid RSA private key");
  // The order of the factors counts: FACTOR1 is p and goes with EXPONENT1 = d mod (p-1), and the
  // coefficient is the inverse of q modulo p. Swapping p and q alone would give wrong CRT results.
  EVP_PKEY* pkey = FromData("RSA", EVP_PKEY_KEYPAIR, [&](OSSL_PARAM_BLD* b) {
    return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, bd.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, biqmp.get());
  });
  if (!pkey) return ossl::TakeError({.if_empty = "invalid RSA private key"});
  return EvpPrivateKey::Adopt(pkey);
}

Result<std::shared_ptr<const EvpPublicKey>> DsaPublicKeyFromParts(std::string_view p,
                                                                  std::string_view q,
                                                                  std::string_view g,
                                                                  std::string_view y) {
  // p, q and g are the domain parameters and y is the public value. There is no private
  // counterpart, as EvpPrivateKey::Adopt refuses DSA.
  BnPtr bp(Bn(p)), bq(Bn(q)), bg(Bn(g)), by(Bn(y));
  if (!bp || !bq || !bg || !by) return Error("invalid DSA public key");
  EVP_PKEY* pkey = FromData("DSA", EVP_PKEY_PUBLIC_KEY, [&](OSSL_PARAM_BLD* b) {
    return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_P, bp.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_Q, bq.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_G, bg.get()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PUB_KEY, by.get());
  });
  if (!pkey) return ossl::TakeError({.if_empty = "invalid DSA public key"});
  return EvpPublicKey::Adopt(pkey);
}

Result<std::shared_ptr<const EvpPublicKey>> EcPublicKeyFromPoint(std::string_view curve,
                                                                 std::string_view point) {
  const char* group = GroupName(curve);
  if (!group) return Error(fmt::format("unsupported elliptic curve {}", curve));
  // 0x04 marks an uncompressed point, x and y in full: for P-256, 1 + 32 + 32 = 65 bytes.
  // Compressed points, which start with 02 or 03, are refused. The length itself is left to the
  // import.
  if (point.empty() || point[0] != 0x04) return Error("invalid curve point");
  // A length of 0 for the group name tells OpenSSL to measure the string itself; the point may
  // contain zero bytes, so it needs its explicit size.
  EVP_PKEY* pkey = FromData("EC", EVP_PKEY_PUBLIC_KEY, [&](OSSL_PARAM_BLD* b) {
    return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
           OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  });
  if (!pkey) return Error("invalid curve point");
  if (!CheckPublic(pkey)) {
    // No smart pointer owns the key yet, so this path frees it by hand. After Adopt that would be
    // a double free.
    EVP_PKEY_free(pkey);
    return Error("invalid curve point");
  }
  return EvpPublicKey::Adopt(pkey);
}

Result<std::shared_ptr<const EvpPrivateKey>> EcPrivateKeyFromParts(std::string_view curve,
                                                                   std::string_view point,
                                                                   std::string_view d) {
  const char* group = GroupName(curve);
  if (!group) return Error(fmt::format("unsupported elliptic curve {}", curve));
  if (point.empty() || point[0] != 0x04) return Error("invalid curve point");
  BnPtr bd(Bn(d));
  if (!bd) return Error("invalid EC private key");
  EVP_PKEY* pkey = FromData("EC", EVP_PKEY_KEYPAIR, [&](OSSL_PARAM_BLD* b) {
    return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
           OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size()) &&
           OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, bd.get());
  });
  if (!pkey) return ossl::TakeError({.if_empty = "invalid EC private key"});
  ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Multiplies the generator by d and compares the result with the given point. A match also
  // proves that the point is on the curve, so CheckPublic is not needed here.
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    // The context holds its own reference, so the key may be released while ctx is still in scope.
    EVP_PKEY_free(pkey);
    return Error("invalid EC private key");
  }
  return EvpPrivateKey::Adopt(pkey);
}

Result<std::shared_ptr<const EvpPublicKey>> Ed25519PublicKeyFromBytes(std::string_view key) {
  // Checked first because the call below passes a fixed length of 32 and would read past a shorter
  // view.
  if (key.size() != 32)
    return Error(fmt::format("invalid size {} for Ed25519 public key", key.size()));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32);
  if (!pkey) return ossl::TakeError({.if_empty = "invalid Ed25519 public key"});
  return EvpPublicKey::Adopt(pkey);
}

}  // namespace trel::crypto
