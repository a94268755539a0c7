// trel-ssh-metadata as one host of many: lists asked for conditionally
// (ETag / Last-Modified), what a 304 may and may not stand for, and the
// splay of the schedule. The built daemon against trel-regserver, or a raw
// TLS server for answers a real server would not give, on 127.0.0.1.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/regserver.h"
#include "programs/trel-ssh-metadata/scheduler.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;

constexpr std::chrono::seconds kLimit{30};

class MetadataFleetTest : public DaemonFixture {
 protected:
  bool WaitForLog(const std::string& text, int times = 1) {
    return WaitFor([&] { return LogCount(text) >= times; }, kLimit);
  }

  std::vector<LoggedRequest> Requests() const {
    auto r = server_->Requests();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<LoggedRequest>{};
  }

  // The statuses of the list requests so far, in order: "users:200 ...".
  std::string Statuses() const {
    std::string out;
    for (const LoggedRequest& r : Requests()) {
      const std::string list = r.path.substr(r.path.rfind('/') + 1);
      out += fmt::format("{}{}:{}", out.empty() ? "" : " ", list, r.status);
    }
    return out;
  }

  void ServeList(const std::string& name, const std::string& body) {
    const std::string path = server_->state().HostListFile(server_->state().host_id(), name);
    ASSERT_TRUE(base::WriteFile(path, body, 0644).ok());
  }

  base::Json State() const {
    auto text = base::ReadFile(dir_->File("run/state.json"));
    if (!text.ok()) return base::Json();
    auto doc = base::ParseJson(*text);
    return doc.ok() ? *doc : base::Json();
  }

  std::string Content() const {
    auto text = base::ReadFile(file_);
    return text.ok() ? *text : "";
  }

  // What a daemon started now, with no validators, writes from the same
  // server: its first sync's file.
  std::string FreshFile() {
    const std::string fresh = dir_->File("fresh.json");
    ProcessOptions launch;
    launch.argv = {TREL_SSH_METADATA_BIN,
                   "-sync-file",
                   fresh,
                   "-state-file",
                   "",
                   "-access-journal",
                   "",
                   "-sync-period",
                   "1h",
                   "-metrics-file",
                   "",
                   "-sudoers-file",
                   dir_->File("fresh-sudoers")};
    launch.env["HOME"] = dir_->path();
    launch.env["TRELPATH"] = server_->state().Home();
    launch.env["TREL_SPOOL_DIR"] = dir_->File("spool");
    auto daemon =
        BackgroundProcess::Start(launch, dir_->File("fresh.out"), dir_->File("fresh.err"));
    EXPECT_TRUE(daemon.ok()) << daemon.error().Text();
    if (!daemon.ok()) return "";
    EXPECT_TRUE(WaitFor([&] { return base::ReadFile(fresh).ok(); }, kLimit));
    ProcessResult r = (*daemon)->Stop(SIGTERM);
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    auto text = base::ReadFile(fresh);
    EXPECT_EQ(::unlink(fresh.c_str()), 0);
    return text.ok() ? *text : "";
  }

  void ExpectShutdown() {
    ProcessResult r = daemon_->Stop(SIGTERM);
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  }
};

std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileId Identify(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileId{st.st_dev, st.st_ino, st.st_mtim};
}

// With nothing changed at the server, every sync after the first asks with
// the lists' tags and gets 304 for both: the file is not touched, and the
// state file still says the daemon synced.
TEST_F(MetadataFleetTest, UnchangedListsAnswer304AndTheFileIsLeftAlone) {
  ServeLists({}, {{"users", kTwoUsers}, {"sudoers", kOneSudoer}});
  StartDaemon({"-sync-period", "100ms"});
  ASSERT_TRUE(WaitFor([&] { return Requests().size() >= 2 && !Content().empty(); }, kLimit));
  const std::string first = Content();
  const FileId before = Identify(file_);
  ASSERT_TRUE(WaitFor([&] { return Requests().size() >= 10; }, kLimit));
  // Nothing was written: the log says so, not "access data updated".
  ASSERT_TRUE(WaitForLog(" access data unchanged (not modified)\n", 4));
  ExpectShutdown();
  EXPECT_EQ(LogCount(" access data updated\n"), 0) << daemon_->Stderr();

  const std::vector<LoggedRequest> requests = Requests();
  ASSERT_GE(requests.size(), 10u);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[1].status, 200);
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].status, 304) << i << ": " << Statuses();
  }
  EXPECT_EQ(Identify(file_), before) << "the file was replaced";
  EXPECT_EQ(Content(), first);
  const base::Json state = State();
  ASSERT_TRUE(state.is_object());
  EXPECT_TRUE(state["last_error"].is_null()) << state.dump();
  EXPECT_FALSE(state["last_success"].is_null()) << state.dump();
  EXPECT_EQ(state["changed"], false) << state.dump();
  EXPECT_EQ(state["not_modified"], true) << state.dump();
  // The counts are those of the lists as last read.
  EXPECT_EQ(state["users"], 2) << state.dump();
  EXPECT_EQ(state["sudoers"], 1) << state.dump();
  EXPECT_EQ(LogCount("error syncing"), 0) << daemon_->Stderr();
}

// When one list changed and the other answered 304, the file written is the
// one a daemon with no tags writes from the same server: whichever list
// changed, and a list that went missing (404) as well.
TEST_F(MetadataFleetTest, OneChangedListWritesWhatAFreshDaemonWrites) {
  ServeLists({}, {{"users", kTwoUsers}, {"sudoers", kOneSudoer}});
  StartDaemon({"-sync-period", "100ms"});
  ASSERT_TRUE(WaitFor([&] { return Statuses().find(":304") != std::string::npos; }, kLimit));

  const struct {
    const char* name;
    const char* list;
    std::string body;  // empty: the list is removed
  } steps[] = {
      {"sudoers changed", "sudoers",
       R"({"posix_users": [{"username": "bo", "uid": 1002, "gid": 1002}]})"},
      {"users changed", "users",
       R"({"posix_users": [{"username": "cy", "uid": 1003, "gid": 1003,
        "user": {"groups": [{"posix_groups": [{"name": "ops", "gid": 501, "managed": true}]}]}}]})"},
      {"sudoers gone", "sudoers", ""},
      {"sudoers back", "sudoers", kOneSudoer},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = Content();
    const std::string path = server_->state().HostListFile(server_->state().host_id(), step.list);
    if (step.body.empty()) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      ServeList(step.list, step.body);
    }
    ASSERT_TRUE(WaitFor([&] { return Content() != before; }, kLimit)) << Statuses();
    // Settled: a sync later, the file stays.
    const size_t seen = Requests().size();
    ASSERT_TRUE(WaitFor([&] { return Requests().size() >= seen + 4; }, kLimit));
    EXPECT_EQ(Content(), FreshFile()) << Statuses();
  }
  // The changed list was asked for conditionally and the other one again
  // in full: users 304, sudoers 200, then users 200 in one sync.
  EXPECT_THAT(Statuses(), HasSubstr("users:304 sudoers:200 users:200"));
  EXPECT_THAT(Statuses(), HasSubstr("users:200 sudoers:304 sudoers:200"));
  EXPECT_EQ(LogCount("error syncing"), 0) << daemon_->Stderr();
  ExpectShutdown();
}

// A server that keeps answering 200 with a tag or a date (it ignores the
// conditional fields) still gets synced from, and is asked with what it
// last sent: If-None-Match for a tag, If-Modified-Since for a date alone.
TEST_F(MetadataFleetTest, AServerIgnoringConditionalRequestsStillSyncs) {
  auto state = InitRegServer(dir_->File("server"));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  const std::string body = kTwoUsers;
  const struct {
    const char* validators;
    const char* asked_with;
  } cases[] = {
      {"ETag: \"v1\"\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n",
       "\r\nIf-None-Match: \"v1\"\r\n"},
      {"Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n",
       "\r\nIf-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT\r\n"},
      {"ETag: \"bad\x01tag\"\r\n", nullptr},  // not sent back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validators);
    trel::testing::RawServer server(
        fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    c.validators, body.size(), body),
        state->dir() + "/server.crt", state->dir() + "/server.key",
        trel::testing::RawServer::Repeat::kOnce);
    ASSERT_GT(server.port(), 0);
    const std::string home = dir_->File(fmt::format("home-{}", server.port()));
    ASSERT_TRUE(WriteConfigHome(home, {.ca_url = server.Url(""),
                                       .root = state->CaCert(),
                                       .crt = state->IdentityCert(),
                                       .key = state->IdentityKey()})
                    .ok());
    ASSERT_TRUE(base::WriteFile(file_, "previous", 0644).ok());
    StartDaemon({"-sync-period", "100ms"}, {{"TRELPATH", home}});
    ASSERT_TRUE(WaitForLog(" access data updated\n", 3));
    ExpectShutdown();
    EXPECT_THAT(Content(), HasSubstr("\"bo\""));
    EXPECT_EQ(LogCount("error syncing"), 0) << daemon_->Stderr();
    const std::vector<std::string> heads = server.heads();
    ASSERT_GE(heads.size(), 6u);
    for (size_t i = 0; i < heads.size(); ++i) {
      const bool conditional = heads[i].find("\r\nIf-") != std::string::npos;
      if (c.asked_with == nullptr || i < 2) {
        EXPECT_FALSE(conditional) << i << ": " << heads[i];
      } else {
        EXPECT_THAT(heads[i], HasSubstr(c.asked_with)) << i;
      }
    }
  }
}

// nginx serving the lists as static files with `etag off`: no tag, only
// Last-Modified, so the daemon asks with If-Modified-Since; nginx answers
// 304 while the files stay, and the list whose file changed comes in full.
TEST_F(MetadataFleetTest, NginxStaticFilesWithoutEtags) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/nginx";
  auto state = InitRegServer(dir_->File("server"));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  const std::string www = dir_->File("www/1.0/ssh/hosts/" + state->host_id());
  ASSERT_TRUE(base::MkdirAll(www, 0755).ok());
  ASSERT_TRUE(base::MkdirAll(dir_->File("nginx-tmp"), 0755).ok());
  ASSERT_TRUE(base::WriteFile(www + "/users", kTwoUsers, 0644).ok());
  ASSERT_TRUE(base::WriteFile(www + "/sudoers", kOneSudoer, 0644).ok());
  int port = 0;
  {
    // A free port: taken, then let go for nginx.
    base::UniqueFd probe = trel::testing::ListenLoopback(&port);
    ASSERT_TRUE(probe);
  }
  const std::string tmp = dir_->File("nginx-tmp");
  const std::string conf = fmt::format(
      R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  log_format lists '$uri $status [$http_if_modified_since] [$http_if_none_match]';
  access_log {0}/access.log lists;
  client_body_temp_path {1}/body;
  proxy_temp_path {1}/proxy;
  fastcgi_temp_path {1}/fastcgi;
  uwsgi_temp_path {1}/uwsgi;
  scgi_temp_path {1}/scgi;
  default_type application/json;
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {3}/server.crt;
    ssl_certificate_key {3}/server.key;
    etag off;
    root {0}/www;
  }}
}}
)",
      dir_->path(), tmp, port, state->dir());
  ASSERT_TRUE(base::WriteFile(dir_->File("nginx.conf"), conf, 0644).ok());
  ProcessOptions launch;
  launch.argv = {"/usr/sbin/nginx",
                 "-p",
                 dir_->path(),
                 "-c",
                 dir_->File("nginx.conf"),
                 "-e",
                 dir_->File("nginx-error.log")};
  auto nginx = BackgroundProcess::Start(launch, dir_->File("nginx.out"), dir_->File("nginx.err"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().Text();
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(dir_->File("nginx.pid")).ok(); }, kLimit));
  const std::string home = dir_->File("home");
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = fmt::format("https://127.0.0.1:{}", port),
                                     .root = state->CaCert(),
                                     .crt = state->IdentityCert(),
                                     .key = state->IdentityKey()})
                  .ok());
  auto access_lines = [&] {
    auto text = base::ReadFile(dir_->File("access.log"));
    std::vector<std::string> lines;
    if (!text.ok()) return lines;
    size_t at = 0;
    for (size_t nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text->substr(at, nl - at));
    }
    return lines;
  };

  StartDaemon({"-sync-period", "100ms"}, {{"TRELPATH", home}});
  ASSERT_TRUE(WaitFor([&] { return access_lines().size() >= 8; }, kLimit))
      << daemon_->Stderr() << Slurp(dir_->File("nginx-error.log"));
  const std::string first = Content();
  EXPECT_THAT(first, HasSubstr("\"bo\""));
  const FileId before = Identify(file_);
  ASSERT_TRUE(WaitFor([&] { return access_lines().size() >= 12; }, kLimit));
  EXPECT_EQ(Identify(file_), before);
  std::vector<std::string> lines = access_lines();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*/users 200 \\[-\\] \\[-\\]"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(".*/sudoers 200 \\[-\\] \\[-\\]"));
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(".* 304 \\[[A-Z][a-z][a-z], .* GMT\\] \\[-\\]"))
        << i;
  }

  // A new sudoers file, its date moved on so it cannot share a second with
  // the old one's.
  const std::string sudoers = R"({"posix_users": [{"username": "bo", "uid": 1002, "gid": 1002}]})";
  ASSERT_TRUE(base::WriteFile(www + "/sudoers", sudoers, 0644).ok());
  const timespec later[2] = {{::time(nullptr) + 10, 0}, {::time(nullptr) + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (www + "/sudoers").c_str(), later, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return Content() != first; }, kLimit));
  ExpectShutdown();
  EXPECT_EQ(LogCount("error syncing"), 0) << daemon_->Stderr();
  lines = access_lines();
  std::string statuses;
  for (const std::string& line : lines) {
    statuses += line.substr(line.rfind('/') + 1, line.find(' ') - line.rfind('/') - 1) + ":" +
                line.substr(line.find(' ') + 1, 3) + " ";
  }
  EXPECT_THAT(statuses, HasSubstr("users:304 sudoers:200 users:200 "));
  ProcessResult r = (*nginx)->Stop(SIGQUIT);
  EXPECT_TRUE(r.exited) << r.Describe();
}

// A 304 to a request that asked for nothing conditional stands for no
// file: the sync fails and the last good file stays.
TEST_F(MetadataFleetTest, AnUnrequested304FailsTheSync) {
  auto state = InitRegServer(dir_->File("server"));
  ASSERT_TRUE(state.ok()) << state.error().Text();
  trel::testing::RawServer server("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n",
                                  state->dir() + "/server.crt", state->dir() + "/server.key");
  ASSERT_GT(server.port(), 0);
  const std::string home = dir_->File("home");
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = server.Url(""),
                                     .root = state->CaCert(),
                                     .crt = state->IdentityCert(),
                                     .key = state->IdentityKey()})
                  .ok());
  ASSERT_TRUE(base::WriteFile(file_, "previous", 0644).ok());
  StartDaemon({"-sync-period", "100ms"}, {{"TRELPATH", home}});
  ASSERT_TRUE(WaitForLog("error syncing users access data: statusCode=304\n", 3));
  ExpectShutdown();
  EXPECT_EQ(Content(), "previous");
  // Never asked conditionally: the tag of a failed sync is not kept.
  for (const std::string& head : server.heads()) {
    EXPECT_THAT(head, ::testing::Not(HasSubstr("If-None-Match"))) << head;
  }
  const base::Json s = State();
  EXPECT_EQ(s["last_error"], "error syncing users access data: statusCode=304") << s.dump();
  EXPECT_TRUE(s["last_success"].is_null()) << s.dump();
}

// The splay moves the scheduled syncs by the host's own offset, the one
// its host ID gives; a negative splay, or one longer than the period, is
// refused as any other option error is.
TEST_F(MetadataFleetTest, SplayMovesTheScheduleByTheHostsOffset) {
  ServeLists({}, {{"users", kTwoUsers}, {"sudoers", kOneSudoer}});
  const std::string id = server_->state().host_id();
  StartDaemon({"-sync-period", "1h", "-sync-splay", "1h"});
  const auto offset = metadata_daemon::SplayOffset(id, std::chrono::hours(1));
  ASSERT_TRUE(WaitForLog(
      fmt::format("sync splay 1h0m0s: scheduled syncs move by {}\n", base::FormatDuration(offset))))
      << daemon_->Stderr();
  ExpectShutdown();

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"-sync-splay", "-1s"}, "error parsing sync-splay: negative duration -1s\n"},
      {{"-sync-splay", "2562047h"},
       "error parsing sync-splay: 2562047h0m0s is longer than the sync-period 5m0s\n"},
  };
  for (const auto& [args, error] : refused) {
    ProcessOptions launch;
    launch.argv = {TREL_SSH_METADATA_BIN};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env["HOME"] = dir_->path();
    auto r = RunProcess(launch);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->ExitedWith(2)) << r->Describe();
    EXPECT_THAT(r->err, HasSubstr(error));
  }
}

}  // namespace
}  // namespace trel::itest
