/*
 * Builds the agent requests as byte strings and takes the answers apart with a WireReader, which
 * moves forward through the message as each field is read. Both decoders first pass ExpectType,
 * then read their fields and refuse leftover bytes. Results are copied into strings, so they
 * outlive the message.
 */
#include "crypto/sshagent/wire.h"

#include <fmt/format.h>

#include "crypto/sshutil/wire.h"

namespace trel::crypto::sshagent {

using sshutil::AppendString;
using sshutil::AppendUint32;
using sshutil::WireReader;

std::string Frame(uint8_t type, std::string_view body) {
  std::string out;
  out.reserve(5 + body.size());
  // The length covers the type byte but not itself: type 11 with an empty body becomes 00 00 00 01
  // 0b.
  AppendUint32(&out, static_cast<uint32_t>(body.size() + 1));
  out.push_back(static_cast<char>(type));
  out.append(body);
  return out;
}

base::Result<std::string> KeyFormat(std::string_view blob) {
  WireReader r(blob);
  std::string_view format;
  // Only the first string is looked at; the rest of the blob is not checked here.
  if (!r.ReadString(&format) || format.empty()) return base::Error("ssh: malformed public key");
  return std::string(format);
}

namespace {

// The type byte of an answer; an agent failure or another type is an error.
base::Status ExpectType(WireReader* r, uint8_t want) {
  uint8_t type = 0;
  if (!r->ReadByte(&type)) return base::Error("agent: empty answer");
  if (type == kAgentFailure) return base::Error("agent failure");
  if (type != want) return base::Error(fmt::format("agent: unexpected message type {}", type));
  return base::Status::Ok();
}

}  // namespace

base::Result<std::vector<Identity>> DecodeIdentitiesAnswer(std::string_view message) {
  WireReader r(message);
  TREL_RETURN_IF_ERROR(ExpectType(&r, kIdentitiesAnswer));
  const base::Error malformed("agent: malformed identities answer");
  uint32_t count = 0;
  if (!r.ReadUint32(&count)) return malformed;
  // Every key takes at least two length prefixes: a count beyond that is a
  // lie, and must not size the list.
  if (count > r.rest().size() / 8) return malformed;
  std::vector<Identity> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view blob, comment;
    if (!r.ReadString(&blob) || !r.ReadString(&comment)) return malformed;
    // One bad key blob fails the whole list rather than being left out.
    auto format = KeyFormat(blob);
    if (!format.ok())
      return base::Error::Wrap("agent: malformed identities answer", format.error());
    out.push_back(Identity{PublicKey{std::move(*format), std::string(blob)}, std::string(comment)});
  }
  if (!r.empty()) return malformed;
  return out;
}

base::Result<Signature> DecodeSignResponse(std::string_view message) {
  WireReader r(message);
  TREL_RETURN_IF_ERROR(ExpectType(&r, kSignResponse));
  const base::Error malformed("agent: malformed sign answer");
  std::string_view sig;
  // The signature is a string within the message, with strings of its own. Nothing may follow the
  // outer one, while bytes left in the inner one are kept as `rest`.
  if (!r.ReadString(&sig) || !r.empty()) return malformed;
  WireReader s(sig);
  std::string_view format, blob;
  if (!s.ReadString(&format) || format.empty() || !s.ReadString(&blob)) return malformed;
  return Signature{std::string(format), std::string(blob), std::string(s.rest())};
}

std::string EncodeSignRequest(const PublicKey& key, std::string_view data, uint32_t flags) {
  std::string body;
  // The 12 bytes are two length prefixes and the flags.
  body.reserve(key.blob.size() + data.size() + 12);
  AppendString(&body, key.blob);
  AppendString(&body, data);
  AppendUint32(&body, flags);
  return body;
}

}  // namespace trel::crypto::sshagent
