/*
 * Runs the software CAS end to end: it creates a root, issues, renews and revokes under it, and
 * lets the openssl command judge the resulting certificates and CRL. The fixture holds two
 * services: a creator that makes authorities, and an issuer built from the root's certificate and
 * signer. Request templates are passed by pointer and are written to during issuing, so a test can
 * read the serial back from its own template. The last two tests cover the refusals with their
 * exact texts, and the lookup of an issuer through a callback.
 */
#include "crypto/cas/softcas/softcas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "base/file.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/pem/pem.h"
#include "support/tools.h"

namespace trel::crypto::cas::softcas {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;

// Leaves validity, serial and public key unset; the request's lifetime and the service supply them
// when the authority is created.
x509util::Template CaTemplate(const std::string& cn) {
  x509util::Template t;
  t.subject = {{"CN", cn}};
  t.is_ca = true;
  t.basic_constraints_valid = true;
  t.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
  return t;
}

// Unlike CaTemplate it carries the subject's public key, because here the key is made by the test
// and not by the service.
x509util::Template LeafTemplate(const std::string& cn, PublicKeyPtr key) {
  x509util::Template t;
  t.subject = {{"CN", cn}};
  t.basic_constraints_valid = true;
  t.key_usage = KU_DIGITAL_SIGNATURE;
  t.ext_key_usage = {"serverAuth", "clientAuth"};
  t.dns_names = {"localhost"};
  t.public_key = std::move(key);
  return t;
}

std::string Pem(const crypto::pem::Certificate& c) {
  return crypto::pem::EncodePem("CERTIFICATE", c.Der());
}

class SoftCasTest : public ::testing::Test {
 protected:
  // The creator generates its keys through the software KMS, so that has to be registered before
  // the first SetUp.
  static void SetUpTestSuite() { kms::softkms::Register(); }

  // A root made by CreateCertificateAuthority, and a service issuing with it.
  void SetUp() override {
    Options creator_opts;
    creator_opts.is_creator = true;
    auto creator = SoftCAS::New(creator_opts);
    ASSERT_TRUE(creator.ok());
    creator_ = std::move(*creator);
    // The request stores the address of this template, so it must stay alive until the call
    // returns.
    root_tmpl_ = CaTemplate("Root");
    CreateCertificateAuthorityRequest req;
    req.type = CertificateAuthorityType::kRoot;
    req.tmpl = &root_tmpl_;
    req.lifetime = hours(24);
    auto root = creator_->CreateCertificateAuthority(req);
    ASSERT_TRUE(root.ok()) << root.error().Text();
    root_ = std::move(*root);

    Options opts;
    // A clone goes into the chain because root_ must keep its own certificate for Verify and the
    // later comparisons.
    opts.certificate_chain.push_back(root_.certificate->Clone());
    opts.signer = root_.signer;
    auto cas = SoftCAS::New(opts);
    ASSERT_TRUE(cas.ok());
    cas_ = std::move(*cas);
  }

  // Hands out the public half alone; the private key is dropped, as a leaf here is issued but
  // signs nothing.
  PublicKeyPtr NewKey(const char* kty = "EC", const char* crv = "P-256", int bits = 0) {
    auto pair = keyutil::GenerateKeyPair(kty, crv, bits);
    EXPECT_TRUE(pair.ok());
    return pair->public_key;
  }

  // openssl verify of `leaf` against the root, through `untrusted` ones.
  int Verify(const std::string& leaf_pem, const std::string& untrusted_pem = "",
             std::string* out = nullptr) {
    EXPECT_TRUE(base::WriteFile(dir_.File("root.pem"), Pem(*root_.certificate), 0600).ok());
    EXPECT_TRUE(base::WriteFile(dir_.File("leaf.pem"), leaf_pem, 0600).ok());
    std::string cmd = "openssl verify -x509_strict -CAfile root.pem ";
    // Without this option openssl does not look at an inter.pem left by an earlier call, so the
    // same leaf can be checked with and without its intermediate.
    if (!untrusted_pem.empty()) {
      EXPECT_TRUE(base::WriteFile(dir_.File("inter.pem"), untrusted_pem, 0600).ok());
      cmd += "-untrusted inter.pem ";
    }
    // The result is the tool's exit status, where 0 means verified; bare file names work because
    // the command runs in dir_.
    return testing::RunTool(dir_.path(), cmd + "leaf.pem", out);
  }

  testing::ToolDir dir_;
  std::unique_ptr<SoftCAS> creator_;
  x509util::Template root_tmpl_;
  CreateCertificateAuthorityResponse root_;
  std::unique_ptr<SoftCAS> cas_;
};

TEST_F(SoftCasTest, RootIsSelfSignedP256WithEmptyChainAndKeptKeyManager) {
  EXPECT_EQ(root_.name, "Root");
  EXPECT_TRUE(root_.certificate_chain.empty());
  // No create_key was set in SetUp, so this is the default key: ECDSA on a 256-bit curve.
  EXPECT_EQ(root_.public_key->algorithm(), KeyAlgorithm::kECDSA);
  EXPECT_EQ(EVP_PKEY_get_bits(root_.public_key->evp()), 256);
  EXPECT_NE(creator_->key_manager(), nullptr);
  std::string out;
  EXPECT_EQ(Verify(Pem(*root_.certificate), "", &out), 0) << out;
}

TEST_F(SoftCasTest, IntermediateAndLeafVerifyWithOpenssl) {
  x509util::Template inter_tmpl = CaTemplate("Intermediate");
  CreateCertificateAuthorityRequest req;
  req.type = CertificateAuthorityType::kIntermediate;
  req.tmpl = &inter_tmpl;
  req.lifetime = hours(12);
  // The parent response supplies both the issuing certificate and the signer, so the intermediate
  // is signed by the root's key.
  req.parent = &root_;
  // Overrides the default P-256 key, which gives a mixed chain: an ECDSA root over an RSA
  // intermediate.
  req.create_key = kms::CreateKeyRequest{
      .signature_algorithm = kms::SignatureAlgorithm::kSHA256WithRSA, .bits = 2048};
  auto inter = creator_->CreateCertificateAuthority(req);
  ASSERT_TRUE(inter.ok()) << inter.error().Text();
  // The chain lists the issuers above the new certificate and not the certificate itself, so under
  // the root it holds one entry.
  ASSERT_EQ(inter->certificate_chain.size(), 1u);
  EXPECT_EQ(inter->certificate_chain[0].Der(), root_.certificate->Der());
  EXPECT_EQ(inter->public_key->algorithm(), KeyAlgorithm::kRSA);

  Options opts;
  // The issuing certificate goes first and its parent follows; opts.signer must be the key of that
  // first entry.
  opts.certificate_chain.push_back(inter->certificate->Clone());
  opts.certificate_chain.push_back(root_.certificate->Clone());
  opts.signer = inter->signer;
  auto cas = SoftCAS::New(opts);
  ASSERT_TRUE(cas.ok());
  // The leaf has an EC key under the RSA issuer, so the signature algorithm checked below can come
  // from the issuer and not from the leaf's key.
  x509util::Template leaf = LeafTemplate("leaf", NewKey());
  auto made = (*cas)->CreateCertificate({.tmpl = &leaf, .lifetime = hours(1)});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_EQ(made->certificate_chain.size(), 2u);
  std::string out;
  EXPECT_EQ(Verify(Pem(*made->certificate), Pem(*inter->certificate), &out), 0) << out;
  // Issued under an RSA parent signed with SHA-256 RSA, the leaf takes the
  // parent's algorithm.
  EXPECT_EQ(x509util::SignatureAlgorithmOf(made->certificate->get()),
            x509util::SignatureAlgorithm::kSHA256WithRSA);
  // Without the intermediate the chain does not verify.
  EXPECT_NE(Verify(Pem(*made->certificate)), 0);
}

TEST_F(SoftCasTest, CreateKeepsSetTimesRenewReplacesThem) {
  // Certificates hold whole seconds.
  const x509util::Time set_before =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - hours(3));
  // The window runs from three hours ago to 97 hours ahead, so the certificate is valid now if
  // these times are kept, and both ends lie far from what lifetime and backdate would give.
  const auto set_after = set_before + hours(100);
  for (bool renew : {false, true}) {
    SCOPED_TRACE(renew ? "renew" : "create");
    // A fresh template per round, because issuing fills fields in and the second round must not
    // start from them.
    x509util::Template t = LeafTemplate("t", NewKey());
    t.not_before = set_before;
    t.not_after = set_after;
    const auto start = std::chrono::system_clock::now();
    std::optional<crypto::pem::Certificate> cert;
    if (renew) {
      // Renewal overwrites the set times: not_before becomes now minus 5 minutes and not_after now
      // plus 2 hours.
      auto r = cas_->RenewCertificate({.tmpl = &t, .lifetime = hours(2), .backdate = minutes(5)});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      cert = std::move(r->certificate);
    } else {
      auto r = cas_->CreateCertificate({.tmpl = &t, .lifetime = hours(2), .backdate = minutes(5)});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      cert = std::move(r->certificate);
    }
    auto back = x509util::Template::FromCertificate(cert->get());
    ASSERT_TRUE(back.ok());
    if (renew) {
      // Two seconds absorb the cut to whole seconds and the time that passes between start and the
      // call.
      EXPECT_NEAR(std::chrono::duration<double>(back->not_before - (start - minutes(5))).count(), 0,
                  2);
      EXPECT_NEAR(std::chrono::duration<double>(back->not_after - (start + hours(2))).count(), 0,
                  2);
    } else {
      EXPECT_EQ(back->not_before, set_before);
      EXPECT_EQ(back->not_after, set_after);
    }
    std::string out;
    EXPECT_EQ(Verify(Pem(*cert), "", &out), 0) << out;
  }
}

TEST_F(SoftCasTest, CrlVerifiesWithOpenssl) {
  x509util::Template t = LeafTemplate("revoked", NewKey());
  auto leaf = cas_->CreateCertificate({.tmpl = &t, .lifetime = hours(1)});
  ASSERT_TRUE(leaf.ok());
  const auto now =
      std::chrono::time_point_cast<x509util::Time::duration>(std::chrono::system_clock::now());
  x509util::RevocationListTemplate rl;
  rl.number = std::string("\x01", 1);
  rl.this_update = now;
  rl.next_update = now + hours(24);
  // LeafTemplate sets no serial, so this one was written into t by CreateCertificate; without it
  // the entry would not match the leaf.
  rl.revoked.push_back(
      {.serial_number = t.serial_number, .revocation_time = now, .reason_code = 1});
  auto crl = cas_->CreateCRL({.revocation_list = &rl});
  ASSERT_TRUE(crl.ok()) << crl.error().Text();

  ASSERT_TRUE(
      base::WriteFile(dir_.File("crl.pem"), crypto::pem::EncodePem("X509 CRL", crl->crl), 0600)
          .ok());
  ASSERT_TRUE(base::WriteFile(dir_.File("root.pem"), Pem(*root_.certificate), 0600).ok());
  ASSERT_TRUE(base::WriteFile(dir_.File("leaf.pem"), Pem(*leaf->certificate), 0600).ok());
  std::string out;
  ASSERT_EQ(
      testing::RunTool(dir_.path(), "openssl crl -in crl.pem -CAfile root.pem -noout -text", &out),
      0)
      << out;
  // Given a CA file, the crl command checks the list's signature with the root's key and reports
  // the result as text.
  EXPECT_THAT(out, HasSubstr("verify OK"));
  EXPECT_THAT(out, HasSubstr("Key Compromise"));
  EXPECT_THAT(out, HasSubstr("X509v3 CRL Number"));
  // The revoked leaf no longer verifies when the CRL is checked.
  EXPECT_NE(testing::RunTool(dir_.path(),
                             "openssl verify -crl_check -CAfile root.pem -CRLfile crl.pem leaf.pem",
                             &out),
            0);
  EXPECT_THAT(out, HasSubstr("revoked"));
}

TEST_F(SoftCasTest, RequestErrors) {
  x509util::Template t = LeafTemplate("x", NewKey());
  struct Case {
    const char* name;
    base::Status status;
    const char* want;
  };
  // The calls return different result types; reducing them to a Status lets one table hold them
  // all.
  auto status = [](const auto& r) { return r.ok() ? base::Status::Ok() : base::Status(r.error()); };
  // The calls run while the table is built and the loop then compares their errors; renewal is
  // expected to use the same wording as creation.
  const Case cases[] = {
      {"create no template", status(cas_->CreateCertificate({.lifetime = hours(1)})),
       "createCertificateRequest `template` cannot be nil"},
      {"create no lifetime", status(cas_->CreateCertificate({.tmpl = &t})),
       "createCertificateRequest `lifetime` cannot be 0"},
      {"renew no template", status(cas_->RenewCertificate({.lifetime = hours(1)})),
       "createCertificateRequest `template` cannot be nil"},
      {"renew no lifetime", status(cas_->RenewCertificate({.tmpl = &t})),
       "createCertificateRequest `lifetime` cannot be 0"},
      {"ca no template", status(creator_->CreateCertificateAuthority({.lifetime = hours(1)})),
       "createCertificateAuthorityRequest `template` cannot be nil"},
      {"ca no lifetime", status(creator_->CreateCertificateAuthority({.tmpl = &t})),
       "createCertificateAuthorityRequest `lifetime` cannot be 0"},
      {"no parent",
       status(creator_->CreateCertificateAuthority(
           {.type = CertificateAuthorityType::kIntermediate, .tmpl = &t, .lifetime = hours(1)})),
       "createCertificateAuthorityRequest `parent` cannot be nil"},
      {"type 3",
       status(creator_->CreateCertificateAuthority(
           {.type = static_cast<CertificateAuthorityType>(3), .tmpl = &t, .lifetime = hours(1)})),
       "createCertificateAuthorityRequest `type=3' is invalid or not supported"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.name;
    EXPECT_EQ(c.status.error().Text(), c.want) << c.name;
  }
  // A parent with a certificate but no signer passes the null-parent check and must be stopped by
  // the check on its signer.
  CreateCertificateAuthorityResponse no_signer;
  no_signer.certificate = root_.certificate->Clone();
  auto s = creator_->CreateCertificateAuthority({.type = CertificateAuthorityType::kIntermediate,
                                                 .tmpl = &t,
                                                 .lifetime = hours(1),
                                                 .parent = &no_signer});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "createCertificateAuthorityRequest `parent.signer` cannot be nil");
}

TEST_F(SoftCasTest, NewAndIssuerLookup) {
  auto empty = SoftCAS::New(Options{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "softCAS 'CertificateChain' cannot be nil");
  Options no_signer;
  no_signer.certificate_chain.push_back(root_.certificate->Clone());
  auto ns = SoftCAS::New(no_signer);
  ASSERT_FALSE(ns.ok());
  EXPECT_EQ(ns.error().Text(), "softCAS 'signer' cannot be nil");

  // A certificate signer that yields an empty chain is refused, not indexed.
  Options lookup;
  lookup.certificate_signer = [this]() -> base::Result<std::pair<Chain, SignerPtr>> {
    return std::pair<Chain, SignerPtr>(Chain{}, root_.signer);
  };
  auto cas = SoftCAS::New(lookup);
  // Construction succeeds with no chain and no signer because the callback stands in for them; its
  // bad answer shows up when a request needs the issuer.
  ASSERT_TRUE(cas.ok());
  x509util::Template t = LeafTemplate("x", NewKey());
  auto made = (*cas)->CreateCertificate({.tmpl = &t, .lifetime = hours(1)});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text(), "softCAS: the issuer chain is empty");
  auto revoked = (*cas)->RevokeCertificate({});
  ASSERT_FALSE(revoked.ok());

  // A failing certificate signer's error comes back unchanged.
  lookup.certificate_signer = []() -> base::Result<std::pair<Chain, SignerPtr>> {
    return base::Error("no issuer today");
  };
  auto failing = SoftCAS::New(lookup);
  ASSERT_TRUE(failing.ok());
  auto r = (*failing)->RevokeCertificate({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no issuer today");

  // Revocation records nothing: it answers the certificate and the chain.
  auto rev = cas_->RevokeCertificate({.certificate = root_.certificate->Clone()});
  ASSERT_TRUE(rev.ok());
  EXPECT_EQ(rev->certificate->Der(), root_.certificate->Der());
  ASSERT_EQ(rev->certificate_chain.size(), 1u);
}

}  // namespace
}  // namespace trel::crypto::cas::softcas
