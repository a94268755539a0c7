// The SSH agent key manager ("sshagentkms"): keys held by the agent at
// SSH_AUTH_SOCK, named "sshagentkms:<comment>", with PEM files as the
// fallback for other names.
//
// All signers of one manager share its agent connection, which the client
// serialises; the connection stays open for the manager's life (Close does
// not end it). Thread-safe.
#ifndef TREL_CRYPTO_KMS_SSHAGENTKMS_SSHAGENTKMS_H_
#define TREL_CRYPTO_KMS_SSHAGENTKMS_SSHAGENTKMS_H_

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/kms/kms.h"
#include "crypto/sshagent/client.h"

namespace trel::crypto::kms::sshagentkms {

// An SSH public key as the agent holds it ("ssh public key"); converts to
// an ordinary public key.
class SSHPublicKey final : public PublicKey, public PublicKeyConvertible {
 public:
  explicit SSHPublicKey(sshagent::PublicKey key) : key_(std::move(key)) {}
  std::string TypeName() const override { return "ssh public key"; }
  KeyAlgorithm algorithm() const override;
  bool Equal(const PublicKey& other) const override;
  base::Result<PublicKeyPtr> ToPublicKey() const override;
  const sshagent::PublicKey& key() const { return key_; }

 private:
  sshagent::PublicKey key_;
};

// A signer backed by the agent that remembers its last SSH signature.
class WrappedSSHSigner final : public Signer {
 public:
  WrappedSSHSigner(std::shared_ptr<sshagent::Client> agent, sshagent::PublicKey key)
      : agent_(std::move(agent)), public_(std::make_shared<SSHPublicKey>(std::move(key))) {}

  // The agent key's SSH public key object itself (an SSHPublicKey).
  PublicKeyPtr Public() const override { return public_; }
  // Asks the agent to sign `data` (the whole message: the agent hashes, and
  // chooses the algorithm for the key; `opts` has no effect). Returns the
  // signature blob without its format name and stores the whole signature.
  base::Result<std::string> Sign(std::string_view data, const SignerOpts& opts) const override;
  // The last signature made, or none before the first.
  std::optional<sshagent::Signature> LastSignature() const;

 private:
  std::shared_ptr<sshagent::Client> agent_;
  std::shared_ptr<const SSHPublicKey> public_;
  mutable std::shared_mutex mu_;
  mutable std::optional<sshagent::Signature> last_signature_;
};

class SSHAgentKMS final : public KeyManager {
 public:
  // Connects to SSH_AUTH_SOCK (unset: an empty name, which fails). Error:
  // "failed to open SSH_AUTH_SOCK: <dial error>".
  static base::Result<std::unique_ptr<KeyManager>> New(const Context& ctx, const Options& opts);
  explicit SSHAgentKMS(std::shared_ptr<sshagent::Client> agent) : agent_(std::move(agent)) {}

  base::Status Close() override { return base::Status::Ok(); }
  // Always "SSHAgentKMS doesn't support generating keys".
  base::Result<CreateKeyResponse> CreateKey(const CreateKeyRequest& req) override;
  // "sshagentkms:<comment>": a WrappedSSHSigner for the agent's first key
  // with that comment. Errors: "SSHAgentKMS couldn't find <name>", "SSHAgentKMS
  // key <name> is no longer held by the agent" (the agent's keys changed
  // between the lookup and the signer listing), the agent's own. Other
  // requests as the software manager, with `password` only (no prompt) and
  // `signing_key` a plain file name.
  base::Result<SignerPtr> CreateSigner(const CreateSignerRequest& req) override;
  // An agent key converted to an ordinary public key, or the key of a PEM
  // file (a certificate's key; an RSA, ECDSA or Ed25519 public key). Error:
  // "unsupported public key type <type name>".
  base::Result<PublicKeyPtr> GetPublicKey(const GetPublicKeyRequest& req) override;

 private:
  // The position of the first agent key whose comment is the name after
  // "sshagentkms:".
  base::Result<size_t> FindKey(const std::string& name);
  base::Result<std::shared_ptr<const WrappedSSHSigner>> AgentSigner(const std::string& name);

  std::shared_ptr<sshagent::Client> agent_;
};

// Registers "sshagentkms".
void Register();

}  // namespace trel::crypto::kms::sshagentkms

#endif  // TREL_CRYPTO_KMS_SSHAGENTKMS_SSHAGENTKMS_H_
