// A fake registration server behind a fake identity client, and a small
// application that runs the commands through the real option parser.
#ifndef TREL_TESTS_CTL_FIXTURE_H_
#define TREL_TESTS_CTL_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"
#include "cli/app.h"
#include "ctl/commands.h"
#include "http/client.h"
#include "support/test_certs.h"

namespace trel::ctl::testing {

struct SentRequest {
  std::string method, url, body;
};

// What the fake server answers and what it saw.
struct FakeServer {
  base::Url base;
  std::optional<base::Error> failure;  // Do fails with it when set
  http::Response answer{.status = 204};
  std::vector<SentRequest> requests;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<size_t> body_limits;  // none set: the client's default holds
  int loads = 0;
};

class FakeClient : public http::Client {
 public:
  explicit FakeClient(FakeServer* server) : server_(server) {}
  const base::Url& ca_url() const override { return server_->base; }
  base::Result<http::Response> Do(std::string_view method, const std::string& url,
                                  std::string_view body) override {
    server_->requests.push_back({std::string(method), url, std::string(body)});
    if (server_->failure) return *server_->failure;
    return server_->answer;
  }
  void SetTimeout(std::chrono::milliseconds t) override { server_->timeouts.push_back(t); }
  void SetBodyLimit(size_t bytes) override { server_->body_limits.push_back(bytes); }

 private:
  FakeServer* server_;
};

inline constexpr char kHostID[] = "7d3c1f2e-8a4b-4c5d-9e6f-0a1b2c3d4e5f";

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.base = base::Url::Parse("https://reg.example:8443/api").value();
    rt_.load_client = [this]() -> base::Result<std::unique_ptr<http::Client>> {
      ++server_.loads;
      if (load_error_) return *load_error_;
      return std::unique_ptr<http::Client>(new FakeClient(&server_));
    };
    // Kept reports go to the test's own spool.
    env_["TREL_SPOOL_DIR"] = dir_.File("spool");
    rt_.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }

  // Runs "trel-ssh-ctl <args>" with the three commands and their options.
  base::Result<int> Run(std::vector<std::string> args) {
    cli::App app;
    app.name = "trel-ssh-ctl";
    app.out = &out_;
    app.err = &err_;
    app.flags = {HostIDFlag()};
    using cli::FlagInfo;
    app.commands = {
        cli::Command{.name = "register",
                     .flags = {std::make_shared<cli::StringFlag>(FlagInfo{.name = "hostname"}),
                               std::make_shared<cli::StringSliceFlag>(FlagInfo{.name = "tag"}),
                               std::make_shared<cli::StringFlag>(FlagInfo{.name = "bastion"}),
                               std::make_shared<cli::BoolFlag>(FlagInfo{.name = "is-bastion"})},
                     .action = [this](cli::Context& c) { return registerAction(c, rt_); }},
        cli::Command{.name = "unregister",
                     .action = [this](cli::Context& c) { return unregisterAction(c, rt_); }},
        cli::Command{.name = "session",
                     .action = [this](cli::Context& c) { return sessionAction(c, rt_); }},
    };
    args.insert(args.begin(), "trel-ssh-ctl");
    return app.Run(args);
  }

  // The error text of a run that must fail.
  std::string RunError(std::vector<std::string> args) {
    auto r = Run(std::move(args));
    if (r.ok()) return "<no error>";
    return r.error().Text();
  }

  FakeServer server_;
  std::optional<base::Error> load_error_;
  std::map<std::string, std::string> env_;
  Runtime rt_;
  std::ostringstream out_, err_;
  trel::testing::TempDir dir_;
};

}  // namespace trel::ctl::testing

#endif  // TREL_TESTS_CTL_FIXTURE_H_
