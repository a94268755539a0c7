// PEM and private key parsing: one typed object from PEM text or a file.
//
// Parse returns a crypto::Object: a crypto::Certificate, a
// crypto::CertificateRequest, a public key (crypto::EvpPublicKey, or
// crypto::x25519::PublicKey from a "NEBULA X25519 PUBLIC KEY" block) or a
// private key (crypto::EvpPrivateKey, or crypto::x25519::PrivateKey from a
// "NEBULA X25519 PRIVATE KEY" block). Every message names the parse
// context's filename ("PEM" unless set). No partial object is returned,
// nothing is logged, and no message holds a password or key bytes.
// Thread-safe: calls share no mutable state.
#ifndef TREL_CRYPTO_PEM_KEYS_KEYS_H_
#define TREL_CRYPTO_PEM_KEYS_KEYS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/pem/keys/options.h"

namespace trel::crypto::pem {

// Errors: "error decoding <name>: not a valid PEM encoded block",
// "error decoding <name>: contains more than one PEM encoded block",
// "error decoding <name>: key is password protected",
// "error decrypting <name>: <DecryptPEMBlock's error>",
// "error parsing <name>: <cause>",
// "error parsing <name>: key is not 32 bytes" (NEBULA blocks),
// "error decoding <name>: contains an unexpected header '<type>'",
// or the first failing option's error unchanged.
base::Result<crypto::ObjectPtr> Parse(std::string_view data, const std::vector<Options>& opts = {});

// Reads the whole file ("error reading <file>: <cause>" unchanged), then
// Parse with `opts` followed by WithFilename(file).
base::Result<crypto::ObjectPtr> Read(const std::string& file,
                                     const std::vector<Options>& opts = {});

// Parse, then keyutil::ExtractKey: a certificate or request yields its
// public key. Parse's errors unchanged.
base::Result<crypto::ObjectPtr> ParseKey(std::string_view data,
                                         const std::vector<Options>& opts = {});

// An OpenSSH private key ("openssh-key-v1"): unencrypted, or with the
// "bcrypt" KDF (at most 256 rounds, see limits.h) and "aes256-ctr"; other ciphers and
// KDFs are refused after the password is obtained. Errors:
// "error decoding <name>: not a valid PEM encoded block",
// "invalid openssh private key format",
// "error unmarshaling private key: <cause>",
// promptPassword's error unchanged, "error parsing private key: <cause>"
// (a wrong passphrase: "error parsing private key: x509: decryption
// password incorrect").
// Ed25519 keys come back as Ed25519 private keys.
base::Result<crypto::PrivateKeyPtr> ParseOpenSSHPrivateKey(std::string_view data,
                                                           const std::vector<Options>& opts = {});

// A cosign envelope (JSON: scrypt KDF, NaCl secretbox) holding a PKCS #8
// key. Errors: "error unmarshaling key: <cause>", "error parsing key:
// unsupported kdf <name>", "error parsing key: unsupported cipher <name>",
// "error parsing key: nonce must be 24 bytes long", "error generating key:
// <cause>", the incorrect-password error, "error parsing pkcs8 key: <cause>".
base::Result<crypto::PrivateKeyPtr> ParseCosignPrivateKey(std::string_view envelope,
                                                          std::string_view password);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_KEYS_KEYS_H_
