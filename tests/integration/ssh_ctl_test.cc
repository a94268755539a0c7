// trel-ssh-ctl end to end: the built tool against trel-regserver on
// 127.0.0.1, with certificates made by `trel-regserver init` in a temporary
// directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/regserver.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as a whole, closing newline included. The tool prints it on standard output ahead of
// the registration message, so the test that uses it joins the two strings and expects an exact
// match.
constexpr char kNoTagsWarning[] =
    "warning: No 'tags' have been selected. You will need to set tags in the Admin UI to make "
    "this host accessible to SSH users.\n";

// Whether a system logger takes datagrams at /dev/log. The tool logs failed
// session reports there when one does, and on standard error otherwise;
// test machines normally have none.
bool SystemLoggerListening() {
  // The probe socket has to be a datagram one: connecting a Unix socket to a listener of another
  // type fails, and a stream listener at this path would not take the tool's datagrams.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Without a socket the answer is no, and the calling test goes on to check standard error.
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  // Connecting a datagram socket sends nothing to the logger. It succeeds only when a socket is
  // bound at the path; a missing path or a leftover socket file with no owner makes it fail.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Fixture for tests that run the tool as a separate process and then look at the server from
// outside. Each test has its own temporary directory. The server does not start by itself: a test
// calls StartServer first, because state(), host_id(), Requests(), Inventory() and Ctl() without a
// home all dereference server_. The usual path is StartServer, Ctl, then checks of the tool's
// output, the server's inventory and its request log.
class SshCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-ctl-itest-");
    // A fatal failure here keeps the test body from running, so the bodies can use dir_ without
    // checking it.
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }

  void TearDown() override {
    // Null is normal here: some tests start no server, and TearDown also runs after a failed
    // SetUp.
    if (server_) {
      // Stopping the server explicitly makes an unclean exit fail the test that caused it.
      ProcessResult r = server_->Stop();
      EXPECT_TRUE(r.ExitedWith(0)) << "trel-regserver: " << r.Describe();
    }
  }

  // Returns void because the ASSERT macros can only be used in void functions. `serve_args` goes
  // to the server's command line; {"--fail-status", "409"}, for example, makes it answer the tool
  // with that status.
  void StartServer(const std::vector<std::string>& serve_args = {}) {
    auto server = RegServer::Start(dir_->File("server"), serve_args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  // Needs a started server. The reference points into server_, so it must not be kept past a reset
  // of that pointer.
  const RegServerState& state() const { return server_->state(); }
  const std::string& host_id() const { return state().host_id(); }

  // Runs trel-ssh-ctl with `args` and a clean environment: TRELPATH names
  // `home` (the server's configuration home by default), HOME the test's
  // directory, plus `env`.
  // `limit` bounds the run (it is killed and reported as timed out after).
  ProcessResult Ctl(const std::vector<std::string>& args, const Environment& env = {},
                    const std::string& home = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Only the chosen arm of the conditional is evaluated, so a test that passes its own `home`
    // can run without a server, as the --version test does.
    ProcessOptions launch =
        HostLaunch(TREL_SSH_CTL_BIN, args, dir_->path(), home.empty() ? state().Home() : home);
    launch.time_limit = limit;
    // Applied last, so an entry of `env` replaces a variable of the same name that HostLaunch has
    // set.
    for (const auto& [k, v] : env) launch.env[k] = v;
    auto r = RunProcess(launch);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result. The same holds for the other checks of this form.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // A function that returns a value cannot use ASSERT, so a failed launch is recorded above and
    // an empty result goes back to the test.
    if (!r.ok()) return {};
    // A run that was killed at the limit fails the test here, whatever the caller checks
    // afterwards.
    EXPECT_FALSE(r->timed_out) << r->Describe();
    return *r;
  }

  std::vector<LoggedRequest> Requests() const {
    // Tests index the list by the order in which they ran the tool, and check its size with ASSERT
    // first so that the index is valid.
    auto r = server_->Requests();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<LoggedRequest>{};
  }

  base::Json Inventory() const {
    // Fetched anew on each call, so a test calls it again after a command to see the effect. A
    // failed fetch gives an empty object, on which looking up "hosts" still works and yields null.
    auto inv = server_->Inventory();
    EXPECT_TRUE(inv.ok()) << inv.error().Text();
    return inv.ok() ? *inv : base::Json::object();
  }

  std::string HostUrl() const {
    // The same URL that the tool prints in its error lines; for a registration the test appends
    // the query itself.
    return fmt::format("{}/1.0/ssh/hosts/{}", server_->Url(), host_id());
  }

  // A second CA with its own identity, unknown to the server.
  RegServerState OtherCa() {
    // Only initialised, never started: its certificates exist on disk, but no process serves them.
    auto other = InitRegServer(dir_->File("other"));
    EXPECT_TRUE(other.ok()) << other.error().Text();
    return other.ok() ? *other : RegServerState("");
  }

  // A configuration home under the test directory.
  std::string Home(const std::string& name, const ConfigHome& files) {
    // Callers take most fields from the running server's state and change just the one under test,
    // so a failure can be put down to that field. The returned path is meant for the `home`
    // argument of Ctl.
    const std::string home = dir_->File(name);
    auto st = WriteConfigHome(home, files);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return home;
  }

  static Environment Pam(const std::string& type, const std::string& ruser = "") {
    Environment env = {{"PAM_USER", "alice"},
                       {"PAM_TYPE", type},
                       {"PAM_TTY", "/dev/pts/3"},
                       {"PAM_RHOST", "client.example"}};
    // Without a remote user the variable is left out, not set to an empty string. Its presence is
    // what separates the two routes checked by SessionTest.
    if (!ruser.empty()) env["PAM_RUSER"] = ruser;
    return env;
  }

  // Members are destroyed in reverse order, so server_ goes before the directory that holds its
  // files. Keep this order.
  std::optional<TempDir> dir_;
  std::unique_ptr<RegServer> server_;
};

TEST_F(SshCtlTest, VersionPrintsExactlyTwoLines) {
  // This directory is never created, so the test also shows that --version needs no configuration.
  const std::string empty_home = dir_->File("nothing-here");
  ProcessResult r = Ctl({"--version"}, {}, empty_home);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "trel-ssh-ctl/0.25.2 (linux/amd64)\nRelease Date: 2024-03-19T01:13:06Z\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(SshCtlTest, RegisterWithTagsRecordsHostAndTags) {
  StartServer();
  // Both spellings of the option, with a space and with an equals sign, add to one list that keeps
  // the order given.
  ProcessResult r = Ctl({"register", "--hostname", "web1", "--tag", "env=prod", "--tag=team=web"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "Host web1 has been registered.\n");
  EXPECT_EQ(r.err, "");

  // Copied by value, because Inventory() returns a temporary that is gone at the end of the
  // statement.
  const base::Json host = Inventory()["hosts"][host_id()];
  EXPECT_EQ(host["hostname"], "web1");
  EXPECT_EQ(host["tags"], base::Json::array({"env=prod", "team=web"}));
  // Recorded as false although the option was not given.
  EXPECT_EQ(host["is-bastion"], false);

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const LoggedRequest& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.status, 204);
  // The tags travel as one parameter: env=prod and team=web are joined to env=prod,team=web and
  // then escaped, with = as %3D and the comma as %2C.
  EXPECT_EQ(put.target,
            fmt::format("/1.0/ssh/hosts/{}?hostname=web1&tags=env%3Dprod%2Cteam%3Dweb", host_id()));
  // The host authenticated with the identity that init made for it.
  EXPECT_EQ(put.client, "CN=" + host_id());
}

TEST_F(SshCtlTest, RegisterWithoutTagsWarnsAndRegistersBastion) {
  StartServer();
  ProcessResult r =
      Ctl({"register", "--hostname", "jump1", "--bastion", "gw.example", "--is-bastion"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  // The warning is part of standard output and comes before the success message; the host is
  // registered all the same.
  EXPECT_EQ(r.out, std::string(kNoTagsWarning) + "Host jump1 has been registered.\n");

  const base::Json host = Inventory()["hosts"][host_id()];
  EXPECT_EQ(host["hostname"], "jump1");
  EXPECT_EQ(host["bastion"], "gw.example");
  EXPECT_EQ(host["is-bastion"], true);
  EXPECT_EQ(host["tags"], base::Json::array());

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // With no tags the parameter is missing from the query, yet the inventory above shows an empty
  // array and not null.
  EXPECT_EQ(requests[0].Keys(), (std::vector<std::string>{"bastion", "hostname", "is-bastion"}));
  EXPECT_EQ(requests[0].Get("is-bastion"), "true");
}

TEST_F(SshCtlTest, UnregisterRemovesHostAndReportsUnknownHost) {
  StartServer();
  ASSERT_TRUE(Ctl({"register", "--hostname", "web1", "--tag", "a=b"}).ExitedWith(0));
  ASSERT_TRUE(Inventory()["hosts"].contains(host_id()));

  ProcessResult r = Ctl({"unregister"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Inventory()["hosts"].contains(host_id()));

  // The server answers 404 for a host it does not know.
  r = Ctl({"unregister"});
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_EQ(r.out, "");
  // The server's answer body is part of the message, and the line ends with a single newline.
  EXPECT_EQ(r.err,
            fmt::format("DELETE {} failed: status=404, body=host not registered\n", HostUrl()));

  auto requests = Requests();
  // One PUT and two DELETEs: the refused DELETE is logged by the server as well.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/1.0/ssh/hosts/" + host_id());
  EXPECT_EQ(requests[1].status, 204);
}

TEST_F(SshCtlTest, HostIdOptionIsSentInCanonicalForm) {
  StartServer();
  // Given in capitals and, below, in braces. The server must see lower case without braces, as it
  // uses the ID as the inventory key.
  const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  ProcessResult r =
      Ctl({"--host-id", "{" + id + "}", "register", "--hostname", "h", "--tag", "a=b"});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_TRUE(Inventory()["hosts"].contains("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
}

// One row of the session test. The name also becomes the end of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct SessionCase {
  const char* name;
  const char* ruser;
  const char* path;
  std::vector<std::string> keys;  // in the order sent
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionTest : public SshCtlTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionTest, OpenAndCloseReachTheSessionRoute) {
  const SessionCase& c = GetParam();
  StartServer();

  // The two runs differ only in PAM_TYPE, so the server can pair them by what the tool itself
  // finds out about the session.
  ProcessResult open = Ctl({"session"}, Pam("open_session", c.ruser));
  ASSERT_TRUE(open.ExitedWith(0)) << open.Describe();
  EXPECT_EQ(open.out, "");
  EXPECT_EQ(open.err, "");
  ASSERT_EQ(Inventory()["sessions"].size(), 1u);

  ProcessResult close = Ctl({"session"}, Pam("close_session", c.ruser));
  ASSERT_TRUE(close.ExitedWith(0)) << close.Describe();
  EXPECT_EQ(close.err, "");
  // The close matched the open (same boot and kernel session).
  EXPECT_EQ(Inventory()["sessions"].size(), 0u);

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[1].method, "DELETE");
  // The fraction is optional, has at most nine digits and must not end in zero: .5 matches, .50
  // does not, and a whole second has no fraction at all.
  const std::regex timestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? \+0000 UTC)");
  for (const LoggedRequest& req : requests) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.status, 204);
    EXPECT_EQ(req.Keys(), c.keys);
    EXPECT_EQ(req.Get("host"), host_id());
    EXPECT_EQ(req.Get("user"), "alice");
    EXPECT_EQ(req.Get("tty"), "/dev/pts/3");
    EXPECT_EQ(req.Get("remote_host"), "client.example");
    // In the Plain case the parameter is not sent, as the key list shows, and Get is expected to
    // return an empty string for it.
    EXPECT_EQ(req.Get("remote_user"), c.ruser);
    EXPECT_TRUE(std::regex_match(req.Get("timestamp"), timestamp)) << req.Get("timestamp");
    // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(req.Get("boot_id").size(), 36u) << req.Get("boot_id");
    EXPECT_FALSE(req.Get("session_id").empty());
  }
  EXPECT_EQ(requests[0].Get("boot_id"), requests[1].Get("boot_id"));
}

// The lambda turns each case's name into the suffix, giving
// Routes/SessionTest.OpenAndCloseReachTheSessionRoute/Plain and the same with /Substitute. The two
// routes also differ in prefix: only the second has /1.0.
INSTANTIATE_TEST_SUITE_P(Routes, SessionTest,
                         ::testing::Values(SessionCase{"Plain",
                                                       "",
                                                       "/ssh/sessions",
                                                       {"boot_id", "host", "remote_host",
                                                        "session_id", "timestamp", "tty", "user"}},
                                           SessionCase{
                                               "Substitute",
                                               "bob",
                                               "/1.0/ssh/sessions/substitute",
                                               {"boot_id", "host", "remote_host", "remote_user",
                                                "session_id", "timestamp", "tty", "user"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshCtlTest, SessionWithOtherPamTypeSendsNothing) {
  StartServer();
  // The type is neither open_session nor close_session, so the run ends with status 0, prints
  // nothing and makes no request.
  ProcessResult r = Ctl({"session"}, Pam("auth"));
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SshCtlTest, ErrorStatusIsReportedWithMethodUrlAndBody) {
  StartServer({"--fail-status", "409"});
  ProcessResult r = Ctl({"register", "--hostname", "web1", "--tag", "a=b"});
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_EQ(r.out, "");
  // The URL in the message includes the escaped query, which is why it is spelled out here after
  // HostUrl().
  EXPECT_EQ(r.err, fmt::format("PUT {}?hostname=web1&tags=a%3Db failed: status=409, body=forced "
                               "status 409\n",
                               HostUrl()));
  EXPECT_TRUE(Inventory()["hosts"].empty());
}

TEST_F(SshCtlTest, FailedSessionReportIsLoggedAndSucceeds) {
  StartServer({"--fail-status", "500"});
  ProcessResult r = Ctl({"session"}, Pam("open_session"));
  // Unlike register, which exits with 1 on an error status, a session report that fails still ends
  // with 0.
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "");
  // Skipping leaves the test at this point, so the checks that hold with or without a logger have
  // to come before it.
  if (SystemLoggerListening()) GTEST_SKIP() << "the report went to the system logger";
  // Without a system logger the line goes to standard error behind a date
  // and time.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} .*\n"));
  // The match stops at the question mark because the query holds a timestamp and session values
  // that differ from run to run.
  EXPECT_THAT(r.err, HasSubstr(fmt::format("error reporting session for user alice: PUT {}/ssh/"
                                           "sessions?",
                                           server_->Url())));
  EXPECT_THAT(r.err, HasSubstr("failed: status=500, body=forced status 500\n"));
}

// A report sent elsewhere over plain HTTP is refused and logged like any
// failed report, instead of going out unauthenticated without a word.
TEST_F(SshCtlTest, SessionReportRedirectedToPlainHttpIsRefused) {
  StartServer();  // only for its certificates
  // It would answer 200, so a tool that followed the redirect would appear to succeed and leave a
  // request in heads().
  trel::testing::RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_GT(plain.port(), 0);
  // Uses the registration server's own certificate and key, so the TLS connection is accepted and
  // only the redirect is left to refuse.
  trel::testing::RawServer redirect(
      "HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/sessions") + "\r\nContent-Length: 0\r\n\r\n",
      state().dir() + "/server.crt", state().dir() + "/server.key");
  ASSERT_GT(redirect.port(), 0);
  const std::string home = Home("redirected", {.ca_url = redirect.Url(""),
                                               .root = state().CaCert(),
                                               .crt = state().IdentityCert(),
                                               .key = state().IdentityKey()});
  ProcessResult r = Ctl({"session"}, Pam("open_session"), home);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "");
  // The report did reach the redirecting server once, so the empty list below means a refusal and
  // not a failed connection.
  EXPECT_EQ(redirect.heads().size(), 1u);
  EXPECT_TRUE(plain.heads().empty());
  if (SystemLoggerListening()) GTEST_SKIP() << "the report went to the system logger";
  EXPECT_THAT(r.err, HasSubstr("error reporting session for user alice: "));
  EXPECT_THAT(r.err, HasSubstr(fmt::format("Put \"{}\": refusing redirect from https to http\n",
                                           plain.Url("/sessions"))));
}

TEST_F(SshCtlTest, ServerFromAnotherRootIsRefused) {
  StartServer();
  RegServerState other = OtherCa();
  // Only the root is wrong. The client certificate is the right one, so the failure comes from the
  // tool rejecting the server.
  const std::string home = Home("wrong-root", {.ca_url = server_->Url(),
                                               .root = other.CaCert(),
                                               .crt = state().IdentityCert(),
                                               .key = state().IdentityKey()});
  ProcessResult r = Ctl({"register", "--hostname", "web1", "--tag", "a=b"}, {}, home);
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("identity client failed to make request to registration server: "));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SshCtlTest, ClientWithoutAcceptedCertificateFails) {
  StartServer();
  RegServerState other = OtherCa();
  // The first case fails while the tool loads its files, the second once it talks to the server;
  // the expected prefixes tell them apart.
  struct Case {
    const char* name;
    std::string crt, key;
    const char* error_prefix;
  } cases[] = {
      {"missing certificate file", dir_->File("absent.crt"), state().IdentityKey(),
       "error loading identity client: "},
      {"certificate from another CA", other.IdentityCert(), other.IdentityKey(),
       "identity client failed to make request to registration server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = Home(
        c.name, {.ca_url = server_->Url(), .root = state().CaCert(), .crt = c.crt, .key = c.key});
    // The host ID is given so that the identity is first used for the request.
    ProcessResult r =
        Ctl({"--host-id", host_id(), "register", "--hostname", "web1", "--tag", "a=b"}, {}, home);
    EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.error_prefix));
  }
  EXPECT_TRUE(Inventory()["hosts"].empty());
}

// A login must not hang on a server that takes the connection and never
// answers: the report gives up, logs, and the command succeeds.
TEST_F(SshCtlTest, SessionReportToSilentServerEndsWithStatusZero) {
  StartServer();  // only for its certificates
  auto silent = SilentListener::Open();
  ASSERT_TRUE(silent.ok()) << silent.error().Text();
  // The URL leads to a listener that never answers, while the certificates are real, so loading
  // them cannot be what ends the run.
  const std::string home = Home("silent", {.ca_url = silent->Url(),
                                           .root = state().CaCert(),
                                           .crt = state().IdentityCert(),
                                           .key = state().IdentityKey()});
  // Runs under the default limit of 30 seconds. If the tool did not give up by itself, it would be
  // killed and Ctl would record a failure.
  ProcessResult r = Ctl({"session"}, Pam("open_session"), home);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "");
  if (SystemLoggerListening()) GTEST_SKIP() << "the report went to the system logger";
  EXPECT_THAT(r.err, HasSubstr("error reporting session for user alice: "));
}

// A FIFO in place of any file the session run reads must not hold up the
// login: the run refuses it at once. A file the start-up hook or the client
// loader reads is a local problem (status 1, as for any unreadable file); the
// key, read for the request, fails the report, which is logged (status 0).
TEST_F(SshCtlTest, SessionWithAFifoInPlaceOfAFileEndsAtOnce) {
  StartServer();
  struct Case {
    const char* name;
    int status;
  } cases[] = {
      {"identity.json", 1}, {"defaults.json", 1}, {"identity.crt", 1},
      {"identity.key", 0},  {"ca.crt", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies of the certificates beside the configuration, so that each can
    // be replaced alone.
    const std::string files = dir_->File(std::string("fifo-") + c.name);
    ASSERT_TRUE(base::MkdirAll(files, 0700).ok());
    for (const auto& [from, to] :
         {std::pair{state().CaCert(), "ca.crt"}, std::pair{state().IdentityCert(), "identity.crt"},
          std::pair{state().IdentityKey(), "identity.key"}}) {
      auto data = base::ReadFile(from);
      ASSERT_TRUE(data.ok()) << data.error().Text();
      ASSERT_TRUE(base::WriteFile(files + "/" + to, *data, 0600).ok());
    }
    const std::string home = Home(std::string("home-") + c.name, {.ca_url = server_->Url(),
                                                                  .root = files + "/ca.crt",
                                                                  .crt = files + "/identity.crt",
                                                                  .key = files + "/identity.key"});
    // The two JSON files live in the configuration home, the others beside it: defaults.json
    // becomes home-defaults.json/config/defaults.json, ca.crt becomes fifo-ca.crt/ca.crt.
    const std::string fifo =
        std::string(c.name).ends_with(".json") ? home + "/config/" + c.name : files + "/" + c.name;
    // The unlink must succeed. It shows that the file was really at this path, and mkfifo would
    // fail on an existing name.
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The shorter limit turns such a wait into a failure.
    ProcessResult r = Ctl({"session"}, Pam("open_session"), home, std::chrono::seconds(10));
    EXPECT_TRUE(r.ExitedWith(c.status)) << r.Describe();
    EXPECT_EQ(r.out, "");
    // Only a logged report can go to the system logger; the local errors with status 1 are
    // expected on standard error on any machine. It continues instead of skipping so that the
    // remaining cases still run.
    if (c.status == 0 && SystemLoggerListening()) continue;
    EXPECT_THAT(r.err, HasSubstr(fifo + ": not a regular file"));
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace trel::itest
