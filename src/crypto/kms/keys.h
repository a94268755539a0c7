// What a key manager reads and what counts as a signer or a decrypter among
// the objects of the key type model.
#ifndef TREL_CRYPTO_KMS_KEYS_H_
#define TREL_CRYPTO_KMS_KEYS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/key/secret.h"
#include "crypto/kms/kms.h"

namespace trel::crypto::kms {

// The signer behind `object`: RSA, ECDSA and Ed25519 private keys and the
// toolkit's X25519 private keys; nullptr for anything else.
SignerPtr AsSigner(const ObjectPtr& object);
// The decrypter behind `object`: RSA private keys; nullptr otherwise.
DecrypterPtr AsDecrypter(const ObjectPtr& object);

// The signer behind a key a request gave in its field `field` (as
// "signingKeyPEM"): the key's error, or "<field> is not a crypto.Signer".
base::Result<SignerPtr> SignerFrom(const base::Result<ObjectPtr>& key, std::string_view field);
// As SignerFrom, for decrypters: "<field> is not a crypto.Decrypter".
base::Result<DecrypterPtr> DecrypterFrom(const base::Result<ObjectPtr>& key,
                                         std::string_view field);

// How an encrypted key gets its password: a given one (even empty) first,
// else the prompter with `prompt`, else none.
struct KeyPassword {
  std::optional<SecretBytes> password;
  PasswordPrompter prompter;
  std::string prompt;
};

// crypto::pem::ParseKey of `pem` with the password options (a certificate gives
// its public key); its errors unchanged.
base::Result<ObjectPtr> ParseKey(std::string_view pem, const KeyPassword& password);
// crypto::pem::Read of the file with the password options (a certificate stays a
// certificate); its errors unchanged.
base::Result<ObjectPtr> ReadKey(const std::string& path, const KeyPassword& password);

}  // namespace trel::crypto::kms

#endif  // TREL_CRYPTO_KMS_KEYS_H_
