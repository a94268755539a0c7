/*
 * Signs with keys held by an SSH agent and falls back to PEM text or files for other requests. A
 * name with the "sshagentkms:" prefix is matched against the comments of the agent's keys, and
 * AgentSigner wraps the key it finds together with the shared agent connection. Signing goes to
 * the agent, and the signer keeps the last full signature under a lock. Public key lookups take
 * the same route and then convert the SSH key to an ordinary one.
 */
#include "crypto/kms/sshagentkms/sshagentkms.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "crypto/kms/keys.h"
#include "crypto/sshutil/sshutil.h"

namespace trel::crypto::kms::sshagentkms {
namespace {

constexpr std::string_view kPrefix = "sshagentkms:";

// The match is case-sensitive, and a name shorter than the prefix simply does not match.
bool HasPrefix(const std::string& name) { return name.compare(0, kPrefix.size(), kPrefix) == 0; }

}  // namespace

KeyAlgorithm SSHPublicKey::algorithm() const {
  const std::string& f = key_.format;
  if (f == "ssh-rsa") return KeyAlgorithm::kRSA;
  if (f == "ssh-ed25519") return KeyAlgorithm::kEd25519;
  if (f == "ssh-dss") return KeyAlgorithm::kDSA;
  return KeyAlgorithm::kECDSA;
}

// Only another SSHPublicKey can be equal. An ordinary public key with the same numbers compares
// unequal, so convert with ToPublicKey before comparing across kinds.
bool SSHPublicKey::Equal(const PublicKey& other) const {
  const auto* o = dynamic_cast<const SSHPublicKey*>(&other);
  return o != nullptr && o->key_ == key_;
}

base::Result<PublicKeyPtr> SSHPublicKey::ToPublicKey() const {
  auto parsed = sshutil::ParsePublicKey(key_.blob);
  if (!parsed.ok()) return parsed.error();
  return sshutil::CryptoPublicKey(*parsed);
}

base::Result<std::string> WrappedSSHSigner::Sign(std::string_view data, const SignerOpts&) const {
  auto sig = agent_->Sign(public_->key(), data);
  if (!sig.ok()) return sig.error();
  // The blob is copied out before the signature is moved into last_signature_. The lock covers
  // only that store, so readers of the last signature do not wait for the agent to answer.
  std::string blob = sig->blob;
  {
    std::unique_lock lock(mu_);
    last_signature_ = std::move(*sig);
  }
  return blob;
}

std::optional<sshagent::Signature> WrappedSSHSigner::LastSignature() const {
  std::shared_lock lock(mu_);
  return last_signature_;
}

base::Result<std::unique_ptr<KeyManager>> SSHAgentKMS::New(const Context&, const Options&) {
  // The variable is read once, here, so a later change does not affect an existing manager. getenv
  // returns null when it is unset, and a string must not be built from null.
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  auto agent = sshagent::Client::Dial(sock != nullptr ? sock : "");
  if (!agent.ok()) return base::Error::Wrap("failed to open SSH_AUTH_SOCK", agent.error());
  // Signers take their own share of the client, so they keep the connection alive even after the
  // manager is destroyed.
  return std::unique_ptr<KeyManager>(
      new SSHAgentKMS(std::shared_ptr<sshagent::Client>(std::move(*agent))));
}

base::Result<size_t> SSHAgentKMS::FindKey(const std::string& name) {
  if (HasPrefix(name)) {
    auto keys = agent_->List();
    if (!keys.ok()) return keys.error();
    // The rest of the name is compared literally, with no URI decoding: "sshagentkms:work key"
    // looks for the comment "work key". If several keys share a comment, the first one listed
    // wins.
    const std::string comment = name.substr(kPrefix.size());
    for (size_t i = 0; i < keys->size(); ++i) {
      if ((*keys)[i].comment == comment) return i;
    }
  }
  return base::Error("SSHAgentKMS couldn't find " + name);
}

base::Result<std::shared_ptr<const WrappedSSHSigner>> SSHAgentKMS::AgentSigner(
    const std::string& name) {
  auto pos = FindKey(name);
  if (!pos.ok()) return pos.error();
  // The signers come from a second listing: the agent may have dropped keys
  // in between, so the position is checked again.
  auto keys = agent_->List();
  if (!keys.ok()) return keys.error();
  if (*pos >= keys->size()) {
    return base::Error("SSHAgentKMS key " + name + " is no longer held by the agent");
  }
  return std::make_shared<const WrappedSSHSigner>(agent_, (*keys)[*pos].key);
}

base::Result<CreateKeyResponse> SSHAgentKMS::CreateKey(const CreateKeyRequest&) {
  return base::Error("SSHAgentKMS doesn't support generating keys");
}

base::Result<SignerPtr> SSHAgentKMS::CreateSigner(const CreateSignerRequest& req) {
  if (req.signer) return req.signer;
  // An agent name is checked before the PEM text, so it wins when both are set.
  if (HasPrefix(req.signing_key)) {
    auto signer = AgentSigner(req.signing_key);
    if (!signer.ok()) return signer.error();
    return SignerPtr(std::move(*signer));
  }
  KeyPassword password;
  if (req.password) password.password = req.password->Clone();
  if (!req.signing_key_pem.empty()) {
    return SignerFrom(ParseKey(req.signing_key_pem, password), "signingKeyPEM");
  }
  if (!req.signing_key.empty()) return SignerFrom(ReadKey(req.signing_key, password), "signingKey");
  return base::Error("failed to load softKMS: please define signingKeyPEM or signingKey");
}

base::Result<PublicKeyPtr> SSHAgentKMS::GetPublicKey(const GetPublicKeyRequest& req) {
  if (HasPrefix(req.name)) {
    auto signer = AgentSigner(req.name);
    if (!signer.ok()) return signer.error();
    // AgentSigner builds its signer around an SSHPublicKey, which makes the static_cast valid. The
    // temporary pointer from Public() is gone after this statement, but `signer` still holds the
    // key while `ssh` is used.
    const auto* ssh = static_cast<const SSHPublicKey*>((*signer)->Public().get());
    return ssh->ToPublicKey();
  }
  auto object = ReadKey(req.name, KeyPassword{});
  if (!object.ok()) return object.error();
  if (auto cert = std::dynamic_pointer_cast<const Certificate>(*object)) return cert->PublicKey();
  if (auto pub = std::dynamic_pointer_cast<const PublicKey>(*object)) {
    // Unlike the software manager, this list leaves out X25519, and there is no fallback that
    // derives the public key from a private key file.
    switch (pub->algorithm()) {
      case KeyAlgorithm::kRSA:
      case KeyAlgorithm::kECDSA:
      case KeyAlgorithm::kEd25519: return pub;
      default: break;
    }
  }
  return base::Error("unsupported public key type " + (*object)->TypeName());
}

void Register() { kms::Register(kSSHAgentKMS, &SSHAgentKMS::New); }

}  // namespace trel::crypto::kms::sshagentkms
