#include "crypto/kms/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "crypto/x25519/x25519.h"
#include "pemutil/certificate.h"
#include "pemutil/pem.h"

namespace trel::crypto::kms {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

bool Encrypted(const pemutil::PemBlock& block) {
  return block.type == "ENCRYPTED PRIVATE KEY" || block.headers.count("Proc-Type") > 0;
}

struct PasswordState {
  const SecretBytes* password = nullptr;
};

int PasswordCallback(char* buf, int size, int, void* u) {
  const SecretBytes* pw = static_cast<PasswordState*>(u)->password;
  if (pw == nullptr || static_cast<int>(pw->size()) > size) return -1;
  std::memcpy(buf, pw->data(), pw->size());
  return static_cast<int>(pw->size());
}

}  // namespace

SignerPtr AsSigner(const ObjectPtr& object) {
  if (auto evp = std::dynamic_pointer_cast<const EvpPrivateKey>(object)) {
    switch (evp->algorithm()) {
      case KeyAlgorithm::kRSA:
      case KeyAlgorithm::kECDSA:
      case KeyAlgorithm::kEd25519:
        return evp;
      default:
        return nullptr;
    }
  }
  if (auto x = std::dynamic_pointer_cast<const x25519::PrivateKey>(object)) return x;
  return nullptr;
}

DecrypterPtr AsDecrypter(const ObjectPtr& object) {
  auto evp = std::dynamic_pointer_cast<const EvpPrivateKey>(object);
  if (evp && evp->algorithm() == KeyAlgorithm::kRSA) return evp;
  return nullptr;
}

base::Result<ObjectPtr> ParseKey(std::string_view pem, const KeyPassword& password) {
  auto block = pemutil::DecodePem(pem, nullptr);
  if (!block) return base::Error("error decoding PEM: not a valid PEM encoded block");
  if (block->type == "CERTIFICATE") {
    auto cert = Certificate::FromDer(block->bytes);
    if (!cert.ok()) return cert.error();
    return ObjectPtr(std::move(*cert));
  }
  if (block->type == "PUBLIC KEY") {
    auto key = EvpPublicKey::FromDer(block->bytes);
    if (!key.ok()) return key.error();
    return ObjectPtr(std::move(*key));
  }
  if (block->type.find("PRIVATE KEY") == std::string::npos) {
    return base::Error("unsupported type '" + block->type + "'");
  }
  std::optional<SecretBytes> asked;
  PasswordState state;
  if (Encrypted(*block)) {
    if (password.password) {
      state.password = &*password.password;
    } else if (password.prompter) {
      auto pw = password.prompter(password.prompt);
      if (!pw.ok()) return pw.error();
      asked = std::move(*pw);
      state.password = &*asked;
    } else {
      return base::Error("error decoding PEM: file is password protected");
    }
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, &state)
                       : nullptr;
  if (pkey == nullptr) {
    ERR_clear_error();
    if (Encrypted(*block)) return base::Error("x509: decryption password incorrect");
    return base::Error("error parsing private key");
  }
  auto key = EvpPrivateKey::Adopt(pkey);
  if (!key.ok()) return key.error();
  return ObjectPtr(std::move(*key));
}

base::Result<ObjectPtr> ReadKey(const std::string& path, const KeyPassword& password) {
  auto data = pemutil::ReadFile(path);
  if (!data.ok()) return data.error();
  auto key = ParseKey(*data, password);
  if (!key.ok()) return base::Error::Wrap("error parsing " + path, key.error());
  return key;
}

}  // namespace trel::crypto::kms
