/*
 * Checks how TLS settings are validated, turned into protocol numbers, applied to an OpenSSL
 * context and carried through JSON. Versions are held as decimal numbers and suites as names; both
 * are mapped to their 16-bit protocol values. The context tests read the settings back through
 * OpenSSL's own getters, so they check what a connection would use.
 */
#include "crypto/tls/tls_options.h"

#include <gtest/gtest.h>

namespace trel::crypto::tls {
namespace {

TEST(TLSVersionTest, Table) {
  struct Case {
    double v;
    bool valid;
    uint16_t value;
    std::string text;
  };
  // Zero stands for the default, 1.3. Elsewhere the minor digit plus one gives the low byte: 1.2
  // becomes 0x0303. An unsupported number yields value 0 and a text with six decimals, as in
  // 1.400000.
  const Case cases[] = {
      {0, true, 0x0304, "1.3"},
      {1.0, true, 0x0301, "1.0"},
      {1.1, true, 0x0302, "1.1"},
      {1.2, true, 0x0303, "1.2"},
      {1.3, true, 0x0304, "1.3"},
      {1.4, false, 0, "unexpected value: 1.400000"},
      {-1, false, 0, "unexpected value: -1.000000"},
  };
  for (const auto& c : cases) {
    TLSVersion v(c.v);
    EXPECT_EQ(v.Validate().ok(), c.valid) << c.v;
    EXPECT_EQ(v.Value(), c.value) << c.v;
    EXPECT_EQ(v.String(), c.text) << c.v;
  }
  EXPECT_EQ(TLSVersion(1.4).Validate().error().Text(), "1.400000 is not a valid tls version");
}

TEST(CipherSuitesTest, ValidateAndValue) {
  CipherSuites suites{"TLS_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305",
                      "TLS_RSA_WITH_RC4_128_SHA"};
  EXPECT_TRUE(suites.Validate().ok());
  EXPECT_EQ(suites.Value(), (std::vector<uint16_t>{0x1301, 0xcca8, 0x0005}));
  CipherSuites bad{"TLS_AES_128_GCM_SHA256", "TLS_FOO", "TLS_BAR"};
  ASSERT_FALSE(bad.Validate().ok());
  // Validation stops at the first unknown name, so TLS_BAR goes unmentioned.
  EXPECT_EQ(bad.Validate().error().Text(), "TLS_FOO is not a valid cipher suite");
  // Value does not fail on unknown names: each leaves a 0 in its place, so the result keeps the
  // length and order of the input. Only Validate tells such a list from a good one.
  EXPECT_EQ(bad.Value(), (std::vector<uint16_t>{0x1301, 0, 0}));
}

// The names of the ciphers an SSL_CTX offers, in order.
std::vector<std::string> Offered(SSL_CTX* ctx) {
  std::vector<std::string> out;
  // The list still belongs to the context and must not be freed here.
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    out.emplace_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(list, i)));
  }
  return out;
}

TEST(TLSConfigTest, SslCtxSettings) {
  TLSOptions opts;
  // The TLS 1.3 suite is given second but is expected first below, because OpenSSL keeps TLS 1.3
  // suites in a separate setting and lists them ahead of the others.
  opts.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                        "TLS_RSA_WITH_RC4_128_SHA"};
  opts.min_version = 1.2;
  opts.max_version = 1.3;
  auto ctx = opts.TLSConfig();
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), TLS1_3_VERSION);
  EXPECT_NE(SSL_CTX_get_options(ctx->get()) & SSL_OP_NO_RENEGOTIATION, 0u);
  // RC4 is not offered by this OpenSSL and drops out.
  EXPECT_EQ(Offered(ctx->get()),
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384",
                                      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}));

  // Both versions 0: TLS 1.3 only; renegotiation allowed.
  TLSOptions zero;
  zero.renegotiation = true;
  auto z = zero.TLSConfig();
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(z->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(z->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_options(z->get()) & SSL_OP_NO_RENEGOTIATION, 0u);
}

TEST(TLSOptionsJsonTest, RoundTrip) {
  TLSOptions opts;
  opts.cipher_suites = {"TLS_AES_128_GCM_SHA256"};
  opts.min_version = 1.2;
  opts.max_version = 1.3;
  base::JsonWriter w;
  opts.WriteJson(&w);
  const std::string json = std::move(w).Take();
  EXPECT_EQ(json,
            "{\n  \"cipherSuites\": [\n    \"TLS_AES_128_GCM_SHA256\"\n  ],\n"
            "  \"minVersion\": 1.2,\n  \"maxVersion\": 1.3,\n  \"renegotiation\": false\n}");
  auto back = TLSOptions::FromJson(*base::ParseJson(json));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->cipher_suites, opts.cipher_suites);
  // Exact comparison of doubles works here because the text 1.2 and the literal 1.2 round to the
  // same double.
  EXPECT_EQ(back->min_version.number(), 1.2);
  EXPECT_EQ(back->max_version.Value(), TLS1_3_VERSION);

  // Default options still write all four keys: the empty suite list becomes null and unset
  // versions become 0.
  base::JsonWriter empty;
  TLSOptions{}.WriteJson(&empty);
  EXPECT_EQ(std::move(empty).Take(),
            "{\n  \"cipherSuites\": null,\n  \"minVersion\": 0,\n  \"maxVersion\": 0,\n"
            "  \"renegotiation\": false\n}");
  // A version must be a JSON number; the same digits in quotes are refused.
  EXPECT_FALSE(TLSOptions::FromJson(*base::ParseJson(R"({"minVersion": "1.2"})")).ok());
}

}  // namespace
}  // namespace trel::crypto::tls
