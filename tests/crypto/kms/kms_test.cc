/*
 * Checks the parts of the key-manager layer that deal in text: how a key URI splits into a scheme
 * and values, how algorithms, protection levels and options are written out, and which back-end
 * New picks from a type or a URI. The tests mostly walk a table and compare error texts in full,
 * so a reworded message fails here. Choosing a back-end needs RegisterBuiltins to have run first
 * and depends on SSH_AUTH_SOCK in the process environment.
 */
#include "crypto/kms/kms.h"

#include <gtest/gtest.h>

#include "crypto/builtins/builtins.h"
#include "crypto/kms/uri.h"

namespace trel::crypto::kms {
namespace {

TEST(UriTest, ParseAndGet) {
  struct Case {
    std::string text;
    std::string scheme;
    std::string key;
    std::string want;
  };
  // Pairs may be separated by ';' or '&', and values are unescaped: "my%20key" gives "my key" and
  // "a+b" gives "a b". A '?' starts a second group of pairs; when both groups name pin-value, the
  // one before the '?' wins, here 1 over 2. Text with no '=' in it yields an empty path, not an
  // error.
  const Case cases[] = {
      {"softkms:path=/etc/k.pem", "softkms", "path", "/etc/k.pem"},
      {"pkcs11:id=1;object=my%20key", "pkcs11", "object", "my key"},
      {"pkcs11:id=1&object=a+b", "pkcs11", "object", "a b"},
      {"yubikey:slot-id=9a?pin-value=123", "yubikey", "pin-value", "123"},
      {"yubikey:pin-value=1?pin-value=2", "yubikey", "pin-value", "1"},
      {"sshagentkms:my-key", "sshagentkms", "path", ""},
      {"softkms:/etc/k.pem", "softkms", "path", ""},
  };
  for (const auto& c : cases) {
    auto u = uri::Parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->url.scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Get(c.key), c.want) << c.text;
  }
}

TEST(UriTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/key.pem", "error parsing /etc/key.pem: scheme is missing"},
      {"", "error parsing : scheme is missing"},
      {"softkms:path=%zz", "error parsing softkms:path=%zz: invalid URL escape \"%zz\""},
  };
  for (const auto& [text, want] : cases) {
    auto u = uri::Parse(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().Text(), want);
  }
  // The expected scheme may differ in letter case from the one in the text.
  EXPECT_TRUE(uri::ParseWithScheme("SoftKMS", "softkms:k.pem").ok());
  auto other = uri::ParseWithScheme("softkms", "awskms:k");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "error parsing awskms:k: scheme not expected");
}

TEST(KmsTest, NamesOfAlgorithmsAndLevels) {
  EXPECT_EQ(SignatureAlgorithmName(SignatureAlgorithm::kUnspecified), "unspecified");
  EXPECT_EQ(SignatureAlgorithmName(SignatureAlgorithm::kSHA384WithRSAPSS), "SHA384-RSAPSS");
  EXPECT_EQ(SignatureAlgorithmName(SignatureAlgorithm::kPureEd25519), "Ed25519");
  // A value outside the enum still gets printable text that carries its number, since error
  // messages embed these names.
  EXPECT_EQ(SignatureAlgorithmName(static_cast<SignatureAlgorithm>(11)), "unknown(11)");
  EXPECT_EQ(ProtectionLevelName(ProtectionLevel::kHSM), "hsm");
  EXPECT_EQ(ProtectionLevelName(static_cast<ProtectionLevel>(-1)), "unknown(-1)");
}

TEST(KmsTest, OptionsJson) {
  // The type is written even when it is empty, while an empty uri or region is left out.
  EXPECT_EQ(Options{}.ToJson(), "{\n  \"type\": \"\"\n}");
  Options o{.type = "softkms", .uri = "softkms:path=x", .region = "eu"};
  const std::string json = o.ToJson();
  EXPECT_EQ(json,
            "{\n  \"type\": \"softkms\",\n  \"uri\": \"softkms:path=x\",\n  \"region\": \"eu\"\n}");
  auto back = Options::FromJson(*base::ParseJson(json));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ToJson(), json);
  // A pin of the wrong JSON type is refused, not converted to text.
  EXPECT_FALSE(Options::FromJson(*base::ParseJson(R"({"pin": 1})")).ok());
}

TEST(KmsTest, NewChoosesTheBackEnd) {
  RegisterBuiltins();
  ::unsetenv("SSH_AUTH_SOCK");
  struct Case {
    Options options;
    std::string error;  // empty: a software back-end is made
  };
  const Case cases[] = {
      {{}, ""},
      {{.type = "SoftKMS"}, ""},
      {{.uri = "softkms:path=/k.pem"}, ""},
      {{.type = "awskms"}, "unsupported kms type 'awskms'"},
      {{.type = "vault"}, "unsupported kms type vault"},
      {{.uri = "/etc/key.pem"}, "error parsing /etc/key.pem: scheme is missing"},
      {{.uri = "vault:x"}, "unsupported kms type vault"},
      // The URI selects the agent back-end, which cannot connect here.
      {{.uri = "sshagentkms:my-key"},
       "failed to open SSH_AUTH_SOCK: dial unix : no such file or directory"},
  };
  for (const auto& c : cases) {
    auto km = New(Context{}, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(km.ok()) << c.options.ToJson() << ": " << km.error().Text();
      // The software back-end is told apart by its ability to decrypt.
      EXPECT_NE(dynamic_cast<Decrypting*>(km->get()), nullptr);
    } else {
      ASSERT_FALSE(km.ok()) << c.options.ToJson();
      EXPECT_EQ(km.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(Validate(nullptr).ok());
  // The scheme comes back in lower case, whatever case the name used.
  auto t = TypeOf("SSHAgentKMS:x");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "sshagentkms");
}

}  // namespace
}  // namespace trel::crypto::kms
