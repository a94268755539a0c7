/*
 * Runs InitStateDir and SetCaUrl on real files in a temporary directory and judges what they leave
 * on disk. A typical test initialises a state directory below root_, asks StateLayout for the
 * paths inside it, and loads the certificates and JSON files back. The helpers put OpenSSL's view
 * of a certificate into plain values: its alternative names, its validity in seconds, and whether
 * it chains to the CA for a purpose. Expected JSON is compared as exact text, so member order and
 * indentation count as part of the result.
 */
#include "regserver/init.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "crypto/builtins/builtins.h"
#include "ossl/handles.h"
#include "regserver/pki.h"
#include "regserver/layout.h"

namespace trel::regserver {
namespace {

using CertPtr = ossl::X509Ptr;

// Gives null both when the file cannot be opened and when it holds no readable PEM certificate, so
// callers assert on the pointer before using it.
CertPtr LoadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// The subject alternative names as "DNS:x", "IP:1.2.3.4", "URI:x", in order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // `names` is null when the certificate has no such extension; the loop then does not run and the
  // list comes back empty.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS || n->type == GEN_URI) {
      const ASN1_IA5STRING* s = n->type == GEN_DNS ? n->d.dNSName : n->d.uniformResourceIdentifier;
      // An ASN.1 string carries its own length, so the text is built from pointer and length
      // instead of relying on a terminating NUL.
      out.push_back(std::string(n->type == GEN_DNS ? "DNS:" : "URI:") +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<size_t>(ASN1_STRING_length(s))));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      // The four bytes stand in network order, so 127, 0, 0, 1 prints as it reads. A 16-byte IPv6
      // address does not get here and is left out of the list.
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                    std::to_string(ip[2]) + "." + std::to_string(ip[3]));
    }
  }
  // X509_get_ext_d2i hands over a newly allocated structure. The strings in `out` are copies, so
  // they outlive it.
  GENERAL_NAMES_free(names);
  return out;
}

// Whether `leaf` chains to `ca` for `purpose`.
bool Verifies(X509* leaf, X509* ca, int purpose) {
  // The store holds this one CA and no system roots, so a chain can end only there. Adding takes a
  // reference of its own; the caller still owns `ca`.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediate certificates are supplied, so the leaf has to be issued by `ca` directly.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // With a purpose set, verification also looks at the key usage extensions: a certificate limited
  // to client use fails for X509_PURPOSE_SSL_SERVER even though its chain is good.
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const bool ok = X509_verify_cert(ctx) == 1;
  // The context refers to the store, so it is freed first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

class InitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { crypto::RegisterBuiltins(); }
  void SetUp() override {
    char tmpl[] = "/tmp/trel-init-XXXXXX";
    // mkdtemp replaces the X's in place, which is why `tmpl` is a writable array and not a pointer
    // to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(InitTest, MakesCertificatesAndConfigurationHome) {
  // Not even the parent `a` exists yet, so the whole path has to be created.
  auto made = InitStateDir({.dir = root_ + "/a/state", .port = 9443});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->dir, root_ + "/a/state");
  const StateLayout layout(made->dir);

  CertPtr ca = LoadCert(layout.CaCert());
  CertPtr server = LoadCert(layout.ServerCert());
  CertPtr identity = LoadCert(layout.IdentityCert());
  ASSERT_TRUE(ca && server && identity);
  EXPECT_EQ(AltNames(server.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
  EXPECT_EQ(AltNames(identity.get()), (std::vector<std::string>{"URI:urn:uuid:" + made->host_id}));
  EXPECT_EQ(SubjectText(identity.get()), "CN=" + made->host_id);
  EXPECT_TRUE(Verifies(server.get(), ca.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(Verifies(identity.get(), ca.get(), X509_PURPOSE_SSL_CLIENT));
  // The same certificate and CA passed as a client just above, so it is the purpose that fails
  // here, not the chain.
  EXPECT_FALSE(Verifies(identity.get(), ca.get(), X509_PURPOSE_SSL_SERVER));
  // Random serials of at most 128 bits and a subject key identifier on each.
  for (X509* cert : {ca.get(), server.get(), identity.get()}) {
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    ASSERT_NE(serial, nullptr);
    // An EXPECT lets the test go on after a failure, so the BN_free below is still reached.
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);
    EXPECT_NE(X509_get0_subject_key_id(cert), nullptr);
  }
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 256);

  for (const std::string& key : {layout.CaKey(), layout.ServerKey(), layout.IdentityKey()}) {
    // The mask 07777 drops the file type and keeps the setuid, setgid and sticky bits beside the
    // permissions, so a stray one of those fails too.
    auto st = base::Stat(key);
    ASSERT_TRUE(st.ok()) << key;
    EXPECT_EQ(st->st_mode & 07777, 0600u) << key;
  }

  auto defaults = base::ReadFile(layout.HomeDefaults());
  ASSERT_TRUE(defaults.ok());
  // The port given to InitStateDir has to reach the URL, and `root` names the CA certificate in
  // the state directory itself.
  EXPECT_EQ(*defaults, "{\n  \"ca-url\": \"https://127.0.0.1:9443\",\n  \"root\": \"" +
                           layout.CaCert() + "\"\n}\n");
  auto identity_json = base::ReadFile(layout.HomeIdentity());
  ASSERT_TRUE(identity_json.ok());
  // The two paths differ in kind: `crt` names the home copy of the certificate, `key` the identity
  // key of the state directory.
  EXPECT_EQ(*identity_json, "{\n  \"type\": \"mTLS\",\n  \"crt\": \"" + layout.HomeIdentityCert() +
                                "\",\n  \"key\": \"" + layout.IdentityKey() + "\"\n}\n");
}

// The span (not-after minus not-before) of the identity certificate, in
// seconds, and how far its not-before lies behind now.
std::pair<long, long> SpanAndBackdate(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  int back_days = 0, back_secs = 0;
  // A null end time means the current time to ASN1_TIME_diff, so a not-before in the past gives
  // positive numbers.
  ASN1_TIME_diff(&back_days, &back_secs, X509_get0_notBefore(cert), nullptr);
  return {days * 86400L + secs, back_days * 86400L + back_secs};
}

TEST_F(InitTest, CertLifetimeSetsTheIdentitySpanAndBackdate) {
  // A tenth of the lifetime is backdated, at most an hour.
  const struct {
    std::chrono::nanoseconds lifetime;
    // Lifetime plus backdate, in seconds. Two minutes are 120, a tenth of that is 12, so the span
    // is 132. A tenth of 3650 days would be 365 days, so there the cap of 3600 applies.
    long span;
    long backdate;
  } cases[] = {
      {std::chrono::minutes(2), 132, 12},
      {std::chrono::hours(24 * 3650), 3650 * 86400L + 3600, 3600},
  };
  for (const auto& c : cases) {
    // A directory for each case, since a second InitStateDir in the same one would be refused.
    const std::string dir = root_ + "/life" + std::to_string(c.span);
    auto made = InitStateDir({.dir = dir, .cert_lifetime = c.lifetime});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const StateLayout layout(made->dir);
    CertPtr identity = LoadCert(layout.IdentityCert());
    CertPtr home_copy = LoadCert(layout.HomeIdentityCert());
    ASSERT_TRUE(identity && home_copy);
    EXPECT_EQ(X509_cmp(identity.get(), home_copy.get()), 0);
    const auto [span, backdate] = SpanAndBackdate(identity.get());
    EXPECT_EQ(span, c.span);
    // The span is exact because both ends are in the certificate, but the backdate is measured
    // against a clock that has moved on since issuing, hence the 5 seconds of tolerance.
    EXPECT_NEAR(backdate, c.backdate, 5);
  }
}

TEST_F(InitTest, KeyTypeOption) {
  const std::pair<const char*, int> cases[] = {
      {"ed25519", EVP_PKEY_ED25519}, {"rsa-2048", EVP_PKEY_RSA}, {"ec-p384", EVP_PKEY_EC}};
  for (const auto& [type, id] : cases) {
    const std::string dir = root_ + "/" + type;
    auto made = InitStateDir({.dir = dir, .key_type = type});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const StateLayout layout(made->dir);
    CertPtr ca = LoadCert(layout.CaCert());
    CertPtr identity = LoadCert(layout.IdentityCert());
    ASSERT_TRUE(ca && identity);
    // The base id tells the key families apart: Ed25519, RSA or EC.
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(identity.get())), id) << type;
    EXPECT_TRUE(Verifies(identity.get(), ca.get(), X509_PURPOSE_SSL_CLIENT)) << type;
  }
  auto bad = InitStateDir({.dir = root_ + "/bad", .key_type = "dsa"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unknown key type dsa");
}

TEST_F(InitTest, KeepsAnInitialisedDirectoryUnlessForced) {
  // SetUp() has already created root_, so an existing but empty directory does not count as
  // initialised.
  auto first = InitStateDir({.dir = root_});
  ASSERT_TRUE(first.ok());
  auto ca_before = base::ReadFile(StateLayout(root_).CaCert());
  ASSERT_TRUE(ca_before.ok());

  auto second = InitStateDir({.dir = root_});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().Text(), ::testing::HasSubstr("already initialised"));
  // Refusing is not enough: the CA certificate must also be byte for byte what it was.
  EXPECT_EQ(*base::ReadFile(StateLayout(root_).CaCert()), *ca_before);

  auto forced = InitStateDir({.dir = root_, .force = true});
  ASSERT_TRUE(forced.ok());
  // Forcing starts over with a new host ID and a new CA certificate; nothing of the old identity
  // is reused.
  EXPECT_NE(forced->host_id, first->host_id);
  EXPECT_NE(*base::ReadFile(StateLayout(root_).CaCert()), *ca_before);
}

TEST_F(InitTest, SetCaUrlKeepsOtherMembers) {
  const std::string path = root_ + "/defaults.json";
  ASSERT_TRUE(
      base::WriteFile(path, R"({"root": "/r", "ca-url": "https://old", "extra": [1]})", 0644).ok());
  // `ca-url` stands between two other members here, so the result shows that it is replaced in its
  // place and not moved to the end.
  ASSERT_TRUE(SetCaUrl(path, "https://127.0.0.1:1234").ok());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"root\": \"/r\",\n  \"ca-url\": \"https://127.0.0.1:1234\",\n  \"extra\": [\n"
            "    1\n  ]\n}\n");
  // Written by the shared encoder: '<' and '&' escaped, which any reader of
  // the file reads back as they were.
  ASSERT_TRUE(base::WriteFile(path, R"({"root": "/r<&>", "ratio": 0.5})", 0644).ok());
  // With no `ca-url` in the file, the member is added after the existing ones.
  ASSERT_TRUE(SetCaUrl(path, "https://x").ok());
  text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"root\": \"/r\\u003c\\u0026\\u003e\",\n  \"ratio\": 0.5,\n"
            "  \"ca-url\": \"https://x\"\n}\n");
  auto back = base::ParseJson(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["root"], "/r<&>");

  ASSERT_TRUE(base::WriteFile(path, "not json", 0644).ok());
  EXPECT_FALSE(SetCaUrl(path, "https://x").ok());
}

}  // namespace
}  // namespace trel::regserver
