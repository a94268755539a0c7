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
    "defaults.json", "root certificates", "identity.json", "certificate", "private key",
    "key pair",      "host ID",           "validity",      "chain",       "renewal path",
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

  ProcessResult Check(const std::vector<std::string>& global = {}) {
    std::vector<std::string> args = global;
    args.push_back("check");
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
  EXPECT_EQ(Passed(r.out), kChecks) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("configuration home: " + home_ + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\nOK    host ID: " + std::string(kHostId) + " "));
  EXPECT_THAT(r.out, HasSubstr("\nOK    private key: " + key_ + " (mode 0600, owner uid "));
  EXPECT_THAT(r.out, ::testing::EndsWith("\nall 10 checks passed\n"));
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
       "tls: private key does not match public key",
       "install the key the certificate was issued for at " + key_,
       {}},
      {"certificate of another CA",
       [&] { Install("other_ca.crt", crt_, 0600); },
       {},
       "chain",
       "the certificate does not chain to the configured root: unable to get local issuer "
       "certificate",
       "install the root of the CA that issued the certificate at " + root_,
       {}},
      {"host ID other than --host-id",
       [] {},
       {"--host-id", kOtherHostId},
       "host ID",
       fmt::format("the certificate names {}, not {} of --host-id", kHostId, kOtherHostId),
       "give the host ID the certificate names",
       {}},
      {"no host ID in the certificate",
       [&] { Install("web_uri.crt", crt_, 0600); },
       {},
       "host ID",
       "the certificate's first URI name is not a host ID: ",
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
      {"expired",
       [&] { Install("expired.crt", crt_, 0600); },
       {},
       "validity",
       "the certificate expired at ",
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
    const size_t at = r.out.find("\nFAIL  " + c.check + ": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_THAT(r.out.substr(r.out.find('\n', at + 1)),
                ::testing::StartsWith("\n      fix: " + c.fix))
        << r.out;
    // Every other check passed or waited for the failed one.
    std::vector<std::string> want;
    for (const std::string& check : kChecks) {
      if (check == c.check) continue;
      if (std::find(c.skipped.begin(), c.skipped.end(), check) != c.skipped.end()) {
        EXPECT_THAT(r.out, HasSubstr("\nSKIP  " + check + ": needs ")) << r.out;
        continue;
      }
      want.push_back(check);
    }
    EXPECT_EQ(Passed(r.out), want) << r.out;
    EXPECT_THAT(r.out, ::testing::EndsWith(
                           fmt::format("\n{} of 10 checks failed\n", 1 + c.skipped.size())));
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
  EXPECT_THAT(r.out, ::testing::EndsWith("\n10 of 10 checks failed\n"));
}

}  // namespace
}  // namespace trel::itest
