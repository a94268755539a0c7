// The software key manager ("softkms"): keys in PEM files or PEM text, and
// keys generated in memory. Stateless; thread-safe.
#ifndef TREL_CRYPTO_KMS_SOFTKMS_SOFTKMS_H_
#define TREL_CRYPTO_KMS_SOFTKMS_SOFTKMS_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/kms/kms.h"

namespace trel::crypto::kms::softkms {

// The file a key name stands for: for "softkms:..." the "path" attribute, or
// else the opaque part ("softkms:/x" has none: ""); any other text as it is.
std::string Filename(std::string_view name);

class SoftKMS final : public KeyManager, public Decrypting {
 public:
  // Never fails.
  static base::Result<std::unique_ptr<KeyManager>> New(const Context& ctx, const Options& opts);

  base::Status Close() override { return base::Status::Ok(); }

  // Generates a key for the request's signature algorithm (RSA of `bits`,
  // 3072 when 0; EC P-256/384/521; Ed25519) in memory. Errors: "softKMS does
  // not support signature algorithm '<name>'", the generator's own.
  base::Result<CreateKeyResponse> CreateKey(const CreateKeyRequest& req) override;

  // The ready signer, else the key of `signing_key_pem`, else of the file
  // Filename(`signing_key`). Errors: "signingKeyPEM is not a
  // crypto.Signer", "signingKey is not a crypto.Signer", "failed to load
  // softKMS: please define signingKeyPEM or signingKey", the parser's own.
  base::Result<SignerPtr> CreateSigner(const CreateSignerRequest& req) override;

  // As CreateSigner for decryption keys (RSA). Errors: "decryptorKeyPEM is
  // not a crypto.Decrypter", "decryptionKey is not a crypto.Decrypter",
  // "failed to load softKMS: please define decryptionKeyPEM or
  // decryptionKey".
  base::Result<DecrypterPtr> CreateDecrypter(const CreateDecrypterRequest& req) override;

  // The public key in the file Filename(`name`) (read without a password): a
  // certificate's key, a public key, or a private key's public key. Error:
  // "unsupported public key type <type name>".
  base::Result<PublicKeyPtr> GetPublicKey(const GetPublicKeyRequest& req) override;
};

// Registers "softkms".
void Register();

}  // namespace trel::crypto::kms::softkms

#endif  // TREL_CRYPTO_KMS_SOFTKMS_SOFTKMS_H_
