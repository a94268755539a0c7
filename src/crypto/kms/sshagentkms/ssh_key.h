// Conversion of an SSH public key blob (RFC 4253 "ssh-rsa", RFC 5656
// "ecdsa-sha2-nistp*", RFC 8709 "ssh-ed25519") into an ordinary public key.
#ifndef TREL_CRYPTO_KMS_SSHAGENTKMS_SSH_KEY_H_
#define TREL_CRYPTO_KMS_SSHAGENTKMS_SSH_KEY_H_

#include <string_view>

#include "base/result.h"
#include "crypto/key/key.h"

namespace trel::crypto::kms::sshagentkms {

// Errors: "ssh: malformed public key", "ssh: unsupported key type <format>".
base::Result<PublicKeyPtr> ParseSSHPublicKey(std::string_view blob);

}  // namespace trel::crypto::kms::sshagentkms

#endif  // TREL_CRYPTO_KMS_SSHAGENTKMS_SSH_KEY_H_
