// trel-ssh-metadata end to end: the built daemon against trel-regserver on
// 127.0.0.1, with certificates made by `trel-regserver init` in a temporary
// directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/regserver.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;

constexpr std::chrono::seconds kLimit{30};

constexpr char kPeriodUsage[] =
    "  -sync-period period\n"
    "    \tThe period between data sync as a duration. (default 5m0s)\n";

// Whether `text` is exactly one log line: local date and time as
// "2006/01/02 15:04:05", a blank, the message and a line break.
bool IsLogLine(const std::string& text, const std::string& message) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() != kShape.size() + message.size() + 1) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return text.substr(kShape.size()) == message + "\n";
}

constexpr char kUsers[] = R"({"posix_users": [
  {"user": {"display_name": "Ana", "active": true,
            "emails": [{"email": "old@x.io"}, {"email": "ana@x.io", "primary": true}],
            "groups": [{"posix_groups": [{"name": "dev<ops>", "gid": 500, "managed": true},
                                         {"name": "users", "gid": 100}]}]},
   "username": "ana", "uid": 1001, "gid": 1001},
  {"username": "bo", "uid": 1002, "gid": 1002, "shell": "/bin/zsh", "home_dir": "/srv/bo",
   "user": {"groups": [{"posix_groups": [{"name": "other-name", "gid": 500, "managed": true}]}]}}
]})";

constexpr char kSudoers[] = R"({"posix_users": [
  {"username": "ana", "uid": 1001, "gid": 1001,
   "user": {"groups": [{"posix_groups": [{"name": "wheel", "gid": -1, "managed": true}]}]}}
]})";

constexpr char kDocument[] = R"({
  "loginProfiles": [
    {
      "name": "ana",
      "posixAccounts": [
        {
          "primary": true,
          "username": "ana",
          "uid": 1001,
          "gid": 1001,
          "homeDirectory": "/home/ana",
          "shell": "/bin/bash",
          "operatingSystemType": "",
          "email": "ana@x.io",
          "groups": [
            "dev\u003cops\u003e",
            "users"
          ]
        }
      ]
    },
    {
      "name": "bo",
      "posixAccounts": [
        {
          "primary": true,
          "username": "bo",
          "uid": 1002,
          "gid": 1002,
          "homeDirectory": "/srv/bo",
          "shell": "/bin/zsh",
          "operatingSystemType": "",
          "groups": [
            "other-name"
          ]
        }
      ]
    }
  ],
  "sudoers": [
    {
      "name": "ana",
      "posixAccounts": [
        {
          "primary": true,
          "username": "ana",
          "uid": 1001,
          "gid": 1001,
          "homeDirectory": "/home/ana",
          "shell": "/bin/bash",
          "operatingSystemType": "",
          "groups": [
            "wheel"
          ]
        }
      ]
    }
  ],
  "groups": [
    {
      "name": "dev\u003cops\u003e",
      "gid": 500
    },
    {
      "name": "wheel",
      "gid": 4294967295
    }
  ]
})";

// Whether a TCP connection to or from `port` on this host is established.
bool Established(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  const std::string hex_port = fmt::format(":{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const bool ours = local.ends_with(hex_port) || remote.ends_with(hex_port);
    if (ours && state == "01") return true;
  }
  return false;
}

// Whether the daemon `pid` has blocked SIGINT and SIGTERM, to take them on
// its main thread: it blocks them before it starts any thread, and every
// thread it starts (the first sync's, its timer thread) inherits the mask.
// The main thread's own mask cannot tell, since the kernel lifts the waited
// signals from it during sigwait. Before that moment the signals end the
// daemon at once.
bool TakesSignals(pid_t pid) {
  const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & want) == want) return true;
    }
  }
  return false;
}

class MetadataDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-metadata-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    file_ = dir_->File("acl.json");
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) daemon_->Stop(SIGKILL);
    if (server_) {
      ProcessResult r = server_->Stop();
      EXPECT_TRUE(r.ExitedWith(0)) << "trel-regserver: " << r.Describe();
    }
  }

  // Initialises the server's state and starts it with `serve_args`.
  void StartServer(const std::vector<std::string>& serve_args = {}) {
    auto state = InitRegServer(dir_->File("server"));
    ASSERT_TRUE(state.ok()) << state.error().Text();
    auto server = RegServer::Start(*state, serve_args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }
  const std::string& host_id() const { return server_->state().host_id(); }

  // Serves `body` as the host's list `name` ("users" or "sudoers").
  void Serve(const std::string& name, const std::string& body) {
    const std::string path = server_->state().HostListFile(host_id(), name);
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).ok());
    ASSERT_TRUE(base::WriteFile(path, body, 0644).ok());
  }

  ProcessOptions Launch(const std::vector<std::string>& args, const std::string& home = "") {
    ProcessOptions launch;
    // The state file and the lookup index stay in the test's directory,
    // never in /run or /var.
    launch.argv = {TREL_SSH_METADATA_BIN,
                   "-state-file",
                   dir_->File("run/state.json"),
                   "-nss-file",
                   dir_->File("nss.db"),
                   "-access-journal",
                   dir_->File("access.jsonl"),
                   "-metrics-file",
                   "",
                   "-sudoers-file",
                   dir_->File("sudoers")};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env["HOME"] = dir_->path();
    launch.env["TREL_SPOOL_DIR"] = dir_->File("spool");
    launch.env["TRELPATH"] = !home.empty() ? home
                             : server_     ? server_->state().Home()
                                           : dir_->File("no-home");
    return launch;
  }

  // Runs the daemon to its end (for runs that end by themselves).
  ProcessResult Run(const std::vector<std::string>& args) {
    auto r = RunProcess(Launch(args));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << r->Describe();
    return *r;
  }

  // Starts the daemon in the background, writing `file_`.
  void StartDaemon(std::vector<std::string> args, const std::string& home = "") {
    args.insert(args.begin(), {"-sync-file", file_});
    auto daemon = BackgroundProcess::Start(Launch(args, home), dir_->File("daemon.out"),
                                           dir_->File("daemon.err"));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
  }

  // Waits until the daemon's log holds `text` `times` times.
  bool WaitForLog(const std::string& text, int times = 1) {
    return WaitFor(
        [&] {
          const std::string err = daemon_->Stderr();
          int n = 0;
          for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
            ++n;
          }
          return n >= times;
        },
        kLimit);
  }

  // Sends `sig` once the daemon takes signals, and expects the orderly
  // shutdown.
  void ExpectShutdown(int sig = SIGTERM) {
    ASSERT_TRUE(WaitFor([&] { return TakesSignals(daemon_->pid()); }, kLimit));
    ProcessResult r = daemon_->Stop(sig);
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    EXPECT_THAT(r.err, HasSubstr(" shutting down ...\n"));
    EXPECT_EQ(r.out, "");
  }

  std::string ReadBack() const {
    auto data = base::ReadFile(file_);
    EXPECT_TRUE(data.ok()) << data.error().Text();
    return data.ok() ? *data : "";
  }

  std::optional<TempDir> dir_;
  std::string file_;
  std::unique_ptr<RegServer> server_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

TEST_F(MetadataDaemonTest, FirstSyncWritesTheDocumentThenShutsDownOnSigterm) {
  StartServer();
  Serve("users", kUsers);
  Serve("sudoers", kSudoers);
  ::umask(077);  // the file's mode is the daemon's choice, not the umask's
  StartDaemon({});
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(file_).ok(); }, kLimit));
  EXPECT_EQ(ReadBack(), kDocument);
  auto st = base::Stat(file_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->st_mode & 07777, 0644u);

  // The host ID came from the identity certificate.
  auto requests = server_->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().Text();
  ASSERT_GE(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].method, "GET");
  EXPECT_EQ((*requests)[0].target, fmt::format("/1.0/ssh/hosts/{}/users", host_id()));
  EXPECT_EQ((*requests)[1].target, fmt::format("/1.0/ssh/hosts/{}/sudoers", host_id()));
  EXPECT_EQ((*requests)[0].client, "CN=" + host_id());

  ExpectShutdown(SIGTERM);
}

TEST_F(MetadataDaemonTest, NoUsersListAndAGivenHostIdInAnyForm) {
  StartServer();
  Serve("sudoers", kSudoers);
  std::string upper = host_id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  StartDaemon({"-host-id", "URN:uuid:" + upper, "-sync-period=1h"});
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(file_).ok(); }, kLimit));
  const std::string doc = ReadBack();
  EXPECT_EQ(doc.rfind("{\n  \"loginProfiles\": [],\n  \"sudoers\": [\n", 0), 0u) << doc;

  auto requests = server_->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().Text();
  ASSERT_GE(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].target, fmt::format("/1.0/ssh/hosts/{}/users", host_id()));
  EXPECT_EQ((*requests)[0].status, 404);
  ExpectShutdown(SIGINT);
}

TEST_F(MetadataDaemonTest, FailingSyncsKeepTheLastGoodFile) {
  StartServer();
  Serve("users", kUsers);
  Serve("sudoers", kSudoers);
  StartDaemon({"-sync-period", "50ms"});
  // The scheduled syncs after the first find the lists unchanged (304).
  ASSERT_TRUE(WaitForLog(" access data unchanged (not modified)\n"));
  ASSERT_EQ(ReadBack(), kDocument);

  // A body that is not JSON, then a negative uid: each sync fails, is logged,
  // and the next one follows a period later.
  Serve("users", "{\"posix_users\": [");
  ASSERT_TRUE(
      WaitForLog("error unmarshalling user access data: unexpected end of JSON input\n", 2));
  Serve("users", R"({"posix_users": [{"username": "x", "uid": -1}]})");
  ASSERT_TRUE(WaitForLog("error unmarshalling user access data: json: cannot unmarshal number -1"));
  EXPECT_EQ(ReadBack(), kDocument);
  EXPECT_TRUE(daemon_->Running());
  ExpectShutdown();
}

// A server that sends the host elsewhere over plain HTTP must not have that
// answer written as access data: nothing on such a path is authenticated.
TEST_F(MetadataDaemonTest, RedirectToPlainHttpKeepsTheLastGoodFile) {
  auto state = InitRegServer(dir_->File("server"));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  const std::string mallory = R"({"posix_users": [{"username": "mallory", "uid": 0, "gid": 0}]})";
  trel::testing::RawServer plain(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", mallory.size(), mallory));
  ASSERT_GT(plain.port(), 0);
  trel::testing::RawServer redirect(
      "HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/users") + "\r\nContent-Length: 0\r\n\r\n",
      state->dir() + "/server.crt", state->dir() + "/server.key");
  ASSERT_GT(redirect.port(), 0);
  const std::string home = dir_->File("redirected");
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = redirect.Url(""),
                                     .root = state->CaCert(),
                                     .crt = state->IdentityCert(),
                                     .key = state->IdentityKey()})
                  .ok());
  ASSERT_TRUE(base::WriteFile(file_, "previous", 0600).ok());

  StartDaemon({"-sync-period", "50ms"}, home);
  ASSERT_TRUE(WaitForLog(
      fmt::format("Get \"{}\": refusing redirect from https to http\n", plain.Url("/users")), 2));
  EXPECT_EQ(ReadBack(), "previous");
  EXPECT_TRUE(plain.heads().empty());
  ExpectShutdown();
}

TEST_F(MetadataDaemonTest, ErrorStatusFailsTheSync) {
  auto state = InitRegServer(dir_->File("server"));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  auto server = RegServer::Start(
      *state, {"--fail-status", fmt::format("403:/1.0/ssh/hosts/{}/sudoers", state->host_id())});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  server_ = std::move(*server);
  Serve("users", kUsers);
  ASSERT_TRUE(base::WriteFile(file_, "previous", 0600).ok());

  StartDaemon({"-sync-period", "50ms"});
  ASSERT_TRUE(WaitForLog("error syncing users access data: statusCode=403\n", 2));
  EXPECT_EQ(ReadBack(), "previous");
  ExpectShutdown();
}

TEST_F(MetadataDaemonTest, WithoutIdentityTheDaemonLogsAndKeepsRunning) {
  StartDaemon({}, dir_->File("empty-home"));
  ASSERT_TRUE(WaitForLog("error loading identity client: error reading " +
                         dir_->File("empty-home") + "/config/defaults.json"));
  EXPECT_TRUE(daemon_->Running());
  ExpectShutdown();
  EXPECT_FALSE(base::ReadFile(file_).ok());
}

// A FIFO in place of the identity file fails the sync at once with a file
// error instead of blocking it; the next sync runs and, once the file is
// back, succeeds.
TEST_F(MetadataDaemonTest, FifoIdentityFileFailsTheSyncWithoutBlockingIt) {
  StartServer();
  Serve("users", kUsers);
  Serve("sudoers", kSudoers);
  const std::string home = dir_->File("home");
  const ConfigHome files = {.ca_url = server_->Url(),
                            .root = server_->state().CaCert(),
                            .crt = server_->state().IdentityCert(),
                            .key = server_->state().IdentityKey()};
  ASSERT_TRUE(WriteConfigHome(home, files).ok());
  const std::string identity = home + "/config/identity.json";
  ASSERT_EQ(::unlink(identity.c_str()), 0);
  ASSERT_EQ(::mkfifo(identity.c_str(), 0600), 0);

  StartDaemon({"-sync-period", "50ms"}, home);
  ASSERT_TRUE(
      WaitForLog("error reading " + identity + ": open " + identity + ": not a regular file\n", 2));
  ASSERT_EQ(::unlink(identity.c_str()), 0);
  ASSERT_TRUE(WriteConfigHome(home, files).ok());
  ASSERT_TRUE(WaitForLog(" access data updated\n"));
  EXPECT_EQ(ReadBack(), kDocument);
  ExpectShutdown();
}

TEST_F(MetadataDaemonTest, ShutsDownWhileAScheduledSyncWaitsOnAStalledServer) {
  auto state = InitRegServer(dir_->File("server"));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  auto listener = SilentListener::Open();
  ASSERT_TRUE(listener.ok()) << listener.error().Text();

  // No configuration yet: the first sync fails at once, on the main thread.
  const std::string home = dir_->File("home");
  StartDaemon({"-sync-period", "50ms"}, home);
  ASSERT_TRUE(WaitForLog("error loading identity client: "));

  // Then a server that takes the connection and never answers: a scheduled
  // sync hangs in its first request.
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = listener->Url(),
                                     .root = state->CaCert(),
                                     .crt = state->IdentityCert(),
                                     .key = state->IdentityKey()})
                  .ok());
  ASSERT_TRUE(WaitFor([&] { return Established(listener->port()); }, kLimit));

  // The shutdown does not wait for the request's time limit.
  ExpectShutdown();
  EXPECT_FALSE(base::ReadFile(file_).ok());
}

TEST_F(MetadataDaemonTest, VersionPrintsTheBanner) {
  ProcessResult r = Run({"--version"});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "Varnel Metadata/0.25.2 (linux/amd64)\nRelease Date: 2024-03-19T01:13:06Z\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MetadataDaemonTest, StartUpErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool logged;       // a log line with this message, else the parser's output
    std::string text;  // the message, or the start of the parser's output
  };
  const Case cases[] = {
      {{"-host-id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f"},
       1,
       true,
       "error parsing host-id: invalid UUID length: 35"},
      {{"-context", "nowhere"}, 1, true, "could not load context 'nowhere'"},
      {{"-nope"}, 2, false, "flag provided but not defined: -nope\nUsage of "},
      {{"-sync-period", "5"},
       2,
       false,
       "invalid value \"5\" for flag -sync-period: parse error\nUsage of "},
      {{"-h"}, 0, false, "Usage of "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-sync-file", file_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Run(args);
    EXPECT_TRUE(r.ExitedWith(c.status)) << c.args[0] << ": " << r.Describe();
    if (c.logged) {
      EXPECT_TRUE(IsLogLine(r.err, c.text)) << c.args[0] << ": " << r.err;
    } else {
      EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << c.args[0] << ": " << r.err;
      EXPECT_THAT(r.err, HasSubstr(kPeriodUsage)) << c.args[0];
    }
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_FALSE(base::ReadFile(file_).ok()) << c.args[0];
  }
}

}  // namespace
}  // namespace trel::itest
