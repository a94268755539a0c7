// SSH public keys (RFC 4253 wire blobs, OpenSSH certificates and security
// keys) and their conversion into ordinary public keys. Parsing reads only
// the given bytes (see wire.h) and never allocates by a length read from the
// input. Objects are immutable; all functions are thread-safe.
//
// Type names: "ssh public key" (RSA, DSA, ECDSA, Ed25519: convertible),
// "ssh security key public key" (the sk- types and unknown types: not
// convertible), "ssh certificate", "ssh agent key".
#ifndef TREL_CRYPTO_SSHUTIL_SSHUTIL_H_
#define TREL_CRYPTO_SSHUTIL_SSHUTIL_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/key/key.h"

namespace trel::crypto::sshutil {

inline constexpr std::string_view kSkEcdsaP256 = "sk-ecdsa-sha2-nistp256@openssh.com";
inline constexpr std::string_view kSkEd25519 = "sk-ssh-ed25519@openssh.com";

// An SSH public key of a standard type ("ssh-rsa", "ssh-dss",
// "ecdsa-sha2-nistp256/384/521", "ssh-ed25519") with its converted key.
class SshPublicKey final : public Object, public PublicKeyConvertible {
 public:
  SshPublicKey(std::string type, std::string blob, PublicKeyPtr key)
      : type_(std::move(type)), blob_(std::move(blob)), key_(std::move(key)) {}
  std::string TypeName() const override { return "ssh public key"; }
  const std::string& type() const { return type_; }
  // The whole wire encoding, type name included.
  const std::string& blob() const { return blob_; }
  base::Result<PublicKeyPtr> ToPublicKey() const override { return key_; }

 private:
  std::string type_, blob_;
  PublicKeyPtr key_;
};

// An SSH public key without a conversion of its own: the security-key types
// and any type this module does not know.
class SshOtherPublicKey final : public Object {
 public:
  SshOtherPublicKey(std::string type, std::string blob)
      : type_(std::move(type)), blob_(std::move(blob)) {}
  std::string TypeName() const override { return "ssh security key public key"; }
  const std::string& type() const { return type_; }
  const std::string& blob() const { return blob_; }

 private:
  std::string type_, blob_;
};

// An OpenSSH certificate ("<key type>-cert-v01@openssh.com"); only the
// certified key is interpreted, the rest is kept as read.
class SshCertificate final : public Object, public KeyCertifier {
 public:
  SshCertificate(std::string type, std::string blob, ObjectPtr key, uint64_t serial,
                 std::string key_id)
      : type_(std::move(type)),
        blob_(std::move(blob)),
        key_(std::move(key)),
        serial_(serial),
        key_id_(std::move(key_id)) {}
  std::string TypeName() const override { return "ssh certificate"; }
  const std::string& type() const { return type_; }
  const std::string& blob() const { return blob_; }
  // The certified key: an SshPublicKey or SshOtherPublicKey.
  ObjectPtr CertifiedKey() const override { return key_; }
  uint64_t serial() const { return serial_; }
  const std::string& key_id() const { return key_id_; }

 private:
  std::string type_, blob_;
  ObjectPtr key_;
  uint64_t serial_;
  std::string key_id_;
};

// A key as an SSH agent lists it: format (type name), blob and comment.
class AgentKey final : public Object {
 public:
  AgentKey(std::string format, std::string blob, std::string comment)
      : format_(std::move(format)), blob_(std::move(blob)), comment_(std::move(comment)) {}
  std::string TypeName() const override { return "ssh agent key"; }
  const std::string& format() const { return format_; }
  const std::string& blob() const { return blob_; }
  const std::string& comment() const { return comment_; }

 private:
  std::string format_, blob_, comment_;
};

// Parses a public key or certificate blob. Errors: "ssh: short read",
// "ssh: junk at end of data", "ssh: empty key type", and the key builders'
// ("invalid curve point", "invalid size %d for Ed25519 public key", ...).
base::Result<ObjectPtr> ParsePublicKey(std::string_view blob);

// Parses one authorized_keys-style line "<type> <base64> [comment]".
// Errors: "ssh: no key found", "ssh: invalid base64", ParsePublicKey's.
base::Result<ObjectPtr> ParseAuthorizedKey(std::string_view line);

// The ordinary public key of an SSH key:
// RSA, ECDSA, Ed25519 and DSA public keys are returned unchanged; an
// AgentKey's blob is parsed (its error returned unchanged) and converted;
// an SshPublicKey gives its converted key; other SSH keys and certificates
// are re-read by their type name: the sk- Ed25519 type ("invalid size %d for
// Ed25519 public key"), the sk- ECDSA P-256 type ("invalid curve point"),
// anything else "unsupported public key type <type name>". Any other object:
// "unsupported public key type <object's TypeName>".
base::Result<PublicKeyPtr> CryptoPublicKey(const ObjectPtr& key);

}  // namespace trel::crypto::sshutil

#endif  // TREL_CRYPTO_SSHUTIL_SSHUTIL_H_
