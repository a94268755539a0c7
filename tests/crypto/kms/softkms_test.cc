/*
 * Tests the software key manager, which makes keys in memory and loads them from files or PEM
 * text. The first tests cover the file-name rule and key creation and need no files; the fixture
 * tests then load real keys, certificates and an encrypted key made by the openssl command.
 * Signers, decrypters and public keys reached by different routes are compared with each other, so
 * one key must look the same whether it came from a file, from PEM text or from a certificate.
 */
#include "crypto/kms/softkms/softkms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/test_certs.h"
#include "support/tools.h"

namespace trel::crypto::kms::softkms {
namespace {

using ::testing::HasSubstr;

// A softkms name in either letter case gives its path value, or else the relative name after the
// colon. An absolute path straight after the colon gives an empty result, and text with another
// scheme comes back unchanged, as if it were a file name.
TEST(SoftKmsTest, FilenameRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"softkms:path=/etc/k.pem", "/etc/k.pem"},
      {"SOFTKMS:path=/etc/k.pem", "/etc/k.pem"},
      {"softkms:k.pem", "k.pem"},
      {"k.pem", "k.pem"},
      {"/etc/k.pem", "/etc/k.pem"},
      {"softkms:/etc/k.pem", ""},
      {"awskms:key-id=1", "awskms:key-id=1"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Filename(name), want) << name;
}

TEST(SoftKmsTest, CreateKeyByAlgorithm) {
  SoftKMS km;
  struct Case {
    SignatureAlgorithm alg;
    int bits;
    KeyAlgorithm want;
    int want_bits;
  };
  // For ECDSA the algorithm alone fixes the curve, so the 4096 bits asked for with SHA-384 still
  // give a 384-bit key. For RSA the bits count: 0 means the default of 3072, and 2048 is taken as
  // given. An unspecified algorithm yields a P-256 key.
  const Case cases[] = {
      {SignatureAlgorithm::kUnspecified, 0, KeyAlgorithm::kECDSA, 256},
      {SignatureAlgorithm::kECDSAWithSHA256, 0, KeyAlgorithm::kECDSA, 256},
      {SignatureAlgorithm::kECDSAWithSHA384, 4096, KeyAlgorithm::kECDSA, 384},
      {SignatureAlgorithm::kECDSAWithSHA512, 0, KeyAlgorithm::kECDSA, 521},
      {SignatureAlgorithm::kPureEd25519, 0, KeyAlgorithm::kEd25519, 256},
      {SignatureAlgorithm::kSHA256WithRSA, 0, KeyAlgorithm::kRSA, 3072},
      {SignatureAlgorithm::kSHA512WithRSAPSS, 2048, KeyAlgorithm::kRSA, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SignatureAlgorithmName(c.alg));
    auto made =
        km.CreateKey({.name = "softkms:path=/k.pem", .signature_algorithm = c.alg, .bits = c.bits});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    // The answer names the bare path, without the scheme it was asked with.
    EXPECT_EQ(made->name, "/k.pem");
    EXPECT_EQ(made->public_key->algorithm(), c.want);
    EXPECT_EQ(EVP_PKEY_get_bits(made->public_key->evp()), c.want_bits);
    // The new key travels as a ready signer inside the request for the next call. Passing that
    // request on to CreateSigner must give a signer for the very same key.
    ASSERT_NE(made->create_signer_request.signer, nullptr);
    auto signer = km.CreateSigner(made->create_signer_request);
    ASSERT_TRUE(signer.ok());
    EXPECT_TRUE((*signer)->Public()->Equal(*made->public_key));
  }
  // Both requests must fail before a key is returned: 1024 bits is below the RSA minimum of 2048,
  // and 11 is not a known algorithm.
  const std::pair<CreateKeyRequest, std::string> errors[] = {
      // copyable: no secrets
      {{.signature_algorithm = SignatureAlgorithm::kSHA256WithRSA, .bits = 1024},
       "the size of the RSA key should be at least 2048 bits"},
      {{.signature_algorithm = static_cast<SignatureAlgorithm>(11)},
       "softKMS does not support signature algorithm 'unknown(11)'"},
  };
  for (const auto& [req, want] : errors) {
    auto made = km.CreateKey(req);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), want);
  }
}

// Gives each test a fresh directory of key files. The public key, the certificate and the
// encrypted key all derive from ec.pem, which is what lets the tests expect equal public keys. The
// commands are chained with "&&", so the first failure makes the whole status nonzero, and the
// fatal assertion in SetUp then keeps the test body from running on missing files.
class SoftKmsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        testing::RunTool(dir_.path(),
                         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                         "-out ec.pem && "
                         "openssl pkey -in ec.pem -pubout -out ec.pub && "
                         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                         "-out rsa.pem && "
                         "openssl pkey -in ec.pem -aes256 -passout pass:s3cret -out enc.pem && "
                         "openssl req -new -x509 -key ec.pem -subj /CN=c -days 1 -out cert.pem"),
        0);
  }
  std::string File(const char* name) { return dir_.File(name); }
  testing::ToolDir dir_;
  SoftKMS km_;
};

TEST_F(SoftKmsFilesTest, CreateSigner) {
  auto from_file = km_.CreateSigner({.signing_key = "softkms:path=" + File("ec.pem")});
  ASSERT_TRUE(from_file.ok()) << from_file.error().Text();
  auto from_pem = km_.CreateSigner({.signing_key_pem = testing::ReadAll(File("ec.pem"))});
  ASSERT_TRUE(from_pem.ok());
  // The same key loaded by file name and by PEM text must have one public key.
  EXPECT_TRUE((*from_file)->Public()->Equal(*(*from_pem)->Public()));
  auto sig = (*from_file)->Sign(HashData(Hash::kSHA256, "data"), {.hash = Hash::kSHA256});
  ASSERT_TRUE(sig.ok()) << sig.error().Text();

  // The password: given, or asked for with the signing-key prompt.
  CreateSignerRequest given{.signing_key = File("enc.pem")};
  given.password = SecretBytes("s3cret");
  EXPECT_TRUE(km_.CreateSigner(given).ok());
  // The prompter records the prompt it is shown, which proves both that it was called for an
  // encrypted file without a password and which wording the user sees.
  std::string asked;
  CreateSignerRequest prompted{.signing_key = File("enc.pem")};
  prompted.password_prompter = [&asked](std::string_view prompt) -> base::Result<SecretBytes> {
    asked = std::string(prompt);
    return SecretBytes("s3cret");
  };
  EXPECT_TRUE(km_.CreateSigner(prompted).ok());
  EXPECT_EQ(asked, "Please enter the password to decrypt the signing key");

  struct Case {
    CreateSignerRequest req;
    std::string want;
  };
  // An empty request fails before loading. The other inputs load well but hold a certificate or a
  // public key, which cannot sign, and the message names the field the input came in.
  Case cases[] = {
      {{}, "failed to load softKMS: please define signingKeyPEM or signingKey"},
      {{.signing_key = File("cert.pem")}, "signingKey is not a crypto.Signer"},
      {{.signing_key = File("ec.pub")}, "signingKey is not a crypto.Signer"},
      {{.signing_key_pem = testing::ReadAll(File("cert.pem"))},
       "signingKeyPEM is not a crypto.Signer"},
  };
  for (const auto& c : cases) {
    auto s = km_.CreateSigner(c.req);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // A wrong password must end in an error that says so, not in a signer.
  auto wrong = km_.CreateSigner([&] {
    CreateSignerRequest r{.signing_key = File("enc.pem")};
    r.password = SecretBytes("wrong");
    return r;
  }());
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Text(), HasSubstr("decryption password incorrect"));
}

TEST_F(SoftKmsFilesTest, CreateDecrypter) {
  auto d = km_.CreateDecrypter({.decryption_key = File("rsa.pem")});
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Public()->algorithm(), KeyAlgorithm::kRSA);
  struct Case {
    CreateDecrypterRequest req;
    std::string want;
  };
  // An EC key loads without trouble but can only sign, so it is refused after loading, whether it
  // came from a file or as text.
  Case cases[] = {
      {{}, "failed to load softKMS: please define decryptionKeyPEM or decryptionKey"},
      {{.decryption_key = File("ec.pem")}, "decryptionKey is not a crypto.Decrypter"},
      {{.decryption_key_pem = testing::ReadAll(File("ec.pem"))},
       "decryptorKeyPEM is not a crypto.Decrypter"},
  };
  for (const auto& c : cases) {
    auto r = km_.CreateDecrypter(c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// A private key file, a certificate and a public key file are all accepted as sources of a public
// key. The private key's answer serves as the reference for the other two.
TEST_F(SoftKmsFilesTest, GetPublicKey) {
  auto from_key = km_.GetPublicKey({File("ec.pem")});
  ASSERT_TRUE(from_key.ok()) << from_key.error().Text();
  for (const char* name : {"cert.pem", "ec.pub"}) {
    auto pub = km_.GetPublicKey({std::string("softkms:path=") + File(name)});
    ASSERT_TRUE(pub.ok()) << name << ": " << pub.error().Text();
    EXPECT_TRUE((*pub)->Equal(**from_key)) << name;
  }
  // The request holds just a name, with no password, so an encrypted private key cannot be opened
  // this way even though its public half is no secret.
  auto encrypted = km_.GetPublicKey({File("enc.pem")});
  ASSERT_FALSE(encrypted.ok());
  EXPECT_THAT(encrypted.error().Text(), HasSubstr("password protected"));
  // By the rule in FilenameRule this form gives an empty path, so it must fail and not read
  // /etc/k.pem.
  EXPECT_FALSE(km_.GetPublicKey({"softkms:/etc/k.pem"}).ok());
}

}  // namespace
}  // namespace trel::crypto::kms::softkms
