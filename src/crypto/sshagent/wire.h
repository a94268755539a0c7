// The messages of the SSH agent protocol (the published draft
// "draft-miller-ssh-agent") that this client sends and reads, made of the
// SSH wire values of crypto/sshutil/wire.h.
//
// Decoders read outside input: every length is checked against what is left
// of the message and against the protocol's bounds before anything is
// allocated, so truncated, oversized or garbage answers give an error, never
// a crash or a large allocation. Pure functions; thread-safe.
#ifndef TREL_CRYPTO_SSHAGENT_WIRE_H_
#define TREL_CRYPTO_SSHAGENT_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::crypto::sshagent {

// Message numbers.
inline constexpr uint8_t kAgentFailure = 5;
inline constexpr uint8_t kRequestIdentities = 11;
inline constexpr uint8_t kIdentitiesAnswer = 12;
inline constexpr uint8_t kSignRequest = 13;
inline constexpr uint8_t kSignResponse = 14;

// The largest message this client sends or accepts (the limit OpenSSH's
// agent applies to itself).
inline constexpr size_t kMaxMessageLength = 256 * 1024;

// An SSH public key as the agent holds it: the wire blob, whose first string
// is the key's format name ("ssh-ed25519", "ecdsa-sha2-nistp256", ...).
struct PublicKey {
  std::string format;
  std::string blob;
  bool operator==(const PublicKey&) const = default;
};

// One key listed by the agent.
struct Identity {
  PublicKey key;
  std::string comment;
};

// An SSH signature: its format name ("ssh-ed25519", "rsa-sha2-512", ...), the
// signature blob, and any bytes that followed them in the signature string.
struct Signature {
  std::string format;
  std::string blob;
  std::string rest;
  bool operator==(const Signature&) const = default;
};

// A whole framed message (length prefix, type, body) for `body`.
std::string Frame(uint8_t type, std::string_view body);

// The format name at the start of a key blob. Error: "ssh: short read" style
// texts for a malformed blob.
base::Result<std::string> KeyFormat(std::string_view blob);

// Decode a message body (the bytes after the length prefix, starting with the
// message number). Errors: "agent failure" for an SSH_AGENT_FAILURE answer,
// "agent: unexpected message type %d", "agent: malformed ... answer".
base::Result<std::vector<Identity>> DecodeIdentitiesAnswer(std::string_view message);
base::Result<Signature> DecodeSignResponse(std::string_view message);

// The body of a sign request for `key` over `data` with `flags`.
std::string EncodeSignRequest(const PublicKey& key, std::string_view data, uint32_t flags);

}  // namespace trel::crypto::sshagent

#endif  // TREL_CRYPTO_SSHAGENT_WIRE_H_
