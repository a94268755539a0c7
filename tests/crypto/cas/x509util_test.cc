/*
 * Signs short-lived test certificates from templates and checks what CreateCertificate fills in
 * when a field is left out: the serial, the subject key id and the signature algorithm. It also
 * reads a certificate back into a template and compares the two. The tests go through SelfSign,
 * which returns the certificate with the template as the call left it, so both sides can be
 * inspected.
 */
#include "crypto/x509util/x509util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include "crypto/keyutil/keyutil.h"

namespace trel::crypto::x509util {
namespace {

struct Made {
  crypto::pem::Certificate cert;
  Template tmpl;
};

// Takes the template by value, so the caller's copy stays as written while the returned one
// carries the generated serial and key id. The null parent makes the certificate its own issuer.
Made SelfSign(Template t, const keyutil::KeyPair& key) {
  // Certificates hold whole seconds.
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  t.not_before = now;
  t.not_after = now + std::chrono::hours(1);
  auto cert = CreateCertificate(&t, nullptr, key.public_key->evp(), key.private_key->evp());
  EXPECT_TRUE(cert.ok()) << cert.error().Text();
  return Made{std::move(*cert), std::move(t)};
}

keyutil::KeyPair Key(const char* kty, const char* crv, int bits = 0) {
  auto k = keyutil::GenerateKeyPair(kty, crv, bits);
  EXPECT_TRUE(k.ok());
  return *k;
}

TEST(X509UtilTest, RandomSerialBelow2To128AndDifferentEachTime) {
  auto key = Key("EC", "P-256");
  std::string previous;
  for (int i = 0; i < 16; ++i) {
    Made m = SelfSign(Template{.subject = {{"CN", "s"}}}, key);
    const BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(m.cert.get()), nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_LE(BN_num_bits(bn), 128);
    EXPECT_FALSE(BN_is_negative(bn));
    // ASN1_INTEGER_to_BN allocated this number because it was given no target, so it has to be
    // freed here.
    BN_free(const_cast<BIGNUM*>(bn));
    EXPECT_FALSE(m.tmpl.serial_number.empty());
    EXPECT_NE(m.tmpl.serial_number, previous);
    previous = m.tmpl.serial_number;
  }
  // A serial in the template is kept.
  Made fixed = SelfSign(Template{.serial_number = "\x01\x02", .subject = {{"CN", "s"}}}, key);
  // The string is read as big-endian bytes: 01 02 gives 1 * 256 + 2 = 258.
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(fixed.cert.get())), 0x0102);
}

TEST(X509UtilTest, SubjectKeyIdIsSha1OfTheKeyBits) {
  for (auto key : {Key("EC", "P-384"), Key("OKP", "Ed25519"), Key("RSA", "", 2048)}) {
    Made m = SelfSign(Template{.subject = {{"CN", "k"}}}, key);
    unsigned char digest[20];
    unsigned int len = 0;
    // OpenSSL hashes the key bits without the algorithm identifier around them, which is the value
    // the extension must hold; SHA-1 gives 20 bytes.
    ASSERT_EQ(X509_pubkey_digest(m.cert.get(), EVP_sha1(), digest, &len), 1);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(m.cert.get());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                          static_cast<size_t>(ASN1_STRING_length(ski))),
              std::string(reinterpret_cast<char*>(digest), len));
    EXPECT_EQ(*m.tmpl.subject_key_id, std::string(reinterpret_cast<char*>(digest), len));
  }
  // Present but empty: no extension.
  Made none = SelfSign(Template{.subject = {{"CN", "k"}}, .subject_key_id = std::string()},
                       Key("EC", "P-256"));
  // An unset subject_key_id asks for the computed hash and an empty one for no extension, so the
  // two must not be confused.
  EXPECT_EQ(X509_get0_subject_key_id(none.cert.get()), nullptr);
}

TEST(X509UtilTest, SignatureAlgorithmFollowsTemplateOrKey) {
  struct Case {
    const char* kty;
    const char* crv;
    int bits;
    SignatureAlgorithm requested;
    SignatureAlgorithm want;
  };
  using A = SignatureAlgorithm;
  // With kUnknown the digest grows with the curve, for example SHA-384 for P-384; a named
  // algorithm wins over that, as in the P-256 row that asks for SHA-512.
  const Case cases[] = {
      {"EC", "P-256", 0, A::kUnknown, A::kECDSAWithSHA256},
      {"EC", "P-384", 0, A::kUnknown, A::kECDSAWithSHA384},
      {"EC", "P-521", 0, A::kUnknown, A::kECDSAWithSHA512},
      {"EC", "P-256", 0, A::kECDSAWithSHA512, A::kECDSAWithSHA512},
      {"OKP", "Ed25519", 0, A::kUnknown, A::kPureEd25519},
      {"RSA", "", 2048, A::kUnknown, A::kSHA256WithRSA},
      {"RSA", "", 2048, A::kSHA384WithRSA, A::kSHA384WithRSA},
      {"RSA", "", 2048, A::kSHA256WithRSAPSS, A::kSHA256WithRSAPSS},
  };
  for (const auto& c : cases) {
    Made m = SelfSign(Template{.subject = {{"CN", "a"}}, .signature_algorithm = c.requested},
                      Key(c.kty, c.crv, c.bits));
    EXPECT_EQ(SignatureAlgorithmOf(m.cert.get()), c.want) << c.kty << " " << c.crv;
    // The certificate is self-signed, so its own public key must verify it; this proves the
    // algorithm named in it was really used.
    EXPECT_EQ(X509_verify(m.cert.get(), X509_get0_pubkey(m.cert.get())), 1);
  }
  auto key = Key("EC", "P-256");
  // An RSA algorithm cannot be produced by an EC key, so the request is refused and not replaced
  // with a fitting one.
  Template t{.subject = {{"CN", "a"}}, .signature_algorithm = A::kSHA256WithRSA};
  auto bad = CreateCertificate(&t, nullptr, key.public_key->evp(), key.private_key->evp());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "error creating certificate: x509: requested SignatureAlgorithm does not match "
            "private key type");
}

TEST(X509UtilTest, TemplateRoundTripsThroughACertificate) {
  Template t;
  t.subject = {{"CN", "host"}, {"O", "Org"}};
  t.basic_constraints_valid = true;
  t.key_usage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
  t.ext_key_usage = {"serverAuth", "clientAuth"};
  t.dns_names = {"a.example"};
  t.ip_addresses = {"127.0.0.1", "::1"};
  t.uris = {"urn:uuid:0d2a4e4c-6d70-4fd5-8d7b-4b8b1e6c1f00"};
  Made m = SelfSign(t, Key("EC", "P-256"));
  auto back = Template::FromCertificate(m.cert.get());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->subject, t.subject);
  EXPECT_EQ(back->key_usage, t.key_usage);
  EXPECT_EQ(back->ext_key_usage, t.ext_key_usage);
  EXPECT_EQ(back->dns_names, t.dns_names);
  EXPECT_EQ(back->ip_addresses, t.ip_addresses);
  EXPECT_EQ(back->uris, t.uris);
  EXPECT_FALSE(back->is_ca);
  EXPECT_TRUE(back->basic_constraints_valid);
  // The serial and the key id are left out when reading back, so signing this template again would
  // generate new ones.
  EXPECT_TRUE(back->serial_number.empty());
  EXPECT_FALSE(back->subject_key_id.has_value());
  EXPECT_EQ(back->not_before, m.tmpl.not_before);
  ASSERT_NE(back->public_key, nullptr);
}

}  // namespace
}  // namespace trel::crypto::x509util
