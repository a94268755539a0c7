// Certificate renewal end to end, over real TLS against trel-regserver on
// 127.0.0.1: the library's renewer, `trel-ssh-ctl renew`, the daemon's own
// renewal schedule, and what the programs say once the certificate expired.
//
// Short certificate lifetimes (`init --cert-lifetime`) keep the waits to
// seconds; every wait is for an outcome (a file, a logged request, a log
// line), never a timed assertion.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <optional>
#include <thread>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "identity/client.h"
#include "identity/identity.h"
#include "identity/server_renewer.h"
#include "identity/validity.h"
#include "crypto/pem/certificate.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace trel::itest {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kLimit{40};

bool SystemLoggerListening() {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

identity::Validity ValidityOf(const std::string& path) {
  auto v = identity::ReadValidity(path);
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return v.ok() ? *v : identity::Validity{};
}

std::string Serial(const std::string& path) {
  auto certs = crypto::pem::ReadCertificateBundle(path);
  if (!certs.ok()) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certs->front().get()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Certificates made with the openssl command for the renewal answers a test
// gives the server (trel-regserver serve --renew-answer).
class OpensslCerts {
 public:
  explicit OpensslCerts(std::string dir) : dir_(std::move(dir)) {
    const std::string config =
        "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\n"
        "database = " +
        dir_ + "/index.txt\nnew_certs_dir = " + dir_ +
        "\nrand_serial = yes\ndefault_md = sha256\npolicy = any\n"
        "unique_subject = no\n[ any ]\ncommonName = supplied\n";
    EXPECT_TRUE(base::WriteFile(dir_ + "/ca.cnf", config, 0600).ok());
    EXPECT_TRUE(base::WriteFile(dir_ + "/index.txt", "", 0600).ok());
  }

  // "YYYYMMDDHHMMSSZ" of `t`.
  static std::string Date(system_clock::time_point t) {
    const time_t secs = system_clock::to_time_t(t);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%SZ", &tm);
    return out;
  }

  // A fresh P-256 key; its path.
  std::string NewKey(const std::string& name) {
    const std::string path = dir_ + "/" + name + ".key";
    Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path);
    return path;
  }

  // A self-signed CA; its certificate's path (the key beside it, .key).
  std::string NewCa(const std::string& name) {
    const std::string key = NewKey(name);
    const std::string crt = dir_ + "/" + name + ".crt";
    Run("openssl req -x509 -new -key " + key + " -subj /CN=" + name + " -days 2 -out " + crt);
    return crt;
  }

  // A certificate for `key` with CN `cn`, the URI name `uri` ("" for
  // none), signed by `ca_crt`/`ca_key`, valid from `start` to `end`
  // (Date's form); its path.
  std::string Issue(const std::string& name, const std::string& key, const std::string& cn,
                    const std::string& uri, const std::string& ca_crt, const std::string& ca_key,
                    const std::string& start, const std::string& end) {
    const std::string csr = dir_ + "/" + name + ".csr";
    const std::string crt = dir_ + "/" + name + ".crt";
    const std::string ext = dir_ + "/" + name + ".ext";
    std::string extensions = "extendedKeyUsage = clientAuth\n";
    if (!uri.empty()) extensions += "subjectAltName = URI:" + uri + "\n";
    EXPECT_TRUE(base::WriteFile(ext, extensions, 0600).ok());
    Run("openssl req -new -key " + key + " -subj /CN=" + cn + " -out " + csr);
    Run("openssl ca -batch -notext -config " + dir_ + "/ca.cnf -in " + csr + " -out " + crt +
        " -cert " + ca_crt + " -keyfile " + ca_key + " -startdate " + start + " -enddate " + end +
        " -extfile " + ext);
    return crt;
  }

 private:
  void Run(const std::string& command) {
    std::string output;
    const int status = trel::testing::RunTool(dir_, command + " 2>&1", &output);
    EXPECT_EQ(status, 0) << command << "\n" << output;
  }

  std::string dir_;
};

class RenewItest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-renew-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) daemon_->Stop(SIGKILL);
    if (server_) {
      ProcessResult r = server_->Stop();
      EXPECT_TRUE(r.ExitedWith(0)) << "trel-regserver: " << r.Describe();
    }
  }

  // A server whose host certificate lives `lifetime` ("" for the default).
  void StartServer(const std::string& lifetime, const std::vector<std::string>& serve_args = {}) {
    std::vector<std::string> init_args;
    if (!lifetime.empty()) init_args = {"--cert-lifetime", lifetime};
    auto state = InitRegServer(dir_->File("server"), init_args);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    auto server = RegServer::Start(*state, serve_args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    // Users and sudoers answers for the daemon's syncs.
    for (const char* name : {"users", "sudoers"}) {
      const std::string path = state->HostListFile(state->host_id(), name);
      ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).ok());
      ASSERT_TRUE(base::WriteFile(path, R"({"posix_users": []})", 0644).ok());
    }
  }
  const RegServerState& state() const { return server_->state(); }
  // The certificate the configuration home names, which renewals replace.
  std::string HomeCert() const { return state().HomeIdentityCert(); }

  ProcessResult Ctl(const std::vector<std::string>& args, const Environment& env = {}) {
    ProcessOptions launch = HostLaunch(TREL_SSH_CTL_BIN, args, dir_->path(), state().Home());
    for (const auto& [k, v] : env) launch.env[k] = v;
    auto r = RunProcess(launch);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : ProcessResult{};
  }

  void StartDaemon(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sync-file", dir_->File("acl.json")});
    const ProcessOptions launch =
        DaemonLaunch(TREL_SSH_METADATA_BIN, args, dir_->path(), state().Home());
    auto daemon =
        BackgroundProcess::Start(launch, dir_->File("daemon.out"), dir_->File("daemon.err"));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
  }

  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return daemon_->Stderr().find(text) != std::string::npos; }, kLimit);
  }

  // The requests logged from index `from` on with this method and path.
  std::vector<LoggedRequest> Logged(const std::string& method, const std::string& path,
                                    size_t from = 0) {
    std::vector<LoggedRequest> out;
    auto all = server_->Requests();
    EXPECT_TRUE(all.ok()) << all.error().Text();
    if (!all.ok()) return out;
    for (size_t i = from; i < all->size(); ++i) {
      const LoggedRequest& r = (*all)[i];
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  size_t RequestCount() {
    auto all = server_->Requests();
    return all.ok() ? all->size() : 0;
  }
  std::string UsersPath() const { return "/1.0/ssh/hosts/" + state().host_id() + "/users"; }

  // Waits until the system clock has passed `t`.
  static bool WaitUntil(system_clock::time_point t) {
    return WaitFor([&] { return system_clock::now() > t; }, kLimit);
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<RegServer> server_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

// The library's renewer through POST /renew, then the renewed certificate
// registers the host.
TEST_F(RenewItest, ServerRenewerRenewsThroughTheRegistrationServer) {
  StartServer("");
  const std::string renewed_dir = dir_->File("renewed");
  ASSERT_TRUE(base::MkdirAll(renewed_dir, 0700).ok());
  identity::Identity id{
      .type = "mTLS", .certificate = state().IdentityCert(), .key = state().IdentityKey()};
  auto certs = crypto::pem::ReadCertificateBundle(state().CaCert());
  ASSERT_TRUE(certs.ok());
  auto ca_url = base::Url::Parse(server_->Url() + "/ignored/base/path");
  ASSERT_TRUE(ca_url.ok());
  identity::ServerRenewer renewer(*ca_url, identity::NewCertPool(*certs));
  // Certificate times are whole seconds, and a renewal must end later than
  // the certificate it replaces: not in the second of issue.
  ASSERT_TRUE(WaitUntil(std::chrono::ceil<std::chrono::seconds>(system_clock::now())));
  base::Status renewed = id.Renew(renewer, identity::Paths{.identity_dir = renewed_dir});
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();

  // identity.crt: the new certificate (same names, new serial), then the CA.
  const std::string crt = renewed_dir + "/identity.crt";
  auto chain = crypto::pem::ReadCertificateBundle(crt);
  ASSERT_TRUE(chain.ok()) << chain.error().Text();
  ASSERT_EQ(chain->size(), 2u);
  auto old = crypto::pem::ReadCertificateBundle(state().IdentityCert());
  ASSERT_TRUE(old.ok());
  EXPECT_EQ((*chain)[0].UriNames(), old->front().UriNames());
  EXPECT_NE(Serial(crt), Serial(state().IdentityCert()));
  EXPECT_EQ((*chain)[1].Der(), certs->front().Der());
  auto posts = Logged("POST", "/renew");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].status, 200);
  EXPECT_EQ(posts[0].client, "CN=" + state().host_id());

  // Without the server's root (the system store) the server is refused.
  identity::ServerRenewer lost(*base::Url::Parse(server_->Url()), nullptr);
  auto pair = identity::LoadX509KeyPair(crt, state().IdentityKey());
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto refused = lost.Renew({.certificate = &*pair, .roots = nullptr});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(), HasSubstr("SSL certificate problem"));
}

TEST_F(RenewItest, CtlRenewReplacesTheCertificateWholeAndKeepsTheKey) {
  StartServer("1h");
  const std::string crt = HomeCert();
  const identity::Validity before = ValidityOf(crt);
  auto old_text = base::ReadFile(crt);
  auto key_before = base::ReadFile(state().IdentityKey());
  auto key_stat = base::Stat(state().IdentityKey());
  ASSERT_TRUE(old_text.ok() && key_before.ok() && key_stat.ok());
  // A reader that opened the certificate before the renewal.
  base::UniqueFd reader(::open(crt.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // Certificate times are whole seconds: a renewal in the second of issue
  // would end in the same second.
  ASSERT_TRUE(WaitUntil(before.not_after - std::chrono::hours(1) + std::chrono::seconds(1)));

  ProcessResult r = Ctl({"renew"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  const identity::Validity after = ValidityOf(crt);
  EXPECT_EQ(r.out,
            "Certificate renewed, valid until " + identity::FormatRfc3339(after.not_after) + ".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GT(after.not_after, before.not_after);
  EXPECT_EQ(after.not_after - after.not_before, before.not_after - before.not_before);

  ProcessResult verify = [&] {
    ProcessOptions launch;
    launch.argv = {"/usr/bin/openssl", "verify", "-CAfile", state().CaCert(), crt};
    auto v = RunProcess(launch);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : ProcessResult{};
  }();
  EXPECT_TRUE(verify.ExitedWith(0)) << verify.Describe();
  EXPECT_EQ(verify.out, crt + ": OK\n");

  auto key_after = base::ReadFile(state().IdentityKey());
  auto key_stat_after = base::Stat(state().IdentityKey());
  ASSERT_TRUE(key_after.ok() && key_stat_after.ok());
  EXPECT_EQ(*key_after, *key_before);
  EXPECT_EQ(key_stat_after->st_ino, key_stat->st_ino);
  EXPECT_EQ(key_stat_after->st_mtim.tv_nsec, key_stat->st_mtim.tv_nsec);

  std::string seen(old_text->size() + 16, '\0');
  const ssize_t n = ::pread(reader.get(), seen.data(), seen.size(), 0);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, *old_text);

  auto posts = Logged("POST", "/renew");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].status, 200);
}

TEST_F(RenewItest, IfNeededWaitsForTheThreshold) {
  StartServer("9s");
  const std::string crt = HomeCert();
  const identity::Validity first = ValidityOf(crt);
  const auto due = identity::RenewalTime(first, state().host_id());

  ProcessResult early = Ctl({"renew", "--if-needed"});
  ASSERT_TRUE(early.ExitedWith(0)) << early.Describe();
  if (system_clock::now() < due) {
    EXPECT_EQ(early.out,
              "Certificate not renewed: renewal is due at " + identity::FormatRfc3339(due) + ".\n");
    EXPECT_TRUE(Logged("POST", "/renew").empty());
    EXPECT_EQ(ValidityOf(crt).not_after, first.not_after);
  }

  ASSERT_TRUE(WaitUntil(due));
  ProcessResult late = Ctl({"renew", "--if-needed"});
  ASSERT_TRUE(late.ExitedWith(0)) << late.Describe();
  EXPECT_THAT(late.out, ::testing::StartsWith("Certificate renewed, valid until "));
  EXPECT_GT(ValidityOf(crt).not_after, first.not_after);
  EXPECT_EQ(Logged("POST", "/renew").size(), 1u);
}

// The timer's service leaves the renewal to a running daemon that renews
// (one line, no request), and renews when the daemon runs with -no-renew or
// does not run.
TEST_F(RenewItest, UnlessDaemonRenewsLeavesItToTheDaemon) {
  StartServer("");
  const std::string state_file = dir_->File("state.json");
  const std::vector<std::string> renew = {"renew", "--unless-daemon-renews", "--state-file",
                                          state_file};
  for (const bool daemon_renews : {true, false}) {
    SCOPED_TRACE(daemon_renews);
    ::unlink(state_file.c_str());
    StartDaemon(daemon_renews ? std::vector<std::string>{"-sync-period", "1h"}
                              : std::vector<std::string>{"-sync-period", "1h", "-no-renew"});
    ASSERT_TRUE(WaitFor([&] { return base::ReadFile(state_file).ok(); }, kLimit));
    const size_t renewals = Logged("POST", "/renew").size();
    // A renewal must end later than the certificate it replaces, to the
    // second.
    if (!daemon_renews) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ProcessResult r = Ctl(renew);
    ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
    if (daemon_renews) {
      EXPECT_EQ(r.out, fmt::format("Certificate not renewed: trel-ssh-metadata (pid {}) runs and "
                                   "renews it.\n",
                                   daemon_->pid()));
      EXPECT_EQ(Logged("POST", "/renew").size(), renewals);
    } else {
      EXPECT_THAT(r.out, ::testing::StartsWith("Certificate renewed, valid until "));
      EXPECT_EQ(Logged("POST", "/renew").size(), renewals + 1);
    }
    ASSERT_TRUE(daemon_->Stop(SIGTERM).ExitedWith(0));
  }
  // The state file of a daemon that has ended names no renewer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ProcessResult r = Ctl(renew);
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.out, ::testing::StartsWith("Certificate renewed, valid until "));
}

// The certificate lives 15 s, syncs come every second: the daemon renews on
// its own schedule and its syncs go on past the first certificate's end.
TEST_F(RenewItest, DaemonRenewsAShortLivedCertificateAndKeepsSyncing) {
  StartServer("15s");
  const identity::Validity first = ValidityOf(HomeCert());
  StartDaemon({"-sync-period", "1s"});

  ASSERT_TRUE(WaitForLog(" identity certificate renewed, valid until ")) << daemon_->Stderr();
  ASSERT_TRUE(WaitUntil(first.not_after + std::chrono::seconds(1)));
  const size_t expired_at = RequestCount();
  ASSERT_TRUE(WaitFor(
      [&] {
        // Served over the renewed certificate: in full, or as 304 when the
        // list is unchanged since the daemon's last sync.
        for (const auto& r : Logged("GET", UsersPath(), expired_at)) {
          if (r.status == 200 || r.status == 304) return true;
        }
        return false;
      },
      kLimit))
      << daemon_->Stderr();

  auto posts = Logged("POST", "/renew");
  ASSERT_FALSE(posts.empty());
  for (const auto& p : posts) EXPECT_EQ(p.status, 200);
  EXPECT_GT(ValidityOf(HomeCert()).not_after, first.not_after);
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("error")));
  ProcessResult end = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();
}

// The renewal route fails: syncs go on until the certificate expires, the
// failure is logged once, the certificate file stays as it was, and after
// the expiry the sync's error names it.
TEST_F(RenewItest, DaemonWithAFailingRenewalSyncsUntilExpiryThenNamesIt) {
  StartServer("8s", {"--fail-status", "503:/renew"});
  const std::string crt = HomeCert();
  auto original = base::ReadFile(crt);
  ASSERT_TRUE(original.ok());
  const identity::Validity first = ValidityOf(crt);
  StartDaemon({"-sync-period", "1s"});

  const std::string expired = "error syncing user access data: identity certificate expired at " +
                              identity::FormatRfc3339(first.not_after) + "\n";
  ASSERT_TRUE(WaitForLog(expired)) << daemon_->Stderr();
  const std::string err = daemon_->Stderr();
  EXPECT_EQ(Count(err, "error renewing identity certificate: POST "), 1) << err;
  EXPECT_THAT(err, HasSubstr("failed: status=503, body=forced status 503\n"));
  // A sync succeeded after the failed renewal, before the expiry.
  const size_t failed_at = err.find("error renewing identity certificate");
  // ("access data updated", or "unchanged" when the lists answered 304)
  EXPECT_NE(err.find("access data u", failed_at), std::string::npos) << err;
  EXPECT_GE(Logged("POST", "/renew").size(), 2u);  // retried, not logged again
  EXPECT_EQ(*base::ReadFile(crt), *original);
  EXPECT_THAT(err, HasSubstr(" identity certificate expires at " +
                             identity::FormatRfc3339(first.not_after) + "\n"));
  ProcessResult end = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();
}

// --no-renew: nothing asks for a renewal; once expired, every command and
// the session report's log line name the expiry.
TEST_F(RenewItest, NoRenewLeavesTheCertificateToExpireAndTheCommandsSaySo) {
  StartServer("4s");
  const identity::Validity first = ValidityOf(HomeCert());
  const std::string when = identity::FormatRfc3339(first.not_after);
  StartDaemon({"-sync-period", "1s", "--no-renew"});
  ASSERT_TRUE(WaitForLog("error syncing user access data: identity certificate expired at " + when))
      << daemon_->Stderr();
  EXPECT_TRUE(Logged("POST", "/renew").empty());
  ProcessResult end = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();

  const std::string cause = "identity certificate expired at " + when + "\n";
  ProcessResult reg = Ctl({"register", "--hostname", "web1", "--tag", "a=b"});
  EXPECT_TRUE(reg.ExitedWith(1)) << reg.Describe();
  EXPECT_EQ(reg.err, "identity client failed to make request to registration server: " + cause);
  ProcessResult renew = Ctl({"renew"});
  EXPECT_TRUE(renew.ExitedWith(1)) << renew.Describe();
  EXPECT_EQ(renew.err, "error renewing identity certificate: " + cause);

  ProcessResult session = Ctl({"session"}, {{"PAM_USER", "alice"}, {"PAM_TYPE", "open_session"}});
  EXPECT_TRUE(session.ExitedWith(0)) << session.Describe();
  if (SystemLoggerListening()) GTEST_SKIP() << "the report went to the system logger";
  EXPECT_THAT(session.err, HasSubstr("error reporting session for user alice: identity client "
                                     "failed to make request to registration server: " +
                                     cause));
}

// A client certificate the server does not accept (another CA): the alert
// the server sends is named, by `session` as by `register`.
TEST_F(RenewItest, ARefusedCertificateNamesTheServersAlert) {
  StartServer("");
  auto other = InitRegServer(dir_->File("other"));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  const std::string home = dir_->File("other-home");
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = server_->Url(),
                                     .root = state().CaCert(),
                                     .crt = other->IdentityCert(),
                                     .key = other->IdentityKey()})
                  .ok());
  for (int i = 0; i < 5; ++i) {
    ProcessOptions launch = HostLaunch(
        TREL_SSH_CTL_BIN, {"--host-id", state().host_id(), "session"}, dir_->path(), home);
    launch.env["PAM_USER"] = "alice";
    launch.env["PAM_TYPE"] = "open_session";
    auto r = RunProcess(launch);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ExitedWith(0)) << r->Describe();
    if (SystemLoggerListening()) GTEST_SKIP() << "the report went to the system logger";
    EXPECT_THAT(r->err, HasSubstr("alert unknown ca")) << r->err;
    EXPECT_THAT(r->err, Not(HasSubstr("broken pipe")));
  }
}

// Renewal answers that must not be installed, against the real programs:
// the server answers /renew with a certificate made by the openssl command.
class HostileRenewItest : public RenewItest {
 protected:
  void SetUp() override {
    RenewItest::SetUp();
    if (HasFatalFailure()) return;
    answer_ = dir_->File("answer.pem");
    StartServer("", {"--renew-answer", answer_});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(base::MkdirAll(dir_->File("openssl"), 0700).ok());
    certs_.emplace(dir_->File("openssl"));
    now_ = system_clock::now();
    const std::string ca_key = state().dir() + "/ca.key";
    // The current certificate: issued 150 minutes ago for 210, so past its
    // renewal time (two thirds, give or take the host's 3%) and due for the
    // daemon at once.
    current_end_ = OpensslCerts::Date(now_ + std::chrono::hours(1));
    const std::string current =
        certs_->Issue("current", state().IdentityKey(), state().host_id(),
                      "urn:uuid:" + state().host_id(), state().CaCert(), ca_key,
                      OpensslCerts::Date(now_ - std::chrono::minutes(150)), current_end_);
    auto text = base::ReadFile(current);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(base::WriteFile(HomeCert(), *text, 0600).ok());
    current_text_ = *text;
  }

  // A certificate signed by the server's CA for `key`, naming `uri`.
  std::string Issue(const std::string& name, const std::string& key, const std::string& uri,
                    const std::string& start, const std::string& end) {
    return certs_->Issue(name, key, state().host_id(), uri, state().CaCert(),
                         state().dir() + "/ca.key", start, end);
  }
  std::string HostUri() const { return "urn:uuid:" + state().host_id(); }
  std::string Previous() const { return HomeCert() + ".previous"; }

  // The server's next answers: the certificates of `files`, in order.
  void Answer(const std::vector<std::string>& files) {
    std::string pem;
    for (const auto& f : files) {
      auto text = base::ReadFile(f);
      ASSERT_TRUE(text.ok()) << text.error().Text();
      pem += *text;
    }
    ASSERT_TRUE(base::WriteFile(answer_, pem, 0600).ok());
  }

  std::string answer_;
  std::optional<OpensslCerts> certs_;
  system_clock::time_point now_;
  std::string current_end_;
  std::string current_text_;
};

TEST_F(HostileRenewItest, RejectedAnswersLeaveTheCertificateUntouched) {
  using std::chrono::hours;
  const std::string other_id = "0b7f7a5e-3c1d-4c52-9d0e-2f0c6a1b8e11";
  const std::string other_ca = certs_->NewCa("otherca");
  const std::string later = OpensslCerts::Date(now_ + hours(5));
  const std::string recent = OpensslCerts::Date(now_ - hours(1));
  const struct {
    const char* name;
    std::vector<std::string> answer;  // the certificates the server sends
    std::string reason;               // after "renewed certificate rejected: "
  } cases[] = {
      {"other key",
       {Issue("otherkey", certs_->NewKey("other"), HostUri(), recent, later)},
       "its public key does not match the host's private key"},
      {"other host ID",
       {Issue("otherid", state().IdentityKey(), "urn:uuid:" + other_id, recent, later)},
       "it names host ID " + other_id + ", not the host's " + state().host_id()},
      {"no URI name",
       {Issue("nouri", state().IdentityKey(), "", recent, later)},
       "it names no host ID, not the host's " + state().host_id()},
      {"not chained to the root",
       {certs_->Issue("foreign", state().IdentityKey(), state().host_id(), HostUri(), other_ca,
                      dir_->File("openssl/otherca.key"), recent, later),
        other_ca},
       "it does not chain to the configured root: "},
      {"expired",
       {Issue("expired", state().IdentityKey(), HostUri(), OpensslCerts::Date(now_ - hours(3)),
              OpensslCerts::Date(now_ - hours(2)))},
       "it expired at "},
      {"not yet valid",
       {Issue("future", state().IdentityKey(), HostUri(), OpensslCerts::Date(now_ + hours(1)),
              later)},
       "it is not valid before "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    const std::string want = "error renewing identity certificate: renewed certificate rejected: ";

    ProcessResult r = Ctl({"renew"});
    EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith(want + c.reason)) << r.err;

    // The daemon's own renewal: the certificate is due at once.
    StartDaemon({"-sync-period", "1s"});
    ASSERT_TRUE(WaitForLog(want + c.reason)) << daemon_->Stderr();
    ProcessResult end = daemon_->Stop(SIGTERM);
    EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();

    auto now_text = base::ReadFile(HomeCert());
    ASSERT_TRUE(now_text.ok());
    EXPECT_EQ(*now_text, current_text_);
    EXPECT_FALSE(base::Stat(Previous()).ok()) << "nothing to keep when nothing was replaced";
  }
  EXPECT_GE(Logged("POST", "/renew").size(), 2 * std::size(cases));
}

// A good answer is installed; the certificate it replaced stays beside it
// until the new one has served a request.
TEST_F(HostileRenewItest, ThePreviousCertificateIsKeptUntilTheNewOneIsUsed) {
  using std::chrono::hours;
  const std::string good = Issue("good", state().IdentityKey(), HostUri(),
                                 OpensslCerts::Date(now_ - std::chrono::minutes(1)),
                                 OpensslCerts::Date(now_ + hours(5)));
  Answer({good, state().CaCert()});

  ProcessResult r = Ctl({"renew"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.out, ::testing::StartsWith("Certificate renewed, valid until "));
  auto installed = base::ReadFile(HomeCert());
  auto good_text = base::ReadFile(good);
  ASSERT_TRUE(installed.ok() && good_text.ok());
  EXPECT_THAT(*installed, ::testing::StartsWith(*good_text));
  auto previous = base::ReadFile(Previous());
  ASSERT_TRUE(previous.ok()) << previous.error().Text();
  EXPECT_EQ(*previous, current_text_);
  auto st = base::Stat(Previous());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->st_mode & 07777, 0600u);

  ProcessResult reg = Ctl({"register", "--hostname", "web1", "--tag", "a=b"});
  ASSERT_TRUE(reg.ExitedWith(0)) << reg.Describe();
  EXPECT_FALSE(base::Stat(Previous()).ok()) << "removed once the new certificate was used";
  EXPECT_EQ(*base::ReadFile(HomeCert()), *installed);
}

// The daemon's renewal keeps the previous certificate too, and its next
// successful sync with the new one lets it go.
TEST_F(HostileRenewItest, DaemonRenewalKeepsThePreviousCertificateUntilASync) {
  const std::string good = Issue("good", state().IdentityKey(), HostUri(),
                                 OpensslCerts::Date(now_ - std::chrono::minutes(1)),
                                 OpensslCerts::Date(now_ + std::chrono::hours(5)));
  Answer({good, state().CaCert()});
  auto good_text = base::ReadFile(good);
  ASSERT_TRUE(good_text.ok());
  StartDaemon({"-sync-period", "1s"});
  ASSERT_TRUE(WaitForLog(" identity certificate renewed, valid until ")) << daemon_->Stderr();
  ASSERT_TRUE(WaitFor([&] { return !base::Stat(Previous()).ok(); }, kLimit))
      << "the previous certificate stayed after syncs with the new one";
  auto installed = base::ReadFile(HomeCert());
  ASSERT_TRUE(installed.ok());
  EXPECT_THAT(*installed, ::testing::StartsWith(*good_text));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("error")));
  ProcessResult end = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();
}

// A sound certificate that ends earlier than the current one (a CA that
// shortens its certificates' lifetime) is installed, with one warning, by
// the command and by the daemon.
TEST_F(HostileRenewItest, AShorterCertificateIsInstalledWithAWarning) {
  const std::string end = OpensslCerts::Date(now_ + std::chrono::minutes(50));
  const std::string shorter = Issue("shorter", state().IdentityKey(), HostUri(),
                                    OpensslCerts::Date(now_ - std::chrono::minutes(1)), end);
  auto shorter_text = base::ReadFile(shorter);
  ASSERT_TRUE(shorter_text.ok());
  Answer({shorter, state().CaCert()});
  const std::string warning = "renewed identity certificate ends at ";
  const std::string earlier = ", earlier than the certificate it replaced (";

  ProcessResult r = Ctl({"renew"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.out, ::testing::StartsWith("Certificate renewed, valid until "));
  EXPECT_THAT(r.err, ::testing::StartsWith("warning: " + warning));
  EXPECT_THAT(r.err, HasSubstr(earlier));
  EXPECT_THAT(r.err, ::testing::EndsWith(")\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(*base::ReadFile(HomeCert()), ::testing::StartsWith(*shorter_text));

  // The daemon, from the longer certificate again: renewed once, warned once.
  ASSERT_TRUE(base::WriteFile(HomeCert(), current_text_, 0600).ok());
  StartDaemon({"-sync-period", "1s"});
  ASSERT_TRUE(WaitForLog(" identity certificate renewed, valid until ")) << daemon_->Stderr();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ProcessResult stop = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(stop.ExitedWith(0)) << stop.Describe();
  const std::string log = stop.err;
  size_t count = 0;
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
  EXPECT_THAT(log, HasSubstr(earlier));
  EXPECT_THAT(log, Not(HasSubstr("rejected")));
  EXPECT_THAT(*base::ReadFile(HomeCert()), ::testing::StartsWith(*shorter_text));
}

}  // namespace
}  // namespace trel::itest
