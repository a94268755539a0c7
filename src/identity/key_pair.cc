// Key pair loading with the checks and messages of a standard TLS loader.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "identity/identity.h"
#include "crypto/pem/pem.h"

namespace trel::identity {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: for a shorter s the subtraction would wrap round and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "[A B]", the way the loader lists skipped block types.
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// The base id folds aliases of one algorithm together. RSA-PSS keys have a base id of their own
// and are refused. The same test is applied to the private key and to the leaf's public key.
bool Supported(const EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

// PKCS #1 RSA, PKCS #8 or SEC 1 EC, unencrypted DER.
base::Result<EvpPkeyPtr> ParsePrivateKey(std::string_view der) {
  // OpenSSL's error queue belongs to the thread. It is emptied again after the parse because a
  // leftover entry could be taken for the failure of a later TLS call on the same thread.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The decoder works out the key format from the DER itself, so the PEM block type is not needed.
  // It advances the pointer it is given, hence the local p.
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key) return base::Error("tls: failed to parse private key");
  if (!Supported(key.get()))
    return base::Error("tls: found unknown private key type in PKCS#8 wrapping");
  return key;
}

}  // namespace

// Both files are read before either is parsed, so an unreadable key file is reported ahead of a
// malformed certificate. The PEM blocks are then sorted by type, the DER is parsed, and last the
// key is compared with the leaf.
base::Result<TlsCertificate> LoadX509KeyPair(const std::string& cert_file,
                                             const std::string& key_file) {
  auto cert_pem = base::ReadFile(cert_file, base::kPemFileLimit);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = base::ReadFile(key_file, base::kPemFileLimit);
  if (!key_pem.ok()) return key_pem.error();

  std::vector<std::string> ders;
  std::vector<std::string> skipped;
  std::string_view rest = *cert_pem;
  // DecodePem moves rest past each block it returns. Blocks of other types are only remembered for
  // the error message, so a file holding a key as well as certificates still loads.
  while (auto block = crypto::pem::DecodePem(rest, &rest)) {
    if (block->type == "CERTIFICATE") {
      ders.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(block->type);
    }
  }
  if (ders.empty()) {
    if (skipped.empty())
      return base::Error("tls: failed to find any PEM data in certificate input");
    // The hint about switched files is given only when a lone private key was found; with more
    // blocks the types are listed instead.
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return base::Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return base::Error(fmt::format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        TypeList(skipped)));
  }

  skipped.clear();
  std::optional<crypto::pem::PemBlock> key_block;
  rest = *key_pem;
  // Takes the first private key block and ignores what follows it. For "EC PARAMETERS" followed by
  // "EC PRIVATE KEY", the first is skipped and the second ends the loop. Past the loop key_block
  // is set, since running out of blocks returns an error.
  for (;;) {
    key_block = crypto::pem::DecodePem(rest, &rest);
    if (!key_block) {
      if (skipped.empty()) return base::Error("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return base::Error(
            "tls: found a certificate rather than a key in the PEM for the private key");
      }
      return base::Error(fmt::format(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
          "skipping PEM blocks of the following types: {}",
          TypeList(skipped)));
    }
    // The leading space makes the suffix a whole word: "RSA PRIVATE KEY" matches, "XPRIVATE KEY"
    // does not.
    if (key_block->type == "PRIVATE KEY" || EndsWith(key_block->type, " PRIVATE KEY")) break;
    skipped.push_back(key_block->type);
  }

  TlsCertificate out;
  // File order is kept, which makes the first block the leaf. One certificate that does not parse
  // fails the whole load, even if it is not the leaf.
  for (const std::string& der : ders) {
    TREL_ASSIGN_OR_RETURN(crypto::pem::Certificate cert, crypto::pem::ParseDerCertificate(der));
    out.chain.push_back(std::move(cert));
  }
  auto key = ParsePrivateKey(key_block->bytes);
  if (!key.ok()) return key.error();

  // The public key is borrowed from the leaf and must not be freed here.
  const EVP_PKEY* pub = X509_get0_pubkey(out.chain.front().get());
  if (pub == nullptr || !Supported(pub)) return base::Error("tls: unknown public key algorithm");
  // An RSA certificate with an EC key gives -1, two different RSA keys give 0. The default also
  // takes in -2, a comparison OpenSSL does not support, so only 1 lets the pair through.
  switch (EVP_PKEY_eq(pub, key->get())) {
    case 1: break;
    case -1: return base::Error("tls: private key type does not match public key type");
    default: return base::Error("tls: private key does not match public key");
  }
  out.key = std::move(key).value();
  return out;
}

}  // namespace trel::identity
