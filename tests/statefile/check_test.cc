#include "statefile/check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "statefile/report.h"

namespace trel::statefile {
namespace {

using namespace std::chrono_literals;

constexpr Time kNow{1710810786s};  // 2024-03-19T01:13:06Z

// A running daemon that synced a minute ago, with a year of certificate.
Observation Healthy() {
  Observation o;
  o.state_file = "/run/trel-ssh-metadata/state.json";
  DaemonState s;
  s.version = "0.25.2";
  s.pid = 4242;
  s.started = kNow - 48h;
  s.sync_file = "/etc/trel-ssh-acl.json";
  s.sync_period_seconds = 300;
  s.last_attempt = kNow - 60s;
  s.last_success = kNow - 60s;
  s.users = 12;
  s.sudoers = 2;
  s.groups = 3;
  o.state = s;
  o.daemon_running = true;
  o.certificate = "/etc/trel/certs/identity.crt";
  o.certificate_not_after = kNow + 365 * 24h;
  return o;
}

TEST(EvaluateTest, LevelsAndFindings) {
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
    Thresholds thresholds;
    Level want;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"healthy", [](Observation&) {}, {}, Level::kOk, {}},
      {"certificate expires within the warning days",
       [](Observation& o) { o.certificate_not_after = kNow + 10 * 24h + 3h; },
       {},
       Level::kWarning,
       {"identity certificate expires in 10 days (2024-03-29T04:13:06Z)"}},
      {"a smaller warning window",
       [](Observation& o) { o.certificate_not_after = kNow + 10 * 24h; },
       {.warn_days = 7},
       Level::kOk,
       {}},
      {"certificate expired",
       [](Observation& o) { o.certificate_not_after = kNow - 2h; },
       {},
       Level::kCritical,
       {"identity certificate expired 2024-03-18T23:13:06Z (2h0m ago)"}},
      {"last success older than three periods",
       [](Observation& o) { o.state->last_success = kNow - 16min; },
       {},
       Level::kWarning,
       {"last successful sync 16m ago (more than 3 periods of 5m0s)"}},
      {"exactly three periods is still fine",
       [](Observation& o) { o.state->last_success = kNow - 15min; },
       {},
       Level::kOk,
       {}},
      {"more stale periods allowed",
       [](Observation& o) { o.state->last_success = kNow - 16min; },
       {.stale_periods = 4},
       Level::kOk,
       {}},
      {"no success for a day",
       [](Observation& o) { o.state->last_success = kNow - 25h; },
       {},
       Level::kCritical,
       {"last successful sync 1d1h ago"}},
      {"never a success since a start long ago",
       [](Observation& o) { o.state->last_success.reset(); },
       {},
       Level::kCritical,
       {"no successful sync since the daemon started 2d0h ago"}},
      {"never a success since a recent start",
       [](Observation& o) {
         o.state->last_success.reset();
         o.state->started = kNow - 2min;
       },
       {},
       Level::kOk,
       {}},
      {"restarted with the server down: no success since, the last attempt failed",
       [](Observation& o) {
         o.state->started = kNow - 2min;
         o.state->last_success.reset();
         o.state->last_error = "error syncing users access data: statusCode=503";
       },
       {},
       Level::kWarning,
       {"no successful sync since the daemon started 2m0s ago, the last attempt failed: error "
        "syncing users access data: statusCode=503"}},
      {"just beyond three short periods: the seconds show",
       [](Observation& o) {
         o.state->sync_period_seconds = 30;
         o.state->last_success = kNow - 95s;
       },
       {},
       Level::kWarning,
       {"last successful sync 1m35s ago (more than 3 periods of 30s)"}},
      {"within a minute beyond the limit: the seconds show above ten minutes too",
       [](Observation& o) { o.state->last_success = kNow - 15min - 30s; },
       {},
       Level::kWarning,
       {"last successful sync 15m30s ago (more than 3 periods of 5m0s)"}},
      {"no state file",
       [](Observation& o) {
         o.state.reset();
         o.state_missing = true;
         o.daemon_running = false;
       },
       {},
       Level::kCritical,
       {"no state file /run/trel-ssh-metadata/state.json: trel-ssh-metadata is not running"}},
      {"daemon gone",
       [](Observation& o) { o.daemon_running = false; },
       {},
       Level::kCritical,
       {"trel-ssh-metadata is not running (pid 4242)"}},
      {"state file unreadable",
       [](Observation& o) {
         o.state.reset();
         o.state_error = base::Error("open x: permission denied");
       },
       {},
       Level::kUnknown,
       {"cannot read the state file: open x: permission denied"}},
      {"certificate unreadable",
       [](Observation& o) {
         o.certificate_not_after.reset();
         o.certificate_error = base::Error("error reading c: permission denied");
       },
       {},
       Level::kUnknown,
       {"cannot read the identity certificate: error reading c: permission denied"}},
      {"unreadable certificate and a stale sync: the warning wins",
       [](Observation& o) {
         o.certificate_not_after.reset();
         o.certificate_error = base::Error("bad");
         o.state->last_success = kNow - 1h;
       },
       {},
       Level::kWarning,
       {"cannot read the identity certificate: bad",
        "last successful sync 1h0m ago (more than 3 periods of 5m0s)"}},
      {"expired and stale: the worst wins, every problem listed",
       [](Observation& o) {
         o.certificate_not_after = kNow - 1s;
         o.state->last_success = kNow - 1h;
       },
       {},
       Level::kCritical,
       {"identity certificate expired 2024-03-19T01:13:05Z (1s ago)",
        "last successful sync 1h0m ago (more than 3 periods of 5m0s)"}},
  };
  for (const Case& c : cases) {
    Observation o = Healthy();
    c.change(o);
    const Verdict v = Evaluate(o, c.thresholds, kNow);
    EXPECT_EQ(v.level, c.want) << c.name;
    std::vector<std::string> texts;
    for (const Finding& f : v.findings) texts.push_back(f.text);
    EXPECT_EQ(texts, c.findings) << c.name;
  }
}

TEST(EvaluateTest, AgesAreCompact) {
  struct Case {
    std::chrono::seconds age;
    const char* compact;
    const char* exact;
  } cases[] = {
      {0s, "0s", "0s"},
      {-5s, "0s", "0s"},  // a clock stepped back
      {59s, "59s", "59s"},
      {60s, "1m0s", "1m0s"},
      {95s, "1m35s", "1m35s"},
      {599s, "9m59s", "9m59s"},
      {600s, "10m", "10m0s"},
      {3599s, "59m", "59m59s"},
      {3h + 5min + 9s, "3h5m", "3h5m9s"},
      {24h, "1d0h", "1d0h0m0s"},
      {24h * 40 + 7h + 5s, "40d7h", "40d7h0m5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAge(c.age), c.compact) << c.age.count();
    EXPECT_EQ(FormatExactAge(c.age), c.exact) << c.age.count();
  }
}

TEST(CertificateReadingTest, OnlyAFileTheCallerMayNotReadFallsBackToTheRecord) {
  const Time recorded = kNow + 30 * 24h;
  const Time read = kNow + 300 * 24h;
  struct Case {
    const char* name;
    base::Result<Time> reading;
    std::optional<Time> recorded;
    std::optional<Time> want_not_after;
    std::string want_error;  // "" when none
  };
  const Case cases[] = {
      {"read", read, recorded, read, ""},
      {"permission denied: the daemon's record",
       base::Error::Wrap("error reading c", base::Error::Errno(EACCES)), recorded, recorded, ""},
      {"permission denied and nothing recorded",
       base::Error::Wrap("error reading c", base::Error::Errno(EACCES)), std::nullopt, std::nullopt,
       "error reading c: permission denied"},
      {"missing", base::Error::Wrap("error reading c", base::Error::Errno(ENOENT)), recorded,
       std::nullopt, "error reading c: no such file or directory"},
      {"a FIFO or a device",
       base::Error::Wrap("error reading c", base::Error("not a regular file")), recorded,
       std::nullopt, "error reading c: not a regular file"},
      {"not a certificate", base::Error("error decoding PEM: file 'c' is not a certificate bundle"),
       recorded, std::nullopt, "error decoding PEM: file 'c' is not a certificate bundle"},
  };
  for (const Case& c : cases) {
    Observation o = Healthy();
    TakeCertificateReading(&o, c.reading, c.recorded);
    EXPECT_EQ(o.certificate_not_after, c.want_not_after) << c.name;
    EXPECT_EQ(o.certificate_error ? o.certificate_error->Text() : "", c.want_error) << c.name;
    EXPECT_EQ(Evaluate(o, {}, kNow).level, c.want_error.empty() ? Level::kOk : Level::kUnknown)
        << c.name;
  }
}

TEST(ProcessRunningTest, ALiveProcessOfTheRightName) {
  const std::string comm = base::ReadFile("/proc/self/comm").value();
  const std::string name = comm.substr(0, comm.size() - 1);
  EXPECT_TRUE(ProcessRunning(::getpid(), name));
  EXPECT_FALSE(ProcessRunning(::getpid(), "someone-else")) << "a reused process ID";
  EXPECT_FALSE(ProcessRunning(0, name));
  EXPECT_FALSE(ProcessRunning(-1, name));
  // A process that has ended and been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessRunning(child, name));
}

TEST(HealthReportTest, TextStartsWithTheMonitoringSummary) {
  Observation o = Healthy();
  std::string text = RenderText(o, Evaluate(o, {}, kNow), kNow);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TREL-SSH OK - synced 1m0s ago: 12 users, 2 sudoers, 3 groups; certificate valid for "
            "365 days");
  EXPECT_NE(text.find("\n  state file:   /run/trel-ssh-metadata/state.json\n"), std::string::npos)
      << text;

  o.daemon_running = false;
  o.certificate_not_after = kNow + 24h;
  text = RenderText(o, Evaluate(o, {}, kNow), kNow);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TREL-SSH CRITICAL - trel-ssh-metadata is not running (pid 4242); identity "
            "certificate expires in 1 day (2024-03-20T01:13:06Z)");
  EXPECT_NE(text.find("\n  daemon:       not running, pid 4242, version 0.25.2"), std::string::npos)
      << text;
}

TEST(HealthReportTest, TextNamesTheSpoolBacklogTheDaemonRecorded) {
  struct Case {
    base::Json waiting;
    base::Json oldest;
    std::string line;  // "" when the text has no such line
  };
  const Case cases[] = {
      {base::Json(3), base::Json(330),
       "  spool:        3 session reports waiting, the oldest 5m30s old\n"},
      {base::Json(1), base::Json(nullptr), "  spool:        1 session report waiting\n"},
      {base::Json(0), base::Json(nullptr), "  spool:        no session report waiting\n"},
      {base::Json(nullptr), base::Json(nullptr), ""},  // no drain recorded
  };
  for (const Case& c : cases) {
    Observation o = Healthy();
    if (!c.waiting.is_null()) {
      o.state->extra["spool_waiting"] = c.waiting;
      o.state->extra["spool_oldest_age_seconds"] = c.oldest;
    }
    const std::string text = RenderText(o, Evaluate(o, {}, kNow), kNow);
    if (c.line.empty()) {
      EXPECT_EQ(text.find("spool:"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

// The state file's texts come from the server (last_error) and from a file
// others may have written: each shows escaped, on its own line.
TEST(HealthReportTest, TextEscapesControlCharactersOfWhatItRead) {
  Observation o = Healthy();
  o.state->started = kNow - 2min;
  o.state->last_success.reset();
  o.state->last_error = "status=500, body=\x1b[2J\r\a\nTREL-SSH OK - all fine";
  o.state->host_id = "0f1e\n  server:       https://evil";
  o.state->version = "0.25.2\x1b]0;t\x07";
  const std::string text = RenderText(o, Evaluate(o, {}, kNow), kNow);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TREL-SSH WARNING - no successful sync since the daemon started 2m0s ago, the last "
            "attempt failed: status=500, body=\\x1b[2J\\r\\a\\nTREL-SSH OK - all fine");
  EXPECT_NE(text.find("\n  host ID:      0f1e\\n  server:       https://evil\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("version 0.25.2\\x1b]0;t\\a,"), std::string::npos) << text;
  EXPECT_NE(text.find("failed: status=500, body=\\x1b[2J\\r\\a\\nTREL-SSH OK - all fine\n"),
            std::string::npos)
      << text;
  // Every line is a line of the report: no byte below the space but the
  // line ends, and as many lines as for a state without those texts.
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text;
  Observation plain = o;
  plain.state->last_error = "x";
  plain.state->host_id = "x";
  plain.state->version = "x";
  const std::string plain_text = RenderText(plain, Evaluate(plain, {}, kNow), kNow);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            std::count(plain_text.begin(), plain_text.end(), '\n'));
}

TEST(HealthReportTest, JsonHoldsTheVerdictAndTheState) {
  Observation o = Healthy();
  o.state->last_success = kNow - 1h;
  auto doc = base::ParseJson(RenderJson(o, Evaluate(o, {}, kNow)));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ((*doc)["status"], "WARNING");
  EXPECT_EQ((*doc)["exit_code"], 1);
  EXPECT_EQ((*doc)["problems"],
            base::Json::array({"last successful sync 1h0m ago (more than 3 periods of 5m0s)"}));
  EXPECT_EQ((*doc)["daemon_running"], true);
  EXPECT_EQ((*doc)["state"]["users"], 12);
  EXPECT_EQ((*doc)["state"]["last_success"], "2024-03-19T00:13:06Z");
  EXPECT_EQ((*doc)["certificate"]["not_after"], "2025-03-19T01:13:06Z");

  Observation missing;
  missing.state_file = "/x";
  missing.state_missing = true;
  doc = base::ParseJson(RenderJson(missing, Evaluate(missing, {}, kNow)));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["status"], "CRITICAL");
  EXPECT_TRUE((*doc)["state"].is_null());
  EXPECT_TRUE((*doc)["certificate"].is_null());
}

}  // namespace
}  // namespace trel::statefile
