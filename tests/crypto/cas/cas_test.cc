/*
 * Pins how a CAS type name is put in normal form, how options are validated and compared by that
 * form, and how options travel to JSON and back. The softcas constructor is registered before the
 * second test validates or looks up a type, while cloudcas is not registered here and serves as
 * the unsupported one. A null options pointer and an empty type both count as softcas.
 */
#include "crypto/cas/cas.h"

#include <gtest/gtest.h>

#include "crypto/cas/softcas/softcas.h"

namespace trel::crypto::cas {
namespace {

TEST(CasTest, TypeNormalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "softcas"}, {"SoftCAS", "softcas"}, {"CloudCAS", "cloudcas"}, {"stepcas", "stepcas"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Type{in}.String(), want) << in;
}

TEST(CasTest, ValidateAndIsUseTheNormalForm) {
  softcas::Register();
  EXPECT_TRUE(Validate(nullptr).ok());
  EXPECT_TRUE(Options{}.Validate().ok());
  EXPECT_TRUE(Options{.type = "SOFTCAS"}.Validate().ok());
  auto cloud = Options{.type = "CloudCAS"}.Validate();
  ASSERT_FALSE(cloud.ok());
  // The message carries the normal form, so CloudCAS in the options appears as cloudcas.
  EXPECT_EQ(cloud.error().Text(), "unsupported cas type cloudcas");

  EXPECT_TRUE(Is(nullptr, "softcas"));
  EXPECT_TRUE(Is(nullptr, ""));
  EXPECT_TRUE(Options{.type = "SoftCas"}.Is("softCAS"));
  EXPECT_TRUE(Options{}.Is("softcas"));
  EXPECT_FALSE(Options{.type = "cloudcas"}.Is("softcas"));

  // "" finds the "softcas" constructor; the constructor passes options on.
  auto fn = LoadCertificateAuthorityServiceNewFunc("");
  ASSERT_TRUE(fn.has_value());
  auto made = (*fn)(Context{}, Options{});
  ASSERT_FALSE(made.ok());
  // This error comes from softcas itself, which shows that the empty name led to its constructor.
  EXPECT_EQ(made.error().Text(), "softCAS 'CertificateChain' cannot be nil");
  EXPECT_TRUE((*fn)(Context{}, Options{.is_creator = true}).ok());
  EXPECT_FALSE(LoadCertificateAuthorityServiceNewFunc("cloudcas").has_value());
}

TEST(CasTest, OptionsJson) {
  EXPECT_EQ(Options{}.ToJson(), "{\n  \"type\": \"\"\n}");
  Options o;
  o.type = "softcas";
  o.certificate_authority = "ca.example:443";
  o.certificate_issuer = CertificateIssuer{.type = "jwk", .provisioner = "p", .key = "k.pem"};
  // The keys go in as b, a and come out sorted, indented to their depth under config.
  o.config = R"({"b":1,"a":[true,null,"x"]})";
  // Set to show that this field stays out of the JSON; the expected text below has no trace of it.
  o.authority_id = "not written";
  const std::string json = o.ToJson();
  EXPECT_EQ(
      json,
      "{\n  \"type\": \"softcas\",\n  \"certificateAuthority\": \"ca.example:443\",\n"
      "  \"certificateIssuer\": {\n    \"type\": \"jwk\",\n    \"provisioner\": \"p\",\n"
      "    \"key\": \"k.pem\"\n  },\n  \"config\": {\n    \"a\": [\n      true,\n      null,\n"
      "      \"x\"\n    ],\n    \"b\": 1\n  }\n}");
  auto back = Options::FromJson(*base::ParseJson(json));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->type, "softcas");
  EXPECT_EQ(back->certificate_issuer->provisioner, "p");
  EXPECT_EQ(back->certificate_issuer->certificate, "");
  EXPECT_EQ(back->ToJson(), json);

  EXPECT_FALSE(Options::FromJson(*base::ParseJson(R"({"type": 1})")).ok());
  EXPECT_FALSE(Options::FromJson(*base::ParseJson(R"({"certificateIssuer": []})")).ok());
}

}  // namespace
}  // namespace trel::crypto::cas
