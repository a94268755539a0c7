/*
 * Turns an SSH wire-format public key blob into a key object backed by OpenSSL. The leading format
 * string selects the branch, and each branch reads its own fields and requires the blob to end
 * there. Ed25519 keys are built directly from their raw bytes, while ECDSA and RSA fields go into
 * an OpenSSL parameter list that FromData turns into a key.
 */
#include "crypto/kms/sshagentkms/ssh_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

#include "crypto/sshagent/wire.h"

namespace trel::crypto::kms::sshagentkms {
namespace {

// Makes an OpenSSL free function part of the unique_ptr type, so each early return below releases
// what was built so far.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

base::Error Malformed() { return base::Error("ssh: malformed public key"); }

// `type` is the OpenSSL key type name, "EC" or "RSA" here. The caller keeps ownership of the
// builder, whose pushed values must still be alive at this call, since the builder refers to them
// until OSSL_PARAM_BLD_to_param copies them out.
base::Result<PublicKeyPtr> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  // The null checks come first, so a failed allocation stops the chain before either pointer is
  // used.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Error(OpenSslError("ssh: malformed public key"));
  }
  auto key = EvpPublicKey::Adopt(pkey);
  if (!key.ok()) return key.error();
  return PublicKeyPtr(std::move(*key));
}

}  // namespace

base::Result<PublicKeyPtr> ParseSSHPublicKey(std::string_view blob) {
  sshagent::Reader r(blob);
  std::string_view format;
  if (!r.String(&format)) return Malformed();
  if (format == "ssh-ed25519") {
    std::string_view pk;
    // An Ed25519 public key is exactly 32 bytes; trailing data after it makes the blob malformed.
    if (!r.String(&pk) || pk.size() != 32 || !r.empty()) return Malformed();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
    if (pkey == nullptr) return Malformed();
    auto key = EvpPublicKey::Adopt(pkey);
    if (!key.ok()) return key.error();
    return PublicKeyPtr(std::move(*key));
  }
  if (format.substr(0, 16) == "ecdsa-sha2-nistp") {
    std::string_view curve, point;
    if (!r.String(&curve) || !r.String(&point) || !r.empty()) return Malformed();
    const char* group = curve == "nistp256"   ? "P-256"
                        : curve == "nistp384" ? "P-384"
                        : curve == "nistp521" ? "P-521"
                                              : nullptr;
    // The curve is named twice in the blob and both must agree. "ecdsa-sha2-" is 11 characters, so
    // "ecdsa-sha2-nistp256" leaves "nistp256" to match the curve field; paired with "nistp384" it
    // is rejected.
    if (group == nullptr || format.substr(11) != curve) return Malformed();
    BldPtr bld(OSSL_PARAM_BLD_new());
    // A size of 0 lets OpenSSL measure the group name itself. The point is pushed in its encoded
    // form, so one that does not decode on the curve makes FromData fail.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
      return Malformed();
    }
    return FromData("EC", bld.get());
  }
  if (format == "ssh-rsa") {
    std::string_view e, n;
    // SSH integers are signed and big-endian, so a set top bit in the first byte means a negative
    // number. A positive value that would start that way carries a leading zero byte: 0x80 is sent
    // as 00 80. BN_bin2bn ignores that zero.
    if (!r.String(&e) || !r.String(&n) || !r.empty() || e.empty() || n.empty() ||
        (e[0] & 0x80) || (n[0] & 0x80)) {
      return Malformed();
    }
    BnPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                         static_cast<int>(e.size()), nullptr));
    BnPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                         static_cast<int>(n.size()), nullptr));
    // The builder keeps pointers to bn_n and bn_e, so both must outlive the FromData call.
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn_e || !bn_n || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
      return Malformed();
    }
    return FromData("RSA", bld.get());
  }
  return base::Error("ssh: unsupported key type " + std::string(format));
}

}  // namespace trel::crypto::kms::sshagentkms
