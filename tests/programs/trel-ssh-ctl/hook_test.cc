#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <map>

#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "programs/trel-ssh-ctl/app.h"
#include "confighome/version.h"
#include "identity/identity.h"
#include "crypto/pem/certificate.h"
#include "support/test_certs.h"

namespace trel::ssh_ctl {
namespace {

constexpr char kCanonical[] = "7d3c1f2e-8a4b-4c5d-9e6f-0a1b2c3d4e5f";

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("HTTPS_PROXY")) saved_proxy_ = p;
    ::unsetenv("HTTPS_PROXY");
  }
  void TearDown() override {
    if (saved_proxy_) {
      ::setenv("HTTPS_PROXY", saved_proxy_->c_str(), 1);
    } else {
      ::unsetenv("HTTPS_PROXY");
    }
  }

  // Writes an identity whose certificate carries `uris`.
  void WriteIdentity(const std::vector<std::string>& uris) {
    auto ca = trel::testing::TestCert::NewCa();
    auto leaf = ca.Issue({.common_name = "host", .uris = uris});
    leaf.WriteCertPem(dir_.Join("host.crt"));
    leaf.WriteKeyPem(dir_.Join("host.key"));
    WriteIdentityJson();
  }
  void WriteIdentityJson() {
    trel::testing::WriteTestFile(dir_.Join("identity.json"),
                                 R"({"type": "mTLS", "crt": ")" + dir_.Join("host.crt") +
                                     R"(", "key": ")" + dir_.Join("host.key") + R"("})");
  }

  // Runs the application with a "probe" command that records the host ID.
  base::Result<int> Run(std::vector<std::string> args) {
    cli::App app = NewApp(ctl::Runtime(), [this] { return Paths(); });
    app.out = &out_;
    app.err = &err_;
    app.commands.push_back(cli::Command{.name = "probe", .action = [this](cli::Context& ctx) {
                                          probed_ = true;
                                          seen_ = ctx.GlobalString("host-id");
                                          return base::Status::Ok();
                                        }});
    args.insert(args.begin(), "trel-ssh-ctl");
    return app.Run(args);
  }
  std::string RunError(std::vector<std::string> args) {
    auto r = Run(std::move(args));
    return r.ok() ? "<no error>" : r.error().Text();
  }

  trel::testing::TempDir dir_;
  // The identity files the application is given.
  identity::Paths Paths() const { return {.identity_file = dir_.Join("identity.json")}; }

  std::optional<std::string> saved_proxy_;
  std::ostringstream out_, err_;
  bool probed_ = false;
  std::string seen_;
};

TEST_F(HookTest, GivenHostIDBecomesCanonical) {
  for (const char* given :
       {"7D3C1F2E-8A4B-4C5D-9E6F-0A1B2C3D4E5F", "urn:uuid:7d3c1f2e-8a4b-4c5d-9e6f-0a1b2c3d4e5f",
        "URN:UUID:7D3C1F2E-8A4B-4C5D-9E6F-0A1B2C3D4E5F", "{7d3c1f2e-8a4b-4c5d-9e6f-0a1b2c3d4e5f}",
        "7d3c1f2e8a4b4c5d9e6f0a1b2c3d4e5f"}) {
    seen_.clear();
    auto r = Run({"--host-id", given, "probe"});
    ASSERT_TRUE(r.ok()) << given << ": " << r.error().Text();
    EXPECT_EQ(seen_, kCanonical) << given;
  }
}

// No identity exists here: a given host ID, good or bad, never reads one.
TEST_F(HookTest, BadGivenHostIDEndsTheRun) {
  EXPECT_EQ(RunError({"--host-id", "abc", "probe"}), "invalid UUID length: 3");
  EXPECT_EQ(RunError({"--host-id=", "probe"}), "invalid UUID length: 0");
  EXPECT_EQ(RunError({"--host-id", "7d3c1f2e-8a4b-4c5d-9e6f-0a1b2c3d4eZZ", "probe"}),
            "invalid UUID format");
  EXPECT_FALSE(probed_);
}

TEST_F(HookTest, HostIDFromCertificate) {
  WriteIdentity({"urn:uuid:7D3C1F2E-8A4B-4C5D-9E6F-0A1B2C3D4E5F", "https://example.com/x"});
  ASSERT_TRUE(Run({"probe"}).ok());
  EXPECT_EQ(seen_, kCanonical);
}

TEST_F(HookTest, CertificateWithoutUriLeavesHostIDEmpty) {
  WriteIdentity({});
  auto r = Run({"probe"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(probed_);
  EXPECT_EQ(seen_, "");
  EXPECT_EQ(RunError({"register", "--hostname", "h"}),
            "missing host-id (none specified or found in certificate)");
}

TEST_F(HookTest, FirstUriMustBeAUuid) {
  WriteIdentity({"https://example.com/host", std::string("urn:uuid:") + kCanonical});
  EXPECT_EQ(RunError({"probe"}), "invalid UUID length: 24");
  EXPECT_FALSE(probed_);
}

TEST_F(HookTest, IdentityErrorsPassUnchanged) {
  // No identity file; the default help is not shown either.
  auto want = identity::LoadDefaultIdentity(Paths());
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(RunError({}), want.error().Text());
  EXPECT_EQ(out_.str(), "");

  // An identity whose files are missing.
  WriteIdentityJson();
  auto loaded = identity::LoadDefaultIdentity(Paths());
  ASSERT_TRUE(loaded.ok());
  base::Status invalid = loaded->Validate();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(RunError({"probe"}), invalid.error().Text());

  // A certificate file that holds no certificate.
  trel::testing::WriteTestFile(dir_.Join("host.crt"), "not a certificate");
  trel::testing::WriteTestFile(dir_.Join("host.key"), "not a key");
  auto bundle = crypto::pem::ReadCertificateBundle(dir_.Join("host.crt"));
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(RunError({"probe"}), bundle.error().Text());
  EXPECT_FALSE(probed_);
}

TEST_F(HookTest, ProxyIsCheckedAndExported) {
  ASSERT_TRUE(Run({"--host-id", kCanonical, "--proxy", "http://proxy.example:3128", "probe"}).ok());
  ASSERT_NE(std::getenv("HTTPS_PROXY"), nullptr);
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://proxy.example:3128");

  ::unsetenv("HTTPS_PROXY");
  probed_ = false;
  for (std::string bad : {std::string("http://proxy\x7f"), std::string("http://proxy:port"),
                          std::string(":3128"), std::string("http://%zz")}) {
    auto parsed = base::Url::Parse(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    // The context is not looked at once the proxy fails.
    EXPECT_EQ(RunError({"--proxy", bad, "--context", "nowhere", "probe"}),
              "error parsing flag --proxy=" + base::Quote(bad) + ": " + parsed.error().Text());
  }
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
  EXPECT_FALSE(probed_);
}

TEST_F(HookTest, ContextIsSelectedBeforeTheIdentity) {
  WriteIdentity({std::string("urn:uuid:") + kCanonical});
  EXPECT_EQ(RunError({"--context", "prod", "probe"}), "could not load context 'prod'");
  EXPECT_EQ(RunError({"--context", "prod", "--host-id", kCanonical, "probe"}),
            "could not load context 'prod'");
  EXPECT_FALSE(probed_);
}

// Under PAM standard error goes nowhere: an error that ends `session`, in
// the hook or in the action, reaches the system log as well.
TEST_F(HookTest, SessionErrorsGoToTheSystemLogToo) {
  const std::string log_path = dir_.Join("log");
  base::UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, log_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(log.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto next = [&] {
    char buf[4096];
    const ssize_t n = ::recv(log.get(), buf, sizeof(buf), 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  };

  std::map<std::string, std::string> env = {{"PAM_TYPE", "open_session"},
                                            {"TREL_SPOOL_DIR", dir_.Join("spool")}};
  ctl::Runtime rt;
  rt.paths.syslog = log_path;
  rt.getenv = [&env](const char* name) { return env.count(name) ? env[name] : std::string(); };
  auto run = [&](std::vector<std::string> args) {
    cli::App app = NewApp(rt, [this] { return Paths(); });
    app.out = &out_;
    app.err = &err_;
    args.insert(args.begin(), "trel-ssh-ctl");
    auto r = app.Run(args);
    return r.ok() ? std::string("<no error>") : r.error().Text();
  };

  // The hook's: no identity.
  const std::string no_identity = run({"session"});
  EXPECT_EQ(no_identity.rfind("error reading " + dir_.Join("identity.json"), 0), 0u) << no_identity;
  std::string got = next();
  EXPECT_EQ(got.substr(got.find(']') + 1), ": " + no_identity + "\n");
  EXPECT_EQ(got.rfind("<3>", 0), 0u) << "facility kern, severity err: " << got;
  EXPECT_NE(got.find(" trel-ssh-ctl["), std::string::npos) << got;

  // The action's: no PAM_USER.
  EXPECT_EQ(run({"--host-id", kCanonical, "session"}), "no PAM_USER specified");
  got = next();
  EXPECT_EQ(got.substr(got.find(']') + 1), ": no PAM_USER specified\n");

  // Other commands keep their errors to standard error.
  EXPECT_EQ(run({"--host-id", "abc", "register"}), "invalid UUID length: 3");
  EXPECT_EQ(next(), "<nothing>");
}

// The entry's run on the real output streams.
class EntryTest : public HookTest {};

TEST_F(EntryTest, VersionNeedsNoIdentity) {
  confighome::SetBuildValues("trel-ssh-ctl", "0.25.2", "2024-03-19T01:13:06Z");
  ::testing::internal::CaptureStdout();
  int status = ssh_ctl::Run({"trel-ssh-ctl", "--version"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "trel-ssh-ctl/0.25.2 (linux/amd64)\nRelease Date: 2024-03-19T01:13:06Z\n");
}

TEST_F(EntryTest, ExitStatuses) {
  ::testing::internal::CaptureStderr();
  int status = ssh_ctl::Run({"trel-ssh-ctl", "--host-id", "abc", "register"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid UUID length: 3\n");
  EXPECT_EQ(status, 1);

  ::testing::internal::CaptureStderr();
  status = ssh_ctl::Run({"trel-ssh-ctl", "--host-id", kCanonical, "nope"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No help topic for 'nope'\n");
  EXPECT_EQ(status, 3);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  status = ssh_ctl::Run({"trel-ssh-ctl", "--bogus"});
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "flag provided but not defined: -bogus\n");
  EXPECT_EQ(out.rfind("Incorrect Usage. flag provided but not defined: -bogus\n\nNAME:\n", 0), 0u);
}

}  // namespace
}  // namespace trel::ssh_ctl
