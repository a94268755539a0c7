/*
 * Checks how SSH public keys turn into crypto keys, taking input from three sources: files written
 * by the real ssh-keygen, blobs assembled by hand, and agent keys wrapped around a raw blob.
 * Parsing comes first and conversion with CryptoPublicKey second, and the expected error texts pin
 * down failures from both steps. For the RSA and ECDSA files the reference is ssh-keygen's own
 * PKCS #8 export, so the result is compared with an independent encoding of the same key. The
 * tests that run ssh-keygen each work in a ToolDir of their own.
 */
#include "crypto/sshutil/sshutil.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/key/build.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pem/pem.h"
#include "support/tools.h"

namespace trel::crypto::sshutil {
namespace {

using testing::ReadAll;
using testing::RunTool;
using testing::ToolDir;

// Encodes an SSH wire string: a four-byte big-endian length, then the bytes themselves.
// Str("ssh:") gives 00 00 00 04 followed by the four characters. Blobs are built by joining such
// fields in order.
std::string Str(std::string_view s) {
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(s.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + std::string(s);
}

// The SubjectPublicKeyInfo ssh-keygen exports for a public key file.
PublicKeyPtr Exported(const ToolDir& dir, const std::string& pub) {
  // A failed tool run, output without a PEM block and DER that does not parse all end as a null
  // pointer, so the caller has to assert on the result before dereferencing it.
  std::string out;
  if (RunTool(dir.path(), "ssh-keygen -e -m PKCS8 -f " + pub, &out) != 0) return nullptr;
  auto block = crypto::pem::DecodePem(out, nullptr);
  if (!block) return nullptr;
  auto key = EvpPublicKey::FromDer(block->bytes);
  return key.ok() ? PublicKeyPtr(*key) : nullptr;
}

TEST(CryptoPublicKey, KeysFromSshKeygenMatchItsOwnExport) {
  ToolDir dir;
  struct Case {
    const char* args;
    const char* type;
  } cases[] = {
      {"-t rsa -b 2048", "ssh-rsa"},
      {"-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
      {"-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
      {"-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
      {"-t ed25519", "ssh-ed25519"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Each case gets its own file name (k0, k1, ...) because ssh-keygen asks before overwriting an
    // existing key file, and all cases share one directory.
    std::string name = "k" + std::to_string(n++);
    ASSERT_EQ(
        RunTool(dir.path(), std::string("ssh-keygen -q -N '' -C test ") + c.args + " -f " + name),
        0);
    auto parsed = ParseAuthorizedKey(ReadAll(dir.File(name + ".pub")));
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    auto ssh = std::dynamic_pointer_cast<const SshPublicKey>(*parsed);
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->type(), c.type);
    auto key = CryptoPublicKey(*parsed);
    ASSERT_TRUE(key.ok()) << key.error().Text();
    // Unchanged when converted again.
    EXPECT_EQ(CryptoPublicKey(*key)->get(), key->get());
    // The same blob wrapped as an agent key must convert to an equal key. This goes through Equal,
    // since the agent path may build a separate object, while the repeated conversion above must
    // return the very same pointer.
    auto agent = std::make_shared<const AgentKey>(c.type, ssh->blob(), "test");
    auto via_agent = CryptoPublicKey(agent);
    ASSERT_TRUE(via_agent.ok());
    EXPECT_TRUE((*via_agent)->Equal(**key));
    if (std::string(c.type) != "ssh-ed25519") {  // ssh-keygen exports no Ed25519 PKCS #8
      auto want = Exported(dir, name + ".pub");
      ASSERT_TRUE(want);
      EXPECT_TRUE((*key)->Equal(*want));
    }
  }
}

TEST(CryptoPublicKey, CertificatesFromSshKeygen) {
  ToolDir dir;
  // The order matters: the CA key and user.pub must exist before the last command signs one with
  // the other and writes user-cert.pub. -I sets the key id and -z the serial checked below.
  ASSERT_EQ(RunTool(dir.path(),
                    "ssh-keygen -q -N '' -t ed25519 -f ca && ssh-keygen -q -N '' -t ed25519 -f user"
                    " && ssh-keygen -q -s ca -I host-id -n alice -z 42 user.pub"),
            0);
  auto cert = ParseAuthorizedKey(ReadAll(dir.File("user-cert.pub")));
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  auto c = std::dynamic_pointer_cast<const SshCertificate>(*cert);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->serial(), 42u);
  EXPECT_EQ(c->key_id(), "host-id");
  auto user = ParseAuthorizedKey(ReadAll(dir.File("user.pub")));
  // ExtractKey unwraps the certificate to the user's key inside it, whereas CryptoPublicKey
  // refuses the certificate itself, as the last check shows.
  auto extracted = keyutil::ExtractKey(*cert);
  ASSERT_TRUE(extracted.ok()) << extracted.error().Text();
  auto pub = std::dynamic_pointer_cast<const PublicKey>(*extracted);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->TypeName(), "ed25519 public key");
  EXPECT_TRUE(pub->Equal(**CryptoPublicKey(*user)));
  EXPECT_EQ(CryptoPublicKey(*cert).error().Text(),
            "unsupported public key type ssh-ed25519-cert-v01@openssh.com");
}

// Returns a fresh P-256 public point in uncompressed form, which fills the buffer exactly: one
// format byte, then 32 bytes each for X and Y.
std::string P256Point() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  unsigned char buf[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", buf, sizeof buf, &len);
  EVP_PKEY_free(k);
  return std::string(reinterpret_cast<char*>(buf), len);
}

TEST(CryptoPublicKey, SecurityKeyTypes) {
  std::string point = P256Point();
  std::string bad_point = point;
  // Byte 10 lies within X (bytes 1 to 32), so the length and format byte stay valid and only the
  // curve equation fails.
  bad_point[10] = static_cast<char>(bad_point[10] ^ 1);
  struct Case {
    std::string blob;
    const char* error;  // empty: converts
    const char* type_name;
  } cases[] = {
      {Str(kSkEd25519) + Str(std::string(32, '\x07')) + Str("ssh:"), "", "ed25519 public key"},
      {Str(kSkEd25519) + Str(std::string(31, '\x07')) + Str("ssh:"),
       "invalid size 31 for Ed25519 public key", ""},
      {Str(kSkEcdsaP256) + Str("nistp256") + Str(point) + Str("ssh:"), "", "ecdsa public key"},
      {Str(kSkEcdsaP256) + Str("nistp256") + Str(bad_point) + Str("ssh:"), "invalid curve point",
       ""},
      {Str(kSkEcdsaP256) + Str("nistp256") + Str(point), "ssh: short read", ""},
      {Str("foo@example.com") + Str("anything"), "unsupported public key type foo@example.com", ""},
  };
  for (const Case& c : cases) {
    // Skips the four length bytes so that the trace starts with the readable key type.
    SCOPED_TRACE(c.blob.substr(4, 20));
    auto parsed = ParsePublicKey(c.blob);
    // Folds parse and conversion errors into one result, so a case need not say which of the two
    // steps rejects its blob.
    base::Result<PublicKeyPtr> key =
        parsed.ok() ? CryptoPublicKey(*parsed) : base::Result<PublicKeyPtr>(parsed.error());
    if (*c.error) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Text(), c.error);
    } else {
      ASSERT_TRUE(key.ok()) << key.error().Text();
      EXPECT_EQ((*key)->TypeName(), c.type_name);
    }
  }
}

TEST(CryptoPublicKey, OtherObjectsAndBrokenBlobs) {
  auto x = keyutil::GenerateKeyPair("OKP", "X25519", 0);
  EXPECT_EQ(CryptoPublicKey(x->public_key).error().Text(),
            "unsupported public key type x25519 public key");
  // Building an AgentKey reports no error for a malformed blob; the fault surfaces only on
  // conversion. Two bytes cannot even hold a length field.
  EXPECT_EQ(CryptoPublicKey(std::make_shared<const AgentKey>("ssh-ed25519", "\x00\x00", "c"))
                .error()
                .Text(),
            "ssh: short read");
  // Each blob breaks one rule of the format. For example, ff ff ff ff announces 4294967295 bytes
  // with none following, and the nistp384 case carries a valid P-256 point so that only the curve
  // name is at odds with the key type.
  struct Case {
    std::string blob;
    const char* error;
  } cases[] = {
      {"", "ssh: short read"},
      {Str(""), "ssh: empty key type"},
      {Str("ssh-ed25519") + Str(std::string(32, 'k')) + "junk", "ssh: junk at end of data"},
      {Str("ssh-ed25519") + "\xff\xff\xff\xff", "ssh: short read"},
      {Str("ecdsa-sha2-nistp256") + Str("nistp384") + Str(P256Point()),
       "ssh: curve name does not match the key type"},
      {Str("ssh-ed25519-cert-v01@openssh.com") + Str("nonce") + Str(std::string(32, 'k')),
       "ssh: short read"},
  };
  for (const Case& c : cases) {
    auto parsed = ParsePublicKey(c.blob);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace trel::crypto::sshutil
