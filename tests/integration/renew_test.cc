// Certificate renewal end to end: Identity::Renew with a small renewer that
// asks trel-regserver's POST /renew over mutual TLS, then trel-ssh-ctl
// registering with the renewed certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "crypto/tls/certificate_json.h"
#include "identity/identity.h"
#include "pemutil/certificate.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

// Asks POST /renew of a trel-regserver with the transport's client
// certificate and decodes the JSON answer.
class RegServerRenewer : public identity::Renewer {
 public:
  RegServerRenewer(int port, std::string ca_file) : port_(port), ca_file_(std::move(ca_file)) {
    auto certs = pemutil::ReadCertificateBundle(ca_file_);
    if (certs.ok()) roots_ = identity::NewCertPool(*certs);
  }

  X509_STORE* GetRootCAs() override { return roots_.get(); }

  base::Result<identity::SignResponse> Renew(const identity::RenewTransport& t) override {
    if (t.certificate == nullptr || t.certificate->empty())
      return base::Error("no client certificate");
    httplib::SSLClient cli("127.0.0.1", port_, t.certificate->chain.front().get(),
                           t.certificate->key.get());
    // The client takes its own store: the renewer's roots, rebuilt.
    auto certs = pemutil::ReadCertificateBundle(ca_file_);
    if (!certs.ok()) return certs.error();
    cli.set_ca_cert_store(identity::NewCertPool(*certs).release());
    cli.enable_server_certificate_verification(true);
    SSL_CTX_set_min_proto_version(cli.ssl_context(), t.min_tls_version);
    auto res = cli.Post("/renew", "", "application/json");
    if (!res) return base::Error("POST /renew failed: " + httplib::to_string(res.error()));
    if (res->status != 200) {
      return base::Error("POST /renew: status " + std::to_string(res->status) + ": " + res->body);
    }
    auto answer = crypto::tls::DecodeRenewalAnswer(res->body);
    if (!answer.ok()) return answer.error();
    last_answer = res->body;
    identity::SignResponse out;
    out.server = std::move(answer->crt);
    out.ca = std::move(answer->ca);
    out.chain = std::move(answer->cert_chain);
    return out;
  }

  std::string last_answer;

 private:
  int port_;
  std::string ca_file_;
  identity::X509StorePtr roots_;
};

std::string Serial(const pemutil::Certificate& c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

TEST(RenewItest, RenewThroughRegServerThenRegister) {
  auto dir = TempDir::Create("trel-renew-itest-");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  auto server = RegServer::Start(dir->File("server"));
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const RegServerState& state = (*server)->state();

  const std::string renewed_dir = dir->File("renewed");
  ASSERT_TRUE(base::MkdirAll(renewed_dir, 0700).ok());
  identity::PathFunc saved = identity::IdentityDirFunc();
  identity::IdentityDirFunc() = [renewed_dir] { return renewed_dir; };
  identity::Identity id{
      .type = "mTLS", .certificate = state.IdentityCert(), .key = state.IdentityKey()};
  RegServerRenewer renewer((*server)->port(), state.CaCert());
  base::Status renewed = id.Renew(renewer);
  identity::IdentityDirFunc() = saved;
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();

  // The answer carries the JSON forms of the certificates and TLS options.
  auto doc = base::ParseJson(renewer.last_answer);
  ASSERT_TRUE(doc.ok());
  for (const char* key : {"crt", "ca", "certChain", "tlsOptions"}) {
    EXPECT_TRUE(doc->contains(key)) << key;
  }
  EXPECT_EQ((*doc)["tlsOptions"]["minVersion"], 1.2);

  // identity.crt: the new certificate (same names, new serial), then the CA.
  const std::string crt = renewed_dir + "/identity.crt";
  struct stat st {};
  ASSERT_EQ(::stat(crt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto chain = pemutil::ReadCertificateBundle(crt);
  ASSERT_TRUE(chain.ok()) << chain.error().Text();
  ASSERT_EQ(chain->size(), 2u);
  auto old = pemutil::ReadCertificateBundle(state.IdentityCert());
  ASSERT_TRUE(old.ok());
  EXPECT_EQ((*chain)[0].UriNames(), old->front().UriNames());
  EXPECT_NE(Serial((*chain)[0]), Serial(old->front()));
  auto ca = pemutil::ReadCertificateBundle(state.CaCert());
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ((*chain)[1].Der(), ca->front().Der());
  auto requests = (*server)->Requests();
  ASSERT_TRUE(requests.ok());
  ASSERT_FALSE(requests->empty());
  EXPECT_EQ(requests->back().method, "POST");
  EXPECT_EQ(requests->back().path, "/renew");
  EXPECT_EQ(requests->back().status, 200);

  // The host registers with the renewed certificate and its unchanged key.
  const std::string home = dir->File("home");
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = (*server)->Url(),
                                     .root = state.CaCert(),
                                     .crt = crt,
                                     .key = state.IdentityKey()})
                  .ok());
  ProcessOptions launch;
  launch.argv = {TREL_SSH_CTL_BIN, "register", "--hostname", "renewed-host", "--tag", "a=b"};
  launch.env["HOME"] = dir->path();
  launch.env["TRELPATH"] = home;
  auto r = RunProcess(launch);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->ExitedWith(0)) << r->Describe();
  EXPECT_EQ(r->out, "Host renewed-host has been registered.\n");
  auto inventory = (*server)->Inventory();
  ASSERT_TRUE(inventory.ok());
  EXPECT_THAT(inventory->dump(), ::testing::HasSubstr(state.host_id()));

  EXPECT_TRUE((*server)->Stop().ExitedWith(0));
}

}  // namespace
}  // namespace trel::itest
