// trel-ssh-metadata's Prometheus text file as a fleet's monitoring reads it:
// checked by promtool, and served by a real prometheus-node-exporter whose
// textfile collector reads the test's directory (127.0.0.1, a free port),
// scraped with curl. The built daemon against trel-regserver.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "daemon_fixture.h"
#include "support/process.h"

namespace trel::itest {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr std::chrono::seconds kLimit{30};
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// A port on 127.0.0.1 free a moment ago; 0 when none could be had.
int FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

class MetadataMetricsTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    for (const char* tool : {kPromtool, kNodeExporter}) {
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing: run scripts/install-deps --test";
    }
    textfile_dir_ = dir_->File("textfile");
    ASSERT_TRUE(base::MkdirAll(textfile_dir_, 0755).ok());
    metrics_ = textfile_dir_ + "/trel-ssh.prom";
  }
  void TearDown() override {
    if (exporter_ && exporter_->Running()) exporter_->Stop(SIGTERM);
    DaemonFixture::TearDown();
  }

  // The file once it holds `must_hold`.
  std::string WaitForMetrics(const std::string& must_hold) {
    std::string text;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto read = base::ReadFile(metrics_);
          text = read.ok() ? *read : "";
          return text.find(must_hold) != std::string::npos;
        },
        kLimit))
        << must_hold << "\n"
        << text << daemon_->Stderr();
    return text;
  }

  // node_exporter with only the textfile collector, on a free port of
  // 127.0.0.1; returns the scrape URL, "" when it did not come up.
  std::string StartExporter() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePort();
      if (port == 0) continue;
      ProcessOptions launch;
      launch.argv = {kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                     "--collector.textfile.directory=" + textfile_dir_,
                     fmt::format("--web.listen-address=127.0.0.1:{}", port)};
      auto started =
          BackgroundProcess::Start(launch, dir_->File("exporter.out"), dir_->File("exporter.err"));
      if (!started.ok()) continue;
      exporter_ = std::move(*started);
      const std::string url = fmt::format("http://127.0.0.1:{}/metrics", port);
      if (WaitFor([&] { return Curl(url).ExitedWith(0); }, std::chrono::seconds(10))) return url;
      exporter_->Stop(SIGKILL);  // the port was taken meanwhile: another one
    }
    return "";
  }

  static ProcessResult Curl(const std::string& url) {
    ProcessOptions launch;
    launch.argv = {"/usr/bin/curl", "-sSf", "--max-time", "5", url};
    auto r = RunProcess(launch);
    return r.ok() ? *r : ProcessResult{};
  }

  std::string textfile_dir_;
  std::string metrics_;
  std::unique_ptr<BackgroundProcess> exporter_;
};

TEST_F(MetadataMetricsTest, PromtoolAcceptsItAndNodeExporterServesIt) {
  ServeLists({}, {{"users", kTwoUsers}, {"sudoers", kOneSudoer}});
  StartDaemon({"-sync-period", "1h", "-metrics-file", metrics_});
  std::string text = WaitForMetrics("trel_ssh_users 2\n");

  // Written whole, 0644, nothing left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(metrics_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ProcessOptions check;
  check.argv = {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + metrics_};
  auto checked = RunProcess(check);
  ASSERT_TRUE(checked.ok());
  EXPECT_TRUE(checked->ExitedWith(0)) << checked->Describe() << "\n" << text;
  // promtool's linter says nothing: names, units and help as the
  // conventions ask.
  EXPECT_EQ(checked->out + checked->err, "") << text;

  // Each family once, with its help and type.
  for (const char* family :
       {"trel_ssh_build_info", "trel_ssh_sync_last_attempt_timestamp_seconds",
        "trel_ssh_sync_last_success_timestamp_seconds", "trel_ssh_sync_duration_seconds",
        "trel_ssh_sync_failures_total", "trel_ssh_users", "trel_ssh_sudoers", "trel_ssh_groups",
        "trel_ssh_index_users", "trel_ssh_index_left_out",
        "trel_ssh_index_last_write_timestamp_seconds", "trel_ssh_spool_waiting",
        "trel_ssh_spool_delivered_total", "trel_ssh_access_changes_total",
        "trel_ssh_certificate_expiry_timestamp_seconds"}) {
    EXPECT_THAT(text, HasSubstr(fmt::format("\n# TYPE {} ", family))) << family << "\n" << text;
  }
  EXPECT_THAT(text, HasSubstr("trel_ssh_sudoers 1\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_access_changes_total{event=\"initial_access\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_failures_total{kind=\"server\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_spool_waiting 0\n"));

  // A failed sync counts by its kind; the last success stays.
  const std::regex success("trel_ssh_sync_last_success_timestamp_seconds ([0-9.]+)\n");
  std::smatch before;
  ASSERT_TRUE(std::regex_search(text, before, success)) << text;
  const std::string last_success = before[1];
  ASSERT_TRUE(server_->Stop().ExitedWith(0));
  server_.reset();
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  text = WaitForMetrics("trel_ssh_sync_failures_total{kind=\"server\"} 1\n");
  EXPECT_THAT(text,
              HasSubstr("trel_ssh_sync_last_success_timestamp_seconds " + last_success + "\n"));

  // node_exporter serves the values as they are in the file.
  const std::string url = StartExporter();
  ASSERT_NE(url, "") << (exporter_ ? exporter_->Stderr() : "");
  ProcessResult scraped = Curl(url);
  ASSERT_TRUE(scraped.ExitedWith(0)) << scraped.Describe();
  EXPECT_THAT(scraped.out, HasSubstr("\ntrel_ssh_users 2\n"));
  EXPECT_THAT(scraped.out, HasSubstr("\ntrel_ssh_sync_failures_total{kind=\"server\"} 1\n"));
  EXPECT_THAT(scraped.out, ContainsRegex("\ntrel_ssh_build_info\\{version=\"[^\"]+\"\\} 1\n"));
  EXPECT_THAT(scraped.out,
              ContainsRegex("\ntrel_ssh_certificate_expiry_timestamp_seconds [0-9.e+]+\n"));
  // The collector found no fault in the file.
  EXPECT_THAT(scraped.out, HasSubstr("\nnode_textfile_scrape_error 0\n")) << scraped.out;
}

}  // namespace
}  // namespace trel::itest
