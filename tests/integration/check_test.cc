// `trel-ssh-ctl check` against configuration homes made of files `openssl`
// made: a good home passes every check; each breakage an administrator can
// make while enrolling a host fails its own check, with a fix, and only it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;

constexpr char kHostId[] = "c5c141fa-3657-4d5e-9ed3-cbf152810f78";
constexpr char kOtherHostId[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The checks, in the order they are printed.
const std::vector<std::string> kChecks = {
    "defaults.json", "root certificates", "identity.json", "certificate",
    "private key",   "key pair",          "host ID",       "validity",
    "chain",         "renewal path",      "server",
};

// Two CAs, the host's key and another, and certificates for the host made
// by `openssl`, once for all the tests.
class Material {
 public:
  // Makes them (ASSERT needs a function, not a constructor).
  void Make() {
    Run("mkdir -p ca/new && : > ca/index.txt && echo 01 > ca/serial");
    ASSERT_TRUE(base::WriteFile(tools_.File("ca.cnf"), R"([ca]
default_ca = d
[d]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = p
unique_subject = no
[p]
commonName = supplied
)",
                                0644)
                    .ok());
    for (const char* ca : {"root", "other_root"}) {
      Run(
          fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout {0}.key -out {0}.crt -subj /CN={0} -days 30",
                      ca));
    }
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout host.key "
        "-out host.csr -subj /CN=host");
    Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out stranger.key");
    Sign("good", "root", kHostId, std::chrono::hours(-1), std::chrono::hours(24 * 20));
    Sign("other_ca", "other_root", kHostId, std::chrono::hours(-1), std::chrono::hours(24 * 20));
    Sign("expired", "root", kHostId, std::chrono::hours(-24 * 10), std::chrono::hours(-24));
    Sign("web_uri", "root", "", std::chrono::hours(-1), std::chrono::hours(24 * 20),
         "URI:https://host.example/");
  }

  std::string File(const std::string& name) const { return tools_.File(name); }

 private:
  void Run(const std::string& command) {
    std::string out;
    ASSERT_EQ(testing::RunTool(tools_.path(), command, &out), 0) << command << "\n" << out;
  }
  void Sign(const std::string& name, const std::string& ca, const std::string& host_id,
            std::chrono::hours start, std::chrono::hours end, std::string san = "") {
    if (san.empty()) san = "URI:urn:uuid:" + host_id;
    ASSERT_TRUE(
        base::WriteFile(tools_.File(name + ".ext"), "subjectAltName=" + san + "\n", 0644).ok());
    Run(
        fmt::format("openssl ca -batch -config ca.cnf -cert {1}.crt -keyfile {1}.key -in host.csr "
                    "-out {0}.crt -startdate {2} -enddate {3} -notext -extfile {0}.ext",
                    name, ca, testing::AsnTime(start), testing::AsnTime(end)));
  }

  testing::ToolDir tools_;
};

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    material_ = new Material();
    material_->Make();
  }
  static void TearDownTestSuite() {
    delete material_;
    material_ = nullptr;
  }

  // A good configuration home: the files where the enrolment guide puts
  // them, with its modes.
  void SetUp() override {
    auto dir = TempDir::Create("trel-check-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    MakeHome();
  }

  // The good home, made again from nothing.
  void MakeHome() {
    home_ = dir_->File("home");
    ASSERT_EQ(testing::RunTool(dir_->path(), "rm -rf home"), 0);
    root_ = home_ + "/certs/root_ca.crt";
    crt_ = home_ + "/identity/identity.crt";
    key_ = home_ + "/secrets/identity.key";
    for (const char* sub : {"certs", "identity", "secrets"}) {
      ASSERT_TRUE(base::MkdirAll(home_ + "/" + sub, 0700).ok());
    }
    Install("root.crt", root_, 0644);
    Install("good.crt", crt_, 0600);
    Install("host.key", key_, 0600);
    WriteHome(crt_);
  }

  void WriteHome(const std::string& crt) {
    ASSERT_TRUE(
        WriteConfigHome(home_,
                        {.ca_url = "https://127.0.0.1:1", .root = root_, .crt = crt, .key = key_})
            .ok());
  }

  void Install(const std::string& from, const std::string& to, mode_t mode) {
    auto data = base::ReadFile(material_->File(from));
    ASSERT_TRUE(data.ok()) << data.error().Text();
    ::unlink(to.c_str());
    ASSERT_TRUE(base::WriteFile(to, *data, mode).ok());
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);  // whatever the umask
  }

  // `check` of the home; the files only unless `offline` is false (the
  // server of these homes is nowhere).
  ProcessResult Check(const std::vector<std::string>& global = {}, bool offline = true) {
    std::vector<std::string> args = global;
    args.push_back("check");
    if (offline) args.push_back("--offline");
    auto r = RunProcess(HostLaunch(TREL_SSH_CTL_BIN, args, dir_->path(), home_));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : ProcessResult{};
  }

  // The checks the output names OK.
  static std::vector<std::string> Passed(const std::string& out) {
    std::vector<std::string> names;
    for (const std::string& check : kChecks) {
      if (out.find("\nOK    " + check + ": ") != std::string::npos) names.push_back(check);
    }
    return names;
  }

  static Material* material_;
  std::optional<TempDir> dir_;
  std::string home_, root_, crt_, key_;
};

Material* CheckTest::material_ = nullptr;

TEST_F(CheckTest, AGoodHomePassesEveryCheck) {
  ProcessResult r = Check();
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe() << "\n" << r.out << r.err;
  std::vector<std::string> files_only = kChecks;
  files_only.pop_back();
  EXPECT_EQ(Passed(r.out), files_only) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("configuration home: " + home_ + "\n"));
  // Each line names the file it judged, the mode and owner beside it.
  EXPECT_THAT(r.out,
              HasSubstr(fmt::format(
                  "\nOK    defaults.json: {}/config/defaults.json (mode 0644, owner uid {}): "
                  "server https://127.0.0.1:1, root {}\n",
                  home_, ::geteuid(), root_)));
  EXPECT_THAT(r.out, HasSubstr("\nOK    host ID: " + std::string(kHostId) +
                               " (from the URI name of " + crt_ + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("\nOK    private key: " + key_ + " (mode 0600, owner uid "));
  EXPECT_THAT(r.out, HasSubstr("\nOK    key pair: " + key_ + " is the private key of " + crt_));
  EXPECT_THAT(r.out, HasSubstr("\nOK    validity: " + crt_ + ": valid until "));
  EXPECT_THAT(r.out, HasSubstr("\nOK    chain: " + crt_ + " chains to the root of " + root_));
  // Skipped, not failed: the exit status stays 0.
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "\nSKIP  server: not asked (--offline)\n0 failed, 1 skipped of 11\n"));
  EXPECT_EQ(r.err, "");

  // The host ID given on the command line is checked against the
  // certificate's, in any of the forms the commands take.
  r = Check({"--host-id", "urn:uuid:" + std::string(kHostId)});
  EXPECT_TRUE(r.ExitedWith(0)) << r.out;
}

TEST_F(CheckTest, EachBreakageFailsItsOwnCheckWithAFix) {
  struct Case {
    const char* name;
    std::function<void()> do_break;
    std::vector<std::string> global;   // options before "check"
    std::string check;                 // the one that fails
    std::string line;                  // the start of its text
    std::string fix;                   // the start of the fix
    std::vector<std::string> skipped;  // the checks that need the failed one
  } cases[] = {
      {"missing key",
       [&] { ::unlink(key_.c_str()); },
       {},
       "private key",
       key_ + ": stat " + key_ + ": no such file or directory",
       "install the file there",
       {"key pair"}},
      {"key mode 0644",
       [&] { ::chmod(key_.c_str(), 0644); },
       {},
       "private key",
       key_ + ": mode 0644 lets group or others at the private key",
       "chmod 600 " + key_,
       {"key pair"}},
      {"key of another pair",
       [&] { Install("stranger.key", key_, 0600); },
       {},
       "key pair",
       key_ + ": tls: private key does not match public key",
       "install the key the certificate was issued for at " + key_,
       {}},
      {"certificate of another CA",
       [&] { Install("other_ca.crt", crt_, 0600); },
       {},
       "chain",
       crt_ + ": the certificate does not chain to the configured root: unable to get local issuer "
              "certificate",
       "install the root of the CA that issued the certificate at " + root_,
       {}},
      {"host ID other than --host-id",
       [] {},
       {"--host-id", kOtherHostId},
       "host ID",
       fmt::format("{}: the certificate names {}, not {} of --host-id", crt_, kHostId,
                   kOtherHostId),
       "give the host ID the certificate names",
       {}},
      {"no host ID in the certificate",
       [&] { Install("web_uri.crt", crt_, 0600); },
       {},
       "host ID",
       crt_ + ": the certificate's first URI name is not a host ID: ",
       "get a certificate whose first URI name is urn:uuid:<host ID>",
       {"chain"}},
      {"crt elsewhere",
       [&] {
         Install("good.crt", home_ + "/certs/host.crt", 0600);
         WriteHome(home_ + "/certs/host.crt");
       },
       {},
       "renewal path",
       fmt::format("crt is {}/certs/host.crt, not {}, the file a renewal replaces", home_, crt_),
       fmt::format("move the certificate to {} (mode 0600)", crt_),
       {}},
      {"missing root file",
       [&] { ::unlink(root_.c_str()); },
       {},
       "root certificates",
       root_ + ": stat " + root_ + ": no such file or directory",
       "install the file there",
       {"chain"}},
      {"expired",
       [&] { Install("expired.crt", crt_, 0600); },
       {},
       "validity",
       crt_ + ": the certificate expired at ",
       "an expired certificate cannot be renewed",
       {"chain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeHome();
    c.do_break();
    ProcessResult r = Check(c.global);
    EXPECT_TRUE(r.ExitedWith(1)) << r.Describe() << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nFAIL  " + c.check + ": " + c.line)) << r.out;
    // The defaults line has the server and its own file's mode, whatever
    // became of the root file.
    EXPECT_THAT(r.out, HasSubstr(fmt::format("\nOK    defaults.json: {}/config/defaults.json (mode "
                                             "0644, owner uid {}): server https://127.0.0.1:1, ",
                                             home_, ::geteuid())))
        << r.out;
    const size_t at = r.out.find("\nFAIL  " + c.check + ": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_THAT(r.out.substr(r.out.find('\n', at + 1)),
                ::testing::StartsWith("\n      fix: " + c.fix))
        << r.out;
    // Every other check passed or waited for the failed one (the server
    // was not asked).
    std::vector<std::string> want;
    for (const std::string& check : kChecks) {
      if (check == c.check || check == "server") continue;
      if (std::find(c.skipped.begin(), c.skipped.end(), check) != c.skipped.end()) {
        EXPECT_THAT(r.out, HasSubstr("\nSKIP  " + check + ": needs ")) << r.out;
        continue;
      }
      want.push_back(check);
    }
    EXPECT_EQ(Passed(r.out), want) << r.out;
    EXPECT_THAT(r.out, ::testing::EndsWith(
                           fmt::format("\n1 failed, {} skipped of 11\n", 1 + c.skipped.size())));
  }
}

// Nothing configured at all: every file is named missing, and nothing
// crashes on the way.
TEST_F(CheckTest, AnEmptyHomeFailsFromTheFirstFile) {
  ASSERT_EQ(::unlink((home_ + "/config/defaults.json").c_str()), 0);
  ASSERT_EQ(::unlink((home_ + "/config/identity.json").c_str()), 0);
  ProcessResult r = Check();
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_THAT(r.out, HasSubstr("\nFAIL  defaults.json: " + home_ + "/config/defaults.json: stat "));
  EXPECT_THAT(r.out, HasSubstr("\nFAIL  identity.json: " + home_ + "/config/identity.json: stat "));
  EXPECT_EQ(Passed(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_THAT(r.out, ::testing::EndsWith("\n2 failed, 9 skipped of 11\n"));
}

// The server line against trel-regserver over TLS, with the home its init
// made: reachable and accepted, refused, failing, and nowhere.
class CheckServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-check-server-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  void StartServer(const std::vector<std::string>& serve_args = {}) {
    auto server = RegServer::Start(dir_->File("server"), serve_args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  ProcessResult Check(const std::string& home) {
    auto r = RunProcess(HostLaunch(TREL_SSH_CTL_BIN, {"check"}, dir_->path(), home));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : ProcessResult{};
  }

  // The request the check sends for the host of `state`.
  std::string UsersUrl(const RegServerState& state) const {
    return server_->Url() + "/1.0/ssh/hosts/" + state.host_id() + "/users";
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<RegServer> server_;
};

TEST_F(CheckServerTest, ReachableAndAccepted) {
  StartServer();
  const RegServerState& state = server_->state();
  // No list for the host yet (404), then one (200): both say that the
  // server is there and takes the identity.
  ProcessResult r = Check(state.Home());
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.out, HasSubstr("\nOK    server: GET " + UsersUrl(state) +
                               " answered 404 (no user list for the host yet): reachable, the "
                               "host's identity accepted\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\nall 11 checks passed\n"));

  const std::string users = state.HostListFile(state.host_id(), "users");
  ASSERT_TRUE(base::MkdirAll(users.substr(0, users.rfind('/')), 0755).ok());
  ASSERT_TRUE(base::WriteFile(users, R"({"posix_users": []})", 0644).ok());
  r = Check(state.Home());
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.out, HasSubstr("\nOK    server: GET " + UsersUrl(state) + " answered 200: "));

  // One request each, made with the host's certificate.
  auto requests = server_->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().Text();
  ASSERT_EQ(requests->size(), 2u);
  for (const LoggedRequest& req : *requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.client, "CN=" + state.host_id());
  }
}

TEST_F(CheckServerTest, EachRefusalFailsWithAFix) {
  struct Case {
    const char* name;
    std::vector<std::string> serve_args;
    std::string line;  // after "FAIL  server: <url> "
    std::string fix;   // the start of the fix
  } cases[] = {
      {"forbidden",
       {"--fail-status", "403"},
       "refused the host's identity: status 403: forced status 403",
       "register the host with this identity (trel-ssh-ctl register)"},
      {"unauthorised",
       {"--fail-status", "401"},
       "refused the host's identity: status 401: forced status 401",
       "register the host with this identity"},
      {"failing",
       {"--fail-status", "503"},
       "answered status 503: forced status 503",
       "the server failed"},
      {"elsewhere",
       {"--fail-status", "400"},
       "answered status 400: forced status 400",
       "check that \"ca-url\" in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) {
      server_->Stop();
      server_.reset();
      ASSERT_EQ(testing::RunTool(dir_->path(), "rm -rf server"), 0);
    }
    StartServer(c.serve_args);
    ProcessResult r = Check(server_->state().Home());
    EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
    EXPECT_THAT(r.out, HasSubstr("\nFAIL  server: " + UsersUrl(server_->state()) + " " + c.line +
                                 "\n      fix: " + c.fix))
        << r.out;
    EXPECT_THAT(r.out, ::testing::EndsWith("\n1 failed, 0 skipped of 11\n"));
  }
}

// A certificate of another CA: the server ends the handshake with an alert,
// and the fix points at the enrolment, not at the network.
TEST_F(CheckServerTest, IdentityOfAnotherCaIsRefusedInTheHandshake) {
  StartServer();
  auto other = InitRegServer(dir_->File("other"));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  const std::string home = dir_->File("home");
  ASSERT_EQ(testing::RunTool(dir_->path(), "cp -a other/home home"), 0);
  // The server and root of the running server, the identity of the other.
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = server_->Url(),
                                     .root = server_->state().CaCert(),
                                     .crt = home + "/identity/identity.crt",
                                     .key = other->IdentityKey()})
                  .ok());
  ProcessResult r = Check(home);
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_THAT(r.out, HasSubstr("\nFAIL  chain: ")) << r.out;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\nFAIL  server: [^\n]*alert[^\n]*\n      fix: "
                                              "the server refused [^ ]+identity.crt in the TLS "
                                              "handshake"))
      << r.out;
}

TEST_F(CheckServerTest, UnreachableServer) {
  StartServer();
  const RegServerState state = server_->state();
  const std::string url = UsersUrl(state);
  ASSERT_TRUE(server_->Stop().ExitedWith(0));
  server_.reset();
  ProcessResult r = Check(state.Home());
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_THAT(r.out,
              HasSubstr("\nFAIL  server: Get \"" + url + "\": Failed to connect to 127.0.0.1"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("\n      fix: check that \"ca-url\" in " + state.Home() +
                               "/config/defaults.json is the registration server's URL"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n1 failed, 0 skipped of 11\n"));
}

}  // namespace
}  // namespace trel::itest
