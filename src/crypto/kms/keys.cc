/*
 * Narrows objects to the signer or decrypter role and turns a password source into parser options.
 * SignerFrom and DecrypterFrom accept a whole result, so the outcome of ParseKey or ReadKey can be
 * passed straight in and its error comes back unchanged.
 */
#include "crypto/kms/keys.h"

#include <memory>
#include <vector>

#include "crypto/x25519/x25519.h"
#include "crypto/pem/keys/keys.h"

namespace trel::crypto::kms {

SignerPtr AsSigner(const ObjectPtr& object) {
  if (auto evp = std::dynamic_pointer_cast<const EvpPrivateKey>(object)) {
    // EvpPrivateKey implements Signer for every algorithm, so the cast alone proves nothing:
    // OpenSSL's X25519 form would pass it and then fail in Sign.
    switch (evp->algorithm()) {
      case KeyAlgorithm::kRSA:
      case KeyAlgorithm::kECDSA:
      case KeyAlgorithm::kEd25519: return evp;
      default: return nullptr;
    }
  }
  if (auto x = std::dynamic_pointer_cast<const x25519::PrivateKey>(object)) return x;
  return nullptr;
}

DecrypterPtr AsDecrypter(const ObjectPtr& object) {
  auto evp = std::dynamic_pointer_cast<const EvpPrivateKey>(object);
  // The algorithm decides here for the same reason: an ECDSA key is a Decrypter by type but cannot
  // decrypt.
  if (evp && evp->algorithm() == KeyAlgorithm::kRSA) return evp;
  return nullptr;
}

base::Result<SignerPtr> SignerFrom(const base::Result<ObjectPtr>& key, std::string_view field) {
  if (!key.ok()) return key.error();
  SignerPtr signer = AsSigner(*key);
  if (!signer) return base::Error(std::string(field) + " is not a crypto.Signer");
  return signer;
}

base::Result<DecrypterPtr> DecrypterFrom(const base::Result<ObjectPtr>& key,
                                         std::string_view field) {
  if (!key.ok()) return key.error();
  DecrypterPtr decrypter = AsDecrypter(*key);
  if (!decrypter) return base::Error(std::string(field) + " is not a crypto.Decrypter");
  return decrypter;
}

namespace {

std::vector<crypto::pem::Options> ParseOptions(const KeyPassword& password) {
  std::vector<crypto::pem::Options> opts;
  // This tests whether a password is present, not whether it has bytes, so an empty one still
  // keeps the prompter from being used.
  if (password.password) {
    opts.push_back(crypto::pem::WithPassword(password.password->view()));
  } else if (password.prompter) {
    opts.push_back(crypto::pem::WithPasswordPrompt(password.prompt, password.prompter));
  }
  return opts;
}

}  // namespace

base::Result<ObjectPtr> ParseKey(std::string_view pem, const KeyPassword& password) {
  return crypto::pem::ParseKey(pem, ParseOptions(password));
}

base::Result<ObjectPtr> ReadKey(const std::string& path, const KeyPassword& password) {
  return crypto::pem::Read(path, ParseOptions(password));
}

}  // namespace trel::crypto::kms
