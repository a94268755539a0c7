/*
 * Checks the JSON form of certificates, alone and inside a renewal answer. Freshly made test
 * certificates are parsed from DER, written as JSON strings holding PEM, and read back for
 * comparison by PEM or DER bytes. Reading has three outcomes that the tests keep apart: a
 * certificate, a successful result without one, and an error.
 */
#include "crypto/tls/certificate_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_certs.h"

namespace trel::crypto::tls {
namespace {

crypto::pem::Certificate Parse(const testing::TestCert& c) {
  return crypto::pem::ParseDerCertificate(c.CertDer()).value();
}

TEST(CertificateJsonTest, WritesNullOrPemString) {
  testing::TestCert ca = testing::TestCert::NewCa();
  base::JsonWriter null_writer;
  WriteCertificateJson(&null_writer, nullptr);
  EXPECT_EQ(std::move(null_writer).Take(), "null");

  crypto::pem::Certificate cert = Parse(ca);
  base::JsonWriter w;
  WriteCertificateJson(&w, &cert);
  const std::string json = std::move(w).Take();
  auto back = base::ParseJson(json);
  ASSERT_TRUE(back.ok());
  // Parsing the JSON undoes the escaping of line breaks, so the comparison is with the raw PEM
  // text.
  EXPECT_EQ(back->get<std::string>(), ca.CertPem());
}

TEST(CertificateJsonTest, Reading) {
  testing::TestCert ca = testing::TestCert::NewCa();
  // The parse result is dereferenced unchecked, so inputs here must be well-formed JSON.
  auto read = [](const std::string& json) { return ReadCertificateJson(*base::ParseJson(json)); };
  for (const char* none : {"null", "\"\"", "\"null\""}) {
    auto r = read(none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
  base::JsonWriter w;
  // Text ahead of the PEM block is skipped, not refused.
  w.String("text before\n" + ca.CertPem());
  auto some = read(std::move(w).Take());
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->Der(), ca.CertDer());

  auto no_block = read("\"no pem here\"");
  ASSERT_FALSE(no_block.ok());
  EXPECT_EQ(no_block.error().Text(), "error decoding certificate");
  auto number = read("12");
  ASSERT_FALSE(number.ok());
  EXPECT_THAT(number.error().Text(), ::testing::StartsWith("error decoding certificate: "));
  base::JsonWriter bad;
  // AAAA is valid base64 for three zero bytes, so the block itself decodes and the failure comes
  // from parsing its contents as a certificate.
  bad.String("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto garbage = read(std::move(bad).Take());
  ASSERT_FALSE(garbage.ok());
  EXPECT_THAT(garbage.error().Text(), ::testing::StartsWith("error decoding certificate: "));
}

TEST(RenewalAnswerTest, RoundTrip) {
  testing::TestCert ca = testing::TestCert::NewCa();
  testing::TestCert leaf = ca.Issue({.common_name = "leaf"});
  RenewalAnswer answer;
  answer.crt = Parse(leaf);
  answer.ca = Parse(ca);
  answer.cert_chain.push_back(Parse(leaf));
  answer.cert_chain.push_back(Parse(ca));
  const std::string json = EncodeRenewalAnswer(answer);
  // Unset TLS options leave out the key altogether instead of writing null.
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("tlsOptions")));
  auto back = DecodeRenewalAnswer(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->crt->Der(), leaf.CertDer());
  EXPECT_EQ(back->ca->Der(), ca.CertDer());
  ASSERT_EQ(back->cert_chain.size(), 2u);
  EXPECT_FALSE(back->tls_options.has_value());
  EXPECT_FALSE(DecodeRenewalAnswer(R"({"crt": 1})").ok());
  EXPECT_FALSE(DecodeRenewalAnswer(R"({"certChain": {}})").ok());
}

}  // namespace
}  // namespace trel::crypto::tls
