// Keys from their mathematical parts (big-endian magnitudes), as SSH and
// other raw formats carry them. Each checks what OpenSSL checks on import
// (EC points on the curve, sizes); errors name the key kind.
#ifndef TREL_CRYPTO_KEY_BUILD_H_
#define TREL_CRYPTO_KEY_BUILD_H_

#include <memory>
#include <string_view>

#include "base/result.h"
#include "crypto/key/key.h"

namespace trel::crypto {

base::Result<std::shared_ptr<const EvpPublicKey>> RsaPublicKeyFromParts(std::string_view n,
                                                                        std::string_view e);
// The CRT exponents are computed from d, p and q; iqmp is checked.
base::Result<std::shared_ptr<const EvpPrivateKey>> RsaPrivateKeyFromParts(
    std::string_view n, std::string_view e, std::string_view d, std::string_view p,
    std::string_view q, std::string_view iqmp);
base::Result<std::shared_ptr<const EvpPublicKey>> DsaPublicKeyFromParts(std::string_view p,
                                                                        std::string_view q,
                                                                        std::string_view g,
                                                                        std::string_view y);
// `curve` is "P-256", "P-384" or "P-521"; `point` an uncompressed SEC 1 point.
// Error for a point off the curve: "invalid curve point".
base::Result<std::shared_ptr<const EvpPublicKey>> EcPublicKeyFromPoint(std::string_view curve,
                                                                       std::string_view point);
// Also checks that d·G is `point`.
base::Result<std::shared_ptr<const EvpPrivateKey>> EcPrivateKeyFromParts(std::string_view curve,
                                                                         std::string_view point,
                                                                         std::string_view d);
// 32 bytes, else "invalid size <n> for Ed25519 public key".
base::Result<std::shared_ptr<const EvpPublicKey>> Ed25519PublicKeyFromBytes(std::string_view key);

}  // namespace trel::crypto

#endif  // TREL_CRYPTO_KEY_BUILD_H_
