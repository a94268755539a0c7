// The set-up shared by the tests that run the built daemon against
// trel-regserver: a test directory holding the daemon's files (the access
// data file acl/acl.json, the state file run/state.json, the session spool
// spool/, the access journal access.jsonl), a server serving the test host's user lists, and the
// daemon launched inside the directory. Both are stopped by TearDown.
//
// Header-only: it names the daemon through TREL_SSH_METADATA_BIN, which the
// test binary including it defines.
#ifndef TREL_TESTS_INTEGRATION_DAEMON_FIXTURE_H_
#define TREL_TESTS_INTEGRATION_DAEMON_FIXTURE_H_

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {

// Lists the daemon tests serve: users ana (in the managed group dev) and bo;
// ana is also a sudoer (in the managed group wheel).
inline constexpr char kTwoUsers[] = R"({"posix_users": [
  {"username": "ana", "uid": 1001, "gid": 1001,
   "user": {"groups": [{"posix_groups": [{"name": "dev", "gid": 500, "managed": true}]}]}},
  {"username": "bo", "uid": 1002, "gid": 1002}]})";
inline constexpr char kOneSudoer[] = R"({"posix_users": [
  {"username": "ana", "uid": 1001, "gid": 1001,
   "user": {"groups": [{"posix_groups": [{"name": "wheel", "gid": 10, "managed": true}]}]}}]})";

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-metadata-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(base::MkdirAll(dir_->File("acl"), 0755).ok());
    file_ = dir_->File("acl/acl.json");
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) daemon_->Stop(SIGKILL);
    if (server_) {
      EXPECT_TRUE(server_->Stop().ExitedWith(0));
    }
  }

  // Starts trel-regserver with `serve_args`, serving each (list, body) of
  // `lists` ("users", "sudoers") for the test host.
  void ServeLists(const std::vector<std::string>& serve_args,
                  const std::vector<std::pair<std::string, std::string>>& lists) {
    auto server = RegServer::Start(dir_->File("server"), serve_args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    for (const auto& [name, body] : lists) {
      const std::string path = server_->state().HostListFile(server_->state().host_id(), name);
      ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).ok());
      ASSERT_TRUE(base::WriteFile(path, body, 0644).ok());
    }
  }

  // The daemon with `args` after its file options, the environment of a
  // host plus `env`; without a server, TRELPATH names a missing home.
  void StartDaemon(const std::vector<std::string>& args, const Environment& env = {}) {
    ProcessOptions launch;
    launch.argv = {TREL_SSH_METADATA_BIN, "-sync-file", file_, "-state-file",
                   dir_->File("run/state.json")};
    launch.argv.insert(launch.argv.end(), {"-nss-file", dir_->File("nss.db")});
    launch.argv.insert(launch.argv.end(), {"-access-journal", journal()});
    // Never the machine's node_exporter directory.
    launch.argv.insert(launch.argv.end(), {"-metrics-file", ""});
    launch.argv.insert(launch.argv.end(), {"-sudoers-file", dir_->File("sudoers")});
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env["HOME"] = dir_->path();
    launch.env["TRELPATH"] = server_ ? server_->state().Home() : dir_->File("no-home");
    launch.env["TREL_SPOOL_DIR"] = dir_->File("spool");
    for (const auto& [k, v] : env) launch.env[k] = v;
    auto daemon =
        BackgroundProcess::Start(launch, dir_->File("daemon.out"), dir_->File("daemon.err"));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
  }

  // How many times `text` stands in the daemon's log.
  int LogCount(const std::string& text) const {
    const std::string err = daemon_->Stderr();
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }

  // How many syncs run by the scheduler or asked for have succeeded: each
  // logs "access data updated", or "access data unchanged (not modified)"
  // when both lists answered 304.
  int SyncsLogged() const {
    return LogCount(" access data updated\n") + LogCount(" access data unchanged (not modified)\n");
  }

  // The daemon's access journal.
  std::string journal() const { return dir_->File("access.jsonl"); }

  std::optional<TempDir> dir_;
  std::string file_;
  std::unique_ptr<RegServer> server_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_DAEMON_FIXTURE_H_
