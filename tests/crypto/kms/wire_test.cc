/*
 * Checks the encoding and decoding of SSH agent messages on byte strings built by hand, without an
 * agent. Small helpers build length-prefixed strings and numbers, and the tests join them into
 * good answers and into ones that are cut short, overlong or of the wrong type. The decoders must
 * accept exactly the bytes a message declares, with nothing missing and nothing left over.
 */
#include "crypto/sshagent/wire.h"

#include <gtest/gtest.h>

#include "crypto/sshutil/wire.h"

namespace trel::crypto::sshagent {
namespace {

using sshutil::AppendString;
using sshutil::AppendUint32;

// Puts a 4-byte big-endian length before the bytes, so "first" becomes 9 bytes: 0, 0, 0, 5 and the
// text.
std::string Str(std::string_view s) {
  std::string out;
  AppendString(&out, s);
  return out;
}
std::string U32(uint32_t v) {
  std::string out;
  AppendUint32(&out, v);
  return out;
}
// Has the layout of an Ed25519 key whatever format is named. The decoder reads only the leading
// format name and keeps the blob whole, so the filler does for "ssh-rsa" too.
std::string Blob(std::string_view format) { return Str(format) + Str(std::string(32, 'k')); }

TEST(AgentWireTest, IdentitiesAnswer) {
  // The layout is the message type, the count, then a blob and a comment for each key. The second
  // comment is empty, which is allowed.
  const std::string two = std::string(1, kIdentitiesAnswer) + U32(2) + Str(Blob("ssh-ed25519")) +
                          Str("first") + Str(Blob("ssh-rsa")) + Str("");
  auto keys = DecodeIdentitiesAnswer(two);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].key.format, "ssh-ed25519");
  EXPECT_EQ((*keys)[0].comment, "first");
  EXPECT_EQ((*keys)[1].key.blob, Blob("ssh-rsa"));
  EXPECT_TRUE(DecodeIdentitiesAnswer(std::string(1, kIdentitiesAnswer) + U32(0))->empty());

  // Each entry breaks one rule. For instance, a blob that claims 1000 bytes is followed by only 5,
  // and a count of 0 is followed by text that belongs to no key.
  const std::pair<std::string, std::string> bad[] = {
      {"", "agent: empty answer"},
      {std::string(1, kAgentFailure), "agent failure"},
      {std::string(1, kSignResponse) + U32(0), "agent: unexpected message type 14"},
      {std::string(1, kIdentitiesAnswer), "agent: malformed identities answer"},
      // A count far beyond what the message holds must not size anything.
      {std::string(1, kIdentitiesAnswer) + U32(0xffffffff), "agent: malformed identities answer"},
      {std::string(1, kIdentitiesAnswer) + U32(1) + U32(1000) + "short",
       "agent: malformed identities answer"},
      {std::string(1, kIdentitiesAnswer) + U32(1) + Str(Blob("ssh-ed25519")),
       "agent: malformed identities answer"},
      {std::string(1, kIdentitiesAnswer) + U32(1) + Str("") + Str("c"),
       "agent: malformed identities answer: ssh: malformed public key"},
      {std::string(1, kIdentitiesAnswer) + U32(0) + "trailing",
       "agent: malformed identities answer"},
  };
  for (const auto& [msg, want] : bad) {
    auto r = DecodeIdentitiesAnswer(msg);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(AgentWireTest, SignResponse) {
  // A signature is a string that itself holds two strings, the format and the blob.
  const std::string sig = Str("ssh-ed25519") + Str(std::string(64, 's'));
  auto r = DecodeSignResponse(std::string(1, kSignResponse) + Str(sig));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->format, "ssh-ed25519");
  EXPECT_EQ(r->blob, std::string(64, 's'));
  EXPECT_EQ(r->rest, "");
  // Bytes after the blob but inside the outer string are kept as rest. The same kind of surplus
  // after the outer string is an error, as the table below shows.
  auto with_rest = DecodeSignResponse(std::string(1, kSignResponse) + Str(sig + "xy"));
  ASSERT_TRUE(with_rest.ok());
  EXPECT_EQ(with_rest->rest, "xy");

  const std::string bad[] = {
      std::string(1, kSignResponse),
      std::string(1, kSignResponse) + U32(5) + "abc",
      std::string(1, kSignResponse) + Str(Str("") + Str("b")),
      std::string(1, kSignResponse) + Str(Str("f")),
      std::string(1, kSignResponse) + Str(sig) + "x",
      std::string(1, kAgentFailure),
  };
  for (const auto& msg : bad) EXPECT_FALSE(DecodeSignResponse(msg).ok());
}

TEST(AgentWireTest, RequestsAreFramed) {
  const PublicKey key{"ssh-ed25519", Blob("ssh-ed25519")};
  // The encoded body has no message type; Frame adds it together with the length. That length
  // counts the type byte, so an empty body is framed with length 1.
  const std::string body = EncodeSignRequest(key, "data", 4);
  EXPECT_EQ(body, Str(key.blob) + Str("data") + U32(4));
  EXPECT_EQ(Frame(kRequestIdentities, ""), U32(1) + std::string(1, kRequestIdentities));
}

}  // namespace
}  // namespace trel::crypto::sshagent
