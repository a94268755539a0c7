/*
 * Serves keys from PEM text, PEM files and in-memory generation through the key manager interface.
 * Signers and decrypters load along the same path: a ready object is returned at once, otherwise
 * PEM text, or a file whose path comes from Filename, is read with the password settings from
 * PasswordFor and converted to the wanted kind of key. CreateKey generates a pair and places its
 * signer in a request that CreateSigner later hands straight back. The manager holds no state, so
 * its calls need no particular order.
 */
#include "crypto/kms/softkms/softkms.h"

#include <map>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/keys.h"
#include "crypto/kms/uri.h"

namespace trel::crypto::kms::softkms {
namespace {

struct KeyAttributes {
  const char* type;
  const char* curve;
};

// The map is built on first use and never deleted, so the reference stays valid even while other
// statics are being destroyed. CreateKey refuses an algorithm that has no row, so a new enum value
// needs one here. kUnspecified has a row: a request that names no algorithm gets an EC P-256 key.
const std::map<SignatureAlgorithm, KeyAttributes>& AlgorithmAttributes() {
  static const auto* table = new std::map<SignatureAlgorithm, KeyAttributes>{
      {SignatureAlgorithm::kUnspecified, {"EC", "P-256"}},
      {SignatureAlgorithm::kSHA256WithRSA, {"RSA", ""}},
      {SignatureAlgorithm::kSHA384WithRSA, {"RSA", ""}},
      {SignatureAlgorithm::kSHA512WithRSA, {"RSA", ""}},
      {SignatureAlgorithm::kSHA256WithRSAPSS, {"RSA", ""}},
      {SignatureAlgorithm::kSHA384WithRSAPSS, {"RSA", ""}},
      {SignatureAlgorithm::kSHA512WithRSAPSS, {"RSA", ""}},
      {SignatureAlgorithm::kECDSAWithSHA256, {"EC", "P-256"}},
      {SignatureAlgorithm::kECDSAWithSHA384, {"EC", "P-384"}},
      {SignatureAlgorithm::kECDSAWithSHA512, {"EC", "P-521"}},
      {SignatureAlgorithm::kPureEd25519, {"OKP", "Ed25519"}},
  };
  return *table;
}

// A password that is present wins even when it is empty, and the prompter is then left out. With
// neither, the result names no password source. The secret is cloned because the request is const
// and keeps its own.
KeyPassword PasswordFor(const std::optional<SecretBytes>& password,
                        const PasswordPrompter& prompter, const char* prompt) {
  KeyPassword out;
  if (password) {
    out.password = password->Clone();
  } else if (prompter) {
    out.prompter = prompter;
    out.prompt = prompt;
  }
  return out;
}

}  // namespace

// "softkms:path=/k/a.pem" gives "/k/a.pem". "softkms:a.pem" has no path attribute and gives its
// opaque part, "a.pem". Plain "a.pem" has no scheme, so the parse fails and the text itself is the
// file name.
std::string Filename(std::string_view name) {
  auto u = uri::ParseWithScheme(kSoftKMS, name);
  if (!u.ok()) return std::string(name);
  std::string path = u->Get("path");
  if (!path.empty()) return path;
  return u->url.opaque;
}

base::Result<std::unique_ptr<KeyManager>> SoftKMS::New(const Context&, const Options&) {
  return std::unique_ptr<KeyManager>(new SoftKMS());
}

base::Result<CreateKeyResponse> SoftKMS::CreateKey(const CreateKeyRequest& req) {
  const auto& table = AlgorithmAttributes();
  auto it = table.find(req.signature_algorithm);
  if (it == table.end()) {
    return base::Error("softKMS does not support signature algorithm '" +
                       SignatureAlgorithmName(req.signature_algorithm) + "'");
  }
  int bits = req.bits;
  // The type is compared as a string_view because == on two const char* values compares addresses.
  // Only RSA gets a default size; for other types `bits` is passed on as given.
  if (std::string_view(it->second.type) == "RSA" && bits == 0) bits = 3072;
  auto pair = keyutil::GenerateKeyPair(it->second.type, it->second.curve, bits);
  if (!pair.ok()) return pair.error();
  SignerPtr signer = AsSigner(pair->private_key);
  if (!signer) {
    return base::Error("softKMS createKey result is not a crypto.Signer: type " +
                       pair->private_key->TypeName());
  }
  CreateKeyResponse out;
  out.name = Filename(req.name);
  out.public_key = pair->public_key;
  out.private_key = pair->private_key;
  // With the signer already set, CreateSigner returns it from its first check and looks at no
  // other field.
  out.create_signer_request.signer = std::move(signer);
  return out;
}

base::Result<SignerPtr> SoftKMS::CreateSigner(const CreateSignerRequest& req) {
  const KeyPassword password = PasswordFor(req.password, req.password_prompter,
                                           "Please enter the password to decrypt the signing key");
  if (req.signer) return req.signer;
  // PEM text wins over a file name when both are set. The label passed along names the request
  // field in the "is not a crypto.Signer" error.
  if (!req.signing_key_pem.empty()) {
    return SignerFrom(ParseKey(req.signing_key_pem, password), "signingKeyPEM");
  }
  if (!req.signing_key.empty()) {
    return SignerFrom(ReadKey(Filename(req.signing_key), password), "signingKey");
  }
  return base::Error("failed to load softKMS: please define signingKeyPEM or signingKey");
}

base::Result<DecrypterPtr> SoftKMS::CreateDecrypter(const CreateDecrypterRequest& req) {
  const KeyPassword password =
      PasswordFor(req.password, req.password_prompter,
                  "Please enter the password to decrypt the decryption key");
  if (req.decrypter) return req.decrypter;
  if (!req.decryption_key_pem.empty()) {
    return DecrypterFrom(ParseKey(req.decryption_key_pem, password), "decryptorKeyPEM");
  }
  if (!req.decryption_key.empty()) {
    return DecrypterFrom(ReadKey(Filename(req.decryption_key), password), "decryptionKey");
  }
  return base::Error("failed to load softKMS: please define decryptionKeyPEM or decryptionKey");
}

base::Result<PublicKeyPtr> SoftKMS::GetPublicKey(const GetPublicKeyRequest& req) {
  // An empty KeyPassword carries neither a password nor a prompter, so this call cannot ask the
  // user for anything.
  auto object = ReadKey(Filename(req.name), KeyPassword{});
  if (!object.ok()) return object.error();
  if (auto cert = std::dynamic_pointer_cast<const Certificate>(*object)) return cert->PublicKey();
  if (auto pub = std::dynamic_pointer_cast<const PublicKey>(*object)) {
    switch (pub->algorithm()) {
      case KeyAlgorithm::kRSA:
      case KeyAlgorithm::kECDSA:
      case KeyAlgorithm::kEd25519:
      case KeyAlgorithm::kX25519: return pub;
      default: break;
    }
  }
  // A private key matches neither cast above, so its public half is taken through the signer
  // interface.
  if (SignerPtr signer = AsSigner(*object)) return signer->Public();
  return base::Error("unsupported public key type " + (*object)->TypeName());
}

void Register() { kms::Register(kSoftKMS, &SoftKMS::New); }

}  // namespace trel::crypto::kms::softkms
