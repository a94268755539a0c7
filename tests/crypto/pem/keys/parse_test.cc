// Parse, Read and ParseKey against keys made by the openssl and ssh-keygen
// commands, once per test run (support/test_keys.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <string>

#include "crypto/sshutil/sshutil.h"
#include "crypto/x25519/x25519.h"
#include "crypto/pem/keys/decrypt.h"
#include "crypto/pem/keys/keys.h"
#include "crypto/pem/pem.h"
#include "support/test_keys.h"
#include "support/tools.h"

namespace trel::crypto::pem {
namespace {

using crypto::ObjectPtr;
using testing::ReadAll;
using testing::RunTool;
using testing::ToolDir;

constexpr const char* kPass = "s3cret pass";

// The reference keys are ec.pem (P-256), rsa.pem (2048 bits) and ed.pem,
// each with its public key in *.pub.pem.
class ParseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::TestKeysMade()) << testing::kNoTestKeys; }
  static std::string Path(const std::string& name) { return testing::TestKeyPath(name); }
  static std::string File(const std::string& name) { return ReadAll(Path(name)); }
  static crypto::PublicKeyPtr Reference(const std::string& name) {
    auto pub = Parse(File(name + ".pub.pem"));
    EXPECT_TRUE(pub.ok());
    return std::dynamic_pointer_cast<const crypto::PublicKey>(*pub);
  }
};

struct KeyCase {
  std::string file;
  std::string reference;  // public key the result must match
  std::string type_name;
};

TEST_F(ParseTest, EveryAcceptedFormat) {
  std::vector<KeyCase> cases = {
      {"ec.pem", "ec", "ecdsa private key"},
      {"ec-sec1.pem", "ec", "ecdsa private key"},
      {"rsa.pem", "rsa", "rsa private key"},
      {"rsa-pkcs1.pem", "rsa", "rsa private key"},
      {"ed.pem", "ed", "ed25519 private key"},
      {"ec.pub.pem", "ec", "ecdsa public key"},
      {"legacy-rsa-aes256.pem", "rsa", "rsa private key"},
  };
  for (const char* c : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc", "des-ede3-cbc", "des-cbc"}) {
    for (const char* prf : {"hmacWithSHA1", "hmacWithSHA256"}) {
      cases.push_back({std::string("p8-") + c + "-" + prf + ".pem", "ec", "ecdsa private key"});
    }
  }
  for (const char* c : {"aes128", "aes192", "aes256", "des3", "des"}) {
    cases.push_back({std::string("legacy-ec-") + c + ".pem", "ec", "ecdsa private key"});
  }
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto obj = Parse(File(c.file), {WithPassword(kPass)});
    ASSERT_TRUE(obj.ok()) << obj.error().Text();
    EXPECT_EQ((*obj)->TypeName(), c.type_name);
    crypto::PublicKeyPtr pub;
    if (auto priv = std::dynamic_pointer_cast<const crypto::PrivateKey>(*obj)) pub = priv->Public();
    if (auto p = std::dynamic_pointer_cast<const crypto::PublicKey>(*obj)) pub = p;
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Equal(*Reference(c.reference)));
  }
  auto x = Parse(File("x.pem"));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ((*x)->TypeName(), "ecdh x25519 private key");
}

TEST_F(ParseTest, CertificatesAndRequests) {
  auto cert = Parse(File("cert.pem"));
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ((*cert)->TypeName(), "certificate");
  auto key = ParseKey(File("cert.pem"));
  ASSERT_TRUE(key.ok());
  auto pub = std::dynamic_pointer_cast<const crypto::PublicKey>(*key);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->Equal(*Reference("ec")));
  for (const char* f : {"csr.pem", "csr-new.pem"}) {
    auto csr = Parse(File(f));
    ASSERT_TRUE(csr.ok()) << f;
    EXPECT_EQ((*csr)->TypeName(), "certificate request");
    auto k = ParseKey(File(f));
    ASSERT_TRUE(k.ok());
    EXPECT_TRUE(std::dynamic_pointer_cast<const crypto::PublicKey>(*k)->Equal(*Reference("ec")));
  }
}

TEST_F(ParseTest, PasswordErrors) {
  // No password anywhere.
  EXPECT_EQ(Parse(File("p8-aes-256-cbc-hmacWithSHA256.pem")).error().Text(),
            "error decoding PEM: key is password protected");
  EXPECT_EQ(Parse(File("legacy-ec-aes128.pem"), {WithPassword("")}).error().Text(),
            "error decoding PEM: key is password protected");
  EXPECT_EQ(Parse(File("p8-pbes1.pem"), {WithPassword(kPass)}).error().Text(),
            "error decrypting PEM: unsupported encrypted PEM: only PBES2 is supported");
  // A wrong password fails the padding check, or (one time in a few
  // hundred) passes it by chance and then cannot be parsed.
  for (const char* f : {"p8-aes-128-cbc-hmacWithSHA256.pem", "p8-des-cbc-hmacWithSHA1.pem",
                        "legacy-ec-aes256.pem", "legacy-ec-des3.pem"}) {
    SCOPED_TRACE(f);
    auto r = Parse(File(f), {WithPassword("wrong")});
    ASSERT_FALSE(r.ok());
    std::string text = r.error().Text();
    if (IsIncorrectPassword(r.error())) {
      EXPECT_EQ(text, "error decrypting PEM: x509: decryption password incorrect");
    } else {
      EXPECT_EQ(text.rfind("error parsing PEM: ", 0), 0u) << text;
    }
  }
  // HMAC-SHA-512 is read as HMAC-SHA-1, so even the right password derives
  // the wrong key: the error names the PRF rather than the password.
  for (const char* c : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc", "des-ede3-cbc", "des-cbc"}) {
    for (const char* pass : {kPass, "wrong"}) {
      const std::string f = std::string("p8-") + c + "-hmacWithSHA512.pem";
      SCOPED_TRACE(f + " " + pass);
      auto r = Parse(File(f), {WithPassword(pass)});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(),
                "error decrypting PEM: x509: unsupported PBKDF2 PRF hmacWithSHA512");
    }
  }
}

TEST_F(ParseTest, OpenSSHKeysFromSshKeygen) {
  struct Case {
    const char* file;
    const char* type_name;
  } cases[] = {
      {"ssh-ed25519", "ed25519 private key"},  {"ssh-ecdsa", "ecdsa private key"},
      {"ssh-rsa", "rsa private key"},          {"ssh-ed25519-pass", "ed25519 private key"},
      {"ssh-ecdsa-pass", "ecdsa private key"}, {"ssh-rsa-pass", "rsa private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto obj = Parse(File(c.file), {WithPassword(kPass)});
    ASSERT_TRUE(obj.ok()) << obj.error().Text();
    EXPECT_EQ((*obj)->TypeName(), c.type_name);
    auto ssh_pub = crypto::sshutil::ParseAuthorizedKey(File(std::string(c.file) + ".pub"));
    ASSERT_TRUE(ssh_pub.ok());
    auto want = crypto::sshutil::CryptoPublicKey(*ssh_pub);
    EXPECT_TRUE(std::dynamic_pointer_cast<const crypto::PrivateKey>(*obj)->Public()->Equal(**want));
  }
  // Parse wraps every error of the OpenSSH reader, the prompt's included.
  EXPECT_EQ(Parse(File("ssh-ed25519-pass")).error().Text(),
            "error parsing PEM: error decoding PEM: key is password protected");
  EXPECT_EQ(ParseOpenSSHPrivateKey(File("ssh-ed25519-pass")).error().Text(),
            "error decoding PEM: key is password protected");
  auto wrong = Parse(File("ssh-ecdsa-pass"), {WithPassword("wrong")});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(),
            "error parsing PEM: error parsing private key: "
            "x509: decryption password incorrect");
  // A body without the magic.
  std::string bad = EncodePem("OPENSSH PRIVATE KEY", "openssh-key-v2\0xxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(Parse(bad).error().Text(), "error parsing PEM: invalid openssh private key format");
  std::string truncated = EncodePem("OPENSSH PRIVATE KEY",
                                    std::string("openssh-key-v1\0", 15) + "\x00\x00\x00\x04none");
  EXPECT_EQ(Parse(truncated).error().Text(),
            "error parsing PEM: error unmarshaling private key: ssh: short read");
}

TEST_F(ParseTest, FramingAndDispatchErrors) {
  std::string ec = File("ec.pem");
  struct Case {
    std::string data;
    std::vector<Options> opts;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no pem here", {}, "error decoding PEM: not a valid PEM encoded block"},
      {"", {WithFilename("key.pem")}, "error decoding key.pem: not a valid PEM encoded block"},
      {ec + ec, {}, "error decoding PEM: contains more than one PEM encoded block"},
      {ec + "garbage", {}, "error decoding PEM: contains more than one PEM encoded block"},
      {ec + "\n\n  \n", {}, ""},
      {ec + ec, {WithFirstBlock()}, ""},
      {EncodePem("DSA PRIVATE KEY", "x"),
       {},
       "error decoding PEM: contains an unexpected header 'DSA PRIVATE KEY'"},
      {EncodePem("NEBULA X25519 PRIVATE KEY", std::string(31, 'k')),
       {},
       "error parsing PEM: key is not 32 bytes"},
      {EncodePem("NEBULA X25519 PUBLIC KEY", std::string(33, 'k')),
       {},
       "error parsing PEM: key is not 32 bytes"},
      {EncodePem("PRIVATE KEY", "not der"), {}, "error parsing PEM: "},
      {EncodePem("CERTIFICATE", "not der"), {}, "error parsing PEM: "},
      {EncodePem("ENCRYPTED PRIVATE KEY", "not der"),
       {WithPassword("p")},
       "error decrypting PEM: failed to unmarshal private key: "},
      {ec,
       {[](ParseContext&) { return base::Status(base::Error("option failed")); }},
       "option failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    auto r = Parse(c.data, c.opts);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

// 100,000 BEGIN lines (2.8 MB), and as many nested BEGIN/END pairs: a
// quadratic PEM scan kept Parse busy for minutes on these; a linear one ends
// with the error at once.
TEST(ParseFramingTest, ManyBeginLinesAndNestedBlocksFailPromptly) {
  std::string begins;
  for (int i = 0; i < 100'000; ++i) begins += "-----BEGIN PRIVATE KEY-----\n";
  std::string nested = begins;
  for (int i = 0; i < 100'000; ++i) nested += "-----END PRIVATE KEY-----\n";
  EXPECT_EQ(Parse(begins).error().Text(), "error decoding PEM: not a valid PEM encoded block");
  EXPECT_EQ(Parse(nested).error().Text(),
            "error decoding PEM: contains more than one PEM encoded block");
}

TEST_F(ParseTest, ReadNamesTheFileAndOverridesTheFilenameOption) {
  ToolDir dir;  // of its own: the shared keys are read only
  std::string path = dir.File("dsa.pem");
  RunTool(dir.path(),
          "printf -- '-----BEGIN DSA PRIVATE KEY-----\\nAAAA\\n-----END DSA PRIVATE "
          "KEY-----\\n' > dsa.pem");
  EXPECT_EQ(Read(path, {WithFilename("other")}).error().Text(),
            "error decoding " + path + ": contains an unexpected header 'DSA PRIVATE KEY'");
  auto missing = Read(dir.File("missing.pem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("error reading " + dir.File("missing.pem"), 0), 0u);
  auto ok = Read(Path("p8-aes-128-cbc-hmacWithSHA1.pem"), {WithPassword(kPass)});
  EXPECT_TRUE(ok.ok());
}

TEST_F(ParseTest, NebulaBlocksAreToolkitX25519Keys) {
  std::string priv(32, '\x42');
  auto key = Parse(EncodePem("NEBULA X25519 PRIVATE KEY", priv));
  ASSERT_TRUE(key.ok());
  auto x = std::dynamic_pointer_cast<const crypto::x25519::PrivateKey>(*key);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->bytes().view(), priv);
  auto pub = Parse(EncodePem("NEBULA X25519 PUBLIC KEY", (*x->PublicKey())->bytes()));
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(std::dynamic_pointer_cast<const crypto::PublicKey>(*pub)->Equal(*x->Public()));
}

// A cosign envelope sealed here with scrypt and secretbox.
std::string B64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Envelope(const std::string& pkcs8, const std::string& password, size_t nonce_len,
                     const std::string& kdf = "scrypt",
                     const std::string& cipher = "nacl/secretbox") {
  std::string salt(32, '\x5a'), nonce(nonce_len, '\x17');
  unsigned char key[32];
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(),
                           reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 16384,
                           8, 1, 64 << 20, key, 32),
            1);
  std::string sealed(pkcs8.size() + crypto_secretbox_MACBYTES, '\0');
  std::string nonce24 = nonce;
  nonce24.resize(24, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(pkcs8.data()), pkcs8.size(),
                        reinterpret_cast<const unsigned char*>(nonce24.data()), key);
  return R"({"kdf":{"name":")" + kdf + R"(","params":{"N":16384,"r":8,"p":1},"salt":")" +
         B64(salt) + R"("},"cipher":{"name":")" + cipher + R"(","nonce":")" + B64(nonce) +
         R"("},"ciphertext":")" + B64(sealed) + R"("})";
}

TEST_F(ParseTest, CosignEnvelopes) {
  ASSERT_GE(sodium_init(), 0);
  auto block = DecodePem(File("ec.pem"), nullptr);
  ASSERT_TRUE(block);
  const std::string& pkcs8 = block->bytes;
  auto wrap = [](const std::string& env) { return EncodePem("ENCRYPTED COSIGN PRIVATE KEY", env); };

  auto key = Parse(wrap(Envelope(pkcs8, kPass, 24)), {WithPassword(kPass)});
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const crypto::PrivateKey>(*key)->Public()->Equal(*Reference("ec")));

  struct Case {
    std::string envelope;
    const char* password;
    const char* error;
  } cases[] = {
      {Envelope(pkcs8, kPass, 24), "wrong",
       "error parsing PEM: x509: decryption password incorrect"},
      {Envelope(pkcs8, kPass, 12), kPass,
       "error parsing PEM: error parsing key: nonce must be 24 bytes long"},
      {Envelope(pkcs8, kPass, 24, "pbkdf2"), kPass,
       "error parsing PEM: error parsing key: unsupported kdf pbkdf2"},
      {Envelope(pkcs8, kPass, 24, "scrypt", "aes"), kPass,
       "error parsing PEM: error parsing key: unsupported cipher aes"},
      {Envelope("not pkcs8", kPass, 24), kPass, "error parsing PEM: error parsing pkcs8 key: "},
      {"{", kPass, "error parsing PEM: error unmarshaling key: "},
      {Envelope(pkcs8, kPass, 24), nullptr, "error decoding PEM: key is password protected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<Options> opts;
    if (c.password) opts.push_back(WithPassword(c.password));
    auto r = Parse(wrap(c.envelope), opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().substr(0, strlen(c.error)), c.error);
  }
  std::string bad_n = Envelope(pkcs8, kPass, 24);
  bad_n.replace(bad_n.find("16384"), 5, "16385");
  EXPECT_EQ(ParseCosignPrivateKey(bad_n, kPass).error().Text().rfind("error generating key: ", 0),
            0u);
}

// An encrypted PKCS #8 structure made with OpenSSL's PBES2 parameters, with
// the IV cut to `iv_len` bytes.
std::string EncryptedPkcs8(long iterations, int iv_len) {
  unsigned char iv[16] = {0}, salt[8] = {1};
  X509_ALGOR* algor = PKCS5_pbe2_set_iv(EVP_aes_128_cbc(), static_cast<int>(iterations), salt,
                                        sizeof salt, iv, NID_hmacWithSHA256);
  if (!algor) return "";
  PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algor->parameter));
  ASN1_OCTET_STRING* cut_iv = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(cut_iv, iv, iv_len);
  ASN1_TYPE_set(pbe2->encryption->parameter, V_ASN1_OCTET_STRING, cut_iv);
  ASN1_TYPE_free(algor->parameter);
  algor->parameter = nullptr;
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &algor->parameter);
  PBE2PARAM_free(pbe2);

  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* sig_algor = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig, &sig_algor, &data);
  X509_ALGOR_set0(sig_algor, OBJ_dup(algor->algorithm), V_ASN1_SEQUENCE,
                  ASN1_STRING_dup(algor->parameter->value.sequence));
  ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(std::string(32, 'd').data()),
                        32);
  unsigned char* der = nullptr;
  int n = i2d_X509_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_SIG_free(sig);
  X509_ALGOR_free(algor);
  return out;
}

TEST(DecryptPKCS8PrivateKey, RefusesWrongIvLengthsAndExcessiveIterations) {
  struct Case {
    long iterations;
    int iv_len;
    const char* error;
  } cases[] = {
      {2048, 8, "invalid IV length 8 for AES-128-CBC"},
      {2048, 0, "invalid IV length 0 for AES-128-CBC"},
      {10'000'001, 16, "unsupported encrypted PEM: iteration count 10000001 out of range"},
      {2048, 16, "x509: decryption password incorrect"},  // well formed; the fixed data pads badly
  };
  for (const Case& c : cases) {
    std::string der = EncryptedPkcs8(c.iterations, c.iv_len);
    ASSERT_FALSE(der.empty());
    auto r = DecryptPKCS8PrivateKey(der, "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(DecryptPEMBlock, LegacyHeaderErrors) {
  PemBlock block{"EC PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}}, std::string(32, 'x')};
  struct Case {
    const char* dek;  // nullptr: no DEK-Info
    const char* error;
  } cases[] = {
      {nullptr, "x509: no DEK-Info header in block"},
      {"AES-128-CBC", "x509: malformed DEK-Info header"},
      {"AES-128-CBC,0011", "x509: incorrect IV size 2 for AES-128-CBC"},
      {"AES-128-CBC,zz", "x509: malformed DEK-Info header"},
      {"RC2-CBC,0011223344556677", "x509: unknown encryption mode RC2-CBC"},
  };
  for (const Case& c : cases) {
    PemBlock b = block;
    if (c.dek) b.headers["DEK-Info"] = c.dek;
    auto r = DecryptPEMBlock(b, "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  PemBlock plain{"CERTIFICATE", {}, "x"};
  EXPECT_EQ(DecryptPEMBlock(plain, "pw").error().Text(), "unsupported encrypted PEM");
  block.headers["DEK-Info"] = "AES-128-CBC,00112233445566778899aabbccddeeff";
  block.bytes = std::string(31, 'x');
  EXPECT_EQ(DecryptPEMBlock(block, "pw").error().Text(),
            "x509: encrypted PEM data is not a multiple of the block size");
}

}  // namespace
}  // namespace trel::crypto::pem
