#include "identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/test_certs.h"

namespace trel::identity {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using trel::testing::CertOptions;
using trel::testing::KeyFormat;
using trel::testing::KeyType;
using trel::testing::TempDir;
using trel::testing::TestCert;
using trel::testing::WriteTestFile;

const TestCert& Root() {
  static const TestCert* root = new TestCert(TestCert::NewCa("Identity Test Root"));
  return *root;
}

// The test root as a pool's content.
std::vector<crypto::pem::Certificate> RootChain() {
  return crypto::pem::CertificatesFromPem(Root().CertPem());
}

std::string Subject(const crypto::pem::Certificate& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, buf, sizeof(buf));
  return buf;
}

// ---- LoadIdentity ----

TEST(LoadIdentityTest, KeysMatchWithoutRegardToCase) {
  TempDir dir;
  std::string path = dir.Join("identity.json");
  WriteTestFile(path, R"({"Type":"mTLS","CRT":"/c.crt","key":"/c.key","Root":"/r.crt","x":1})");
  auto id = LoadIdentity(path);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->type, "mTLS");
  EXPECT_EQ(id->certificate, "/c.crt");
  EXPECT_EQ(id->key, "/c.key");
  EXPECT_EQ(id->host, "");
  EXPECT_EQ(id->root, "/r.crt");
}

TEST(LoadIdentityTest, Errors) {
  TempDir dir;
  std::string path = dir.Join("identity.json");
  const struct {
    const char* content;
    std::string want;
  } cases[] = {
      {"null", "error unmarshaling " + path + ": no identity record"},
      {"[]", "error unmarshaling " + path +
                 ": json: cannot unmarshal array into \"identity\" of type object"},
      {R"({"crt": 5})", "error unmarshaling " + path +
                            ": json: cannot unmarshal number into \"crt\" of type string"},
      {"", "error unmarshaling " + path + ": unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteTestFile(path, c.content);
    auto id = LoadIdentity(path);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Text(), c.want);
  }

  auto missing = LoadIdentity(dir.Join("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "error reading " + dir.Join("nope.json") + ": open " +
                                        dir.Join("nope.json") + ": no such file or directory");
}

TEST(LoadIdentityTest, DefaultIdentityIsTheIdentityFileOfThePaths) {
  TempDir dir;
  WriteTestFile(dir.Join("id.json"), R"({"type":"tTLS","host":"tunnel"})");
  auto id = LoadDefaultIdentity(Paths{.identity_file = dir.Join("id.json")});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->host, "tunnel");
}

// ---- Kind and Validate ----

TEST(ValidateTest, ByKind) {
  TempDir dir;
  const std::string crt = dir.Join("c.crt");
  const std::string key = dir.Join("c.key");
  const std::string missing = dir.Join("missing");
  WriteTestFile(crt, "x");
  WriteTestFile(key, "x");
  std::filesystem::create_symlink(crt, dir.Join("link.crt"));

  const struct {
    const char* name;
    Identity id;
    std::string kind;
    std::string want;  // empty: valid
  } cases[] = {
      {"Empty", {}, "", ""},
      {"EmptyIgnoresFiles", {.certificate = missing}, "", ""},
      {"UpperCase", {.type = "MTLS", .certificate = crt, .key = key}, "mTLS", ""},
      {"MixedCase", {.type = "mTlS", .certificate = crt, .key = key}, "mTLS", ""},
      {"SymlinkFollowed",
       {.type = "mtls", .certificate = dir.Join("link.crt"), .key = key},
       "mTLS",
       ""},
      {"LeadingSpace", {.type = " mTLS"}, " mTLS", "unsupported identity type  mTLS"},
      {"Unknown", {.type = "JWK"}, "JWK", "unsupported identity type JWK"},
      {"NoFiles", {.type = "mTLS"}, "mTLS", "identity.crt cannot be empty"},
      {"NoKey", {.type = "mTLS", .certificate = crt}, "mTLS", "identity.key cannot be empty"},
      {"CertificateIsDirectory",
       {.type = "mTLS", .certificate = dir.path(), .key = key},
       "mTLS",
       "error reading " + dir.path() + ": file is a directory"},
      {"KeyMissing",
       {.type = "mTLS", .certificate = crt, .key = missing},
       "mTLS",
       "error reading " + missing + ": stat " + missing + ": no such file or directory"},
      {"RootNotChecked",
       {.type = "mTLS", .certificate = crt, .key = key, .root = missing},
       "mTLS",
       ""},
      {"TunnelHostOnly", {.type = "ttls", .host = "h"}, "tTLS", ""},
      {"TunnelNoHost", {.type = "tTLS"}, "tTLS", "tunnel.host cannot be empty"},
      {"TunnelKeyIgnoredWithoutCertificate",
       {.type = "tTLS", .key = missing, .host = "h"},
       "tTLS",
       ""},
      {"TunnelCertificateChecked",
       {.type = "tTLS", .certificate = missing, .host = "h"},
       "tTLS",
       "error reading " + missing + ": stat " + missing + ": no such file or directory"},
      {"TunnelNoKey",
       {.type = "tTLS", .certificate = crt, .host = "h"},
       "tTLS",
       "tunnel.key cannot be empty"},
      {"TunnelRootChecked",
       {.type = "tTLS", .host = "h", .root = dir.path()},
       "tTLS",
       "error reading " + dir.path() + ": file is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id.Kind(), c.kind);
    base::Status s = c.id.Validate();
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.want);
  }
}

// ---- Key pairs ----

class KeyPairTest : public ::testing::Test {
 protected:
  // Writes `cert` (followed by `extra`) and its key; returns the identity.
  Identity Write(const TestCert& cert, KeyFormat format = KeyFormat::kPkcs8,
                 const std::string& extra = "") {
    WriteTestFile(crt_, cert.CertPem() + extra);
    cert.WriteKeyPem(key_, format);
    return Identity{.type = "mTLS", .certificate = crt_, .key = key_};
  }
  TempDir dir_;
  std::string crt_ = dir_.Join("identity.crt");
  std::string key_ = dir_.Join("identity.key");
};

TEST_F(KeyPairTest, LoadsEveryKeyFormat) {
  const struct {
    const char* name;
    KeyType type;
    KeyFormat format;
  } cases[] = {
      {"Pkcs1Rsa", KeyType::kRsa2048, KeyFormat::kTraditional},
      {"Sec1Ec", KeyType::kEcP256, KeyFormat::kTraditional},
      {"Pkcs8Rsa", KeyType::kRsa2048, KeyFormat::kPkcs8},
      {"Pkcs8Ec", KeyType::kEcP256, KeyFormat::kPkcs8},
      {"Pkcs8Ed25519", KeyType::kEd25519, KeyFormat::kPkcs8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCert leaf = Root().Issue({.common_name = c.name, .key_type = c.type});
    Write(leaf, c.format);
    auto pair = LoadX509KeyPair(crt_, key_);
    ASSERT_TRUE(pair.ok()) << pair.error().Text();
    ASSERT_EQ(pair->chain.size(), 1u);
    EXPECT_EQ(Subject(pair->chain[0]), c.name);
    EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), leaf.key()), 1);
  }
}

TEST_F(KeyPairTest, KeepsTheChainInFileOrder) {
  TestCert inter = Root().Issue({.common_name = "inter", .is_ca = true});
  TestCert leaf = inter.Issue({.common_name = "leaf"});
  Write(leaf, KeyFormat::kPkcs8, "comment\n" + inter.CertPem());
  auto pair = LoadX509KeyPair(crt_, key_);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  ASSERT_EQ(pair->chain.size(), 2u);
  EXPECT_EQ(Subject(pair->chain[0]), "leaf");
  EXPECT_EQ(Subject(pair->chain[1]), "inter");
}

TEST_F(KeyPairTest, LoaderErrors) {
  TestCert ec = Root().Issue({.common_name = "ec"});
  TestCert other_ec = Root().Issue({.common_name = "other"});
  TestCert rsa = Root().Issue({.common_name = "rsa", .key_type = KeyType::kRsa2048});
  const struct {
    const char* name;
    std::string cert_file;
    std::string key_file;
    std::string want;
  } cases[] = {
      {"NoPemInCertificate", "not pem", ec.KeyPem(),
       "tls: failed to find any PEM data in certificate input"},
      {"Switched", ec.KeyPem(), ec.CertPem(),
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"OtherBlocks", "-----BEGIN A-----\n-----END A-----\n-----BEGIN B-----\n-----END B-----\n",
       ec.KeyPem(),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [A B]"},
      {"NoPemInKey", ec.CertPem(), "", "tls: failed to find any PEM data in key input"},
      {"CertificateAsKey", ec.CertPem(), ec.CertPem(),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"BadKey", ec.CertPem(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"KeyOfAnotherCertificate", ec.CertPem(), other_ec.KeyPem(),
       "tls: private key does not match public key"},
      {"KeyOfAnotherType", ec.CertPem(), rsa.KeyPem(),
       "tls: private key type does not match public key type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTestFile(crt_, c.cert_file);
    WriteTestFile(key_, c.key_file);
    auto pair = LoadX509KeyPair(crt_, key_);
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(pair.error().Text(), c.want);
  }

  auto missing = LoadX509KeyPair(dir_.Join("none.crt"), key_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "open " + dir_.Join("none.crt") + ": no such file or directory");
}

TEST_F(KeyPairTest, TLSCertificateChecksValidityWithOneMinuteOfAllowance) {
  const struct {
    const char* name;
    seconds not_before;
    seconds not_after;
    std::string want;
  } cases[] = {
      {"Current", -hours(1), hours(1), ""},
      {"ValidInThirtySeconds", seconds(30), hours(1), ""},
      {"ValidInTwoMinutes", minutes(2), hours(1), "certificate is not yet valid"},
      {"ExpiredASecondAgo", -hours(1), seconds(-1), "certificate is already expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = Write(Root().Issue({.not_before = c.not_before, .not_after = c.not_after}));
    auto pair = id.TLSCertificate();
    EXPECT_EQ(pair.ok() ? "" : pair.error().Text(), c.want);
    if (pair.ok()) {
      EXPECT_FALSE(pair->empty());
    }
  }
}

TEST_F(KeyPairTest, TLSCertificateByKind) {
  auto empty = Identity{}.TLSCertificate();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->key, nullptr);

  auto unsupported = Identity{.type = "x"}.TLSCertificate();
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Text(), "unsupported identity type x");

  Identity id{.type = "tTLS", .certificate = crt_, .key = key_};
  auto failed = id.TLSCertificate();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "error creating identity certificate: open " + crt_ + ": no such file or directory");
}

TEST_F(KeyPairTest, ClientCertificateFuncReloadsFromDiskWithoutTimeCheck) {
  Identity id = Write(Root().Issue({.common_name = "first"}));
  ClientCertificateFunc get = id.GetClientCertificateFunc();
  auto first = get();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(Subject(first->chain[0]), "first");

  Write(Root().Issue({.common_name = "expired", .not_after = -hours(1)}));
  auto second = get();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(Subject(second->chain[0]), "expired");

  std::filesystem::remove(key_);
  auto gone = get();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(),
            "error loading identity certificate: open " + key_ + ": no such file or directory");
}

// ---- GetCertPool ----

TEST(GetCertPoolTest, ReadsEveryCertificateOfTheRootFile) {
  TempDir dir;
  const std::string root = dir.Join("root.crt");

  auto none = Identity{.type = "mTLS"}.GetCertPool();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->get(), nullptr);

  auto missing = Identity{.root = root}.GetCertPool();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "error reading identity root: open " + root + ": no such file or directory");

  WriteTestFile(root, Root().KeyPem());
  auto no_certs = Identity{.root = root}.GetCertPool();
  ASSERT_FALSE(no_certs.ok());
  EXPECT_EQ(no_certs.error().Text(),
            "error pasing identity root: " + root + " does not contain any certificate");

  TestCert other = TestCert::NewCa("Other Root");
  WriteTestFile(root, "roots\n" + Root().CertPem() + Root().KeyPem() + other.CertPem());
  auto pool = Identity{.root = root}.GetCertPool();
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  ASSERT_NE(pool->get(), nullptr);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool->get());
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 2);
}

// ---- Renew ----

class FakeRenewer : public Renewer {
 public:
  X509_STORE* GetRootCAs() override { return roots; }
  base::Result<SignResponse> Renew(const RenewTransport& transport) override {
    seen_certificate = transport.certificate != nullptr && !transport.certificate->empty()
                           ? Subject(transport.certificate->chain[0])
                           : "";
    seen_roots = transport.roots;
    seen_min_version = transport.min_tls_version;
    ++calls;
    if (fail) return base::Error("renewal refused");
    SignResponse out;
    for (const auto& pem : answer_chain) {
      auto certs =
          crypto::pem::ParseCertificateBundle(pem, "answer", crypto::pem::PemDetection::kContains);
      out.chain.push_back(std::move(certs->front()));
    }
    auto parse = [](const std::string& pem) {
      return std::move(
          crypto::pem::ParseCertificateBundle(pem, "answer", crypto::pem::PemDetection::kContains)
              ->front());
    };
    if (!server_pem.empty()) out.server = parse(server_pem);
    if (!ca_pem.empty()) out.ca = parse(ca_pem);
    return out;
  }

  X509_STORE* roots = nullptr;
  bool fail = false;
  std::string server_pem, ca_pem;
  std::vector<std::string> answer_chain;
  int calls = 0;
  std::string seen_certificate;
  X509_STORE* seen_roots = nullptr;
  int seen_min_version = 0;
};

class RenewTest : public KeyPairTest {
 protected:
  void SetUp() override { paths_.identity_dir = out_dir_.path(); }

  std::string Written() {
    auto data = base::ReadFile(out_dir_.Join("identity.crt"));
    return data.ok() ? *data : "<" + data.error().Text() + ">";
  }

  TempDir out_dir_;
  Paths paths_;
};

TEST_F(RenewTest, EmptyChainWritesServerThenCa) {
  const TestCert current = Root().Issue({.common_name = "current"});
  Identity id = Write(current);
  const std::string before = *base::ReadFile(crt_);
  TestCert renewed = Root().IssueFor(current, {.common_name = "renewed", .not_after = hours(48)});
  FakeRenewer renewer;
  X509StorePtr roots = NewCertPool(RootChain());
  renewer.roots = roots.get();
  renewer.server_pem = renewed.CertPem();
  renewer.ca_pem = Root().CertPem();

  ASSERT_TRUE(id.Renew(renewer, paths_).ok());
  EXPECT_EQ(Written(), renewed.CertPem() + Root().CertPem());
  EXPECT_EQ(renewer.seen_certificate, "current");
  EXPECT_EQ(renewer.seen_roots, roots.get());
  EXPECT_EQ(renewer.seen_min_version, TLS1_2_VERSION);

  struct stat st {};
  ASSERT_EQ(::stat(out_dir_.Join("identity.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record's own files are left alone.
  EXPECT_EQ(*base::ReadFile(crt_), before);
}

TEST_F(RenewTest, ChainIsWrittenInOrder) {
  const TestCert current = Root().Issue({});
  Identity id = Write(current);
  TestCert inter = Root().Issue({.common_name = "inter", .is_ca = true});
  TestCert leaf = inter.IssueFor(current, {.common_name = "leaf", .not_after = hours(48)});
  FakeRenewer renewer;
  X509StorePtr roots = NewCertPool(RootChain());
  renewer.roots = roots.get();
  renewer.answer_chain = {leaf.CertPem(), inter.CertPem()};
  renewer.server_pem = Root().Issue({}).CertPem();  // ignored when a chain is given
  ASSERT_TRUE(id.Renew(renewer, paths_).ok());
  EXPECT_EQ(Written(), leaf.CertPem() + inter.CertPem());
}

TEST_F(RenewTest, Failures) {
  FakeRenewer renewer;
  ASSERT_TRUE(Identity{}.Renew(renewer, paths_).ok());
  EXPECT_EQ(renewer.calls, 0);

  auto unsupported = Identity{.type = "jwk"}.Renew(renewer, paths_);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Text(), "unsupported identity type jwk");

  Identity expired = Write(Root().Issue({.not_after = -hours(1)}));
  auto old = expired.Renew(renewer, paths_);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().Text(), "certificate is already expired");
  EXPECT_EQ(renewer.calls, 0);

  const TestCert current = Root().Issue({});
  Identity id = Write(current);
  X509StorePtr roots = NewCertPool(RootChain());
  renewer.roots = roots.get();
  renewer.fail = true;
  auto refused = id.Renew(renewer, paths_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "renewal refused");

  // An answer without certificates writes nothing.
  renewer.fail = false;
  auto empty = id.Renew(renewer, paths_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(),
            "error encoding identity certificate: renewal answer is missing a certificate");
  EXPECT_FALSE(std::filesystem::exists(out_dir_.Join("identity.crt")));

  renewer.server_pem = Root().IssueFor(current, {.not_after = hours(48)}).CertPem();
  renewer.ca_pem = Root().CertPem();
  auto unwritable = id.Renew(renewer, Paths{.identity_dir = dir_.Join("no/such/dir")});
  ASSERT_FALSE(unwritable.ok());
  EXPECT_THAT(unwritable.error().Text(),
              ::testing::StartsWith("error writing identity certificate: "));
  EXPECT_THAT(unwritable.error().Text(), ::testing::HasSubstr("no such file or directory"));
}

// The new certificate replaces the old file whole (a new file renamed over
// it): a reader holding the old file still sees the old certificate, whole,
// and the directory holds no temporary file afterwards.
TEST_F(RenewTest, ReplacesTheCertificateAtomically) {
  const TestCert current = Root().Issue({.common_name = "current"});
  Identity id = Write(current);
  const std::string path = out_dir_.Join("identity.crt");
  const std::string old_pem = Root().Issue({.common_name = "old"}).CertPem();
  WriteTestFile(path, old_pem);
  int old_fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  TestCert renewed = Root().IssueFor(current, {.common_name = "renewed", .not_after = hours(48)});
  FakeRenewer renewer;
  X509StorePtr roots = NewCertPool(RootChain());
  renewer.roots = roots.get();
  renewer.server_pem = renewed.CertPem();
  renewer.ca_pem = Root().CertPem();
  ASSERT_TRUE(id.Renew(renewer, paths_).ok());

  EXPECT_EQ(Written(), renewed.CertPem() + Root().CertPem());
  // The file it replaced is kept beside it, whole, until the new one is used.
  EXPECT_EQ(*base::ReadFile(path + ".previous"), old_pem);
  struct stat previous {};
  ASSERT_EQ(::stat((path + ".previous").c_str(), &previous), 0);
  EXPECT_EQ(previous.st_mode & 0777, 0600u);
  std::string seen(old_pem.size() + 16, '\0');
  const ssize_t n = ::pread(old_fd, seen.data(), seen.size(), 0);
  ::close(old_fd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, old_pem);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(out_dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // identity.crt and identity.crt.previous
}

}  // namespace
}  // namespace trel::identity
