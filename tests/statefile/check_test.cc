/*
 * Follows the daemon's health check from facts to report. TakeCertificateReading, ProcessRunning
 * and ReadIndexFile supply facts, Evaluate turns an Observation into a level with findings, and
 * RenderText and RenderJson show both. The evaluation and report tests build on Healthy(), change
 * a few fields and compare exact texts, so a change of wording has to be made here too. They pass
 * kNow as the current time, which keeps the expected ages constant, while the process and index
 * tests use real processes and files.
 */
#include "statefile/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "statefile/report.h"
#include "support/temp_dir.h"

namespace trel::statefile {
namespace {

using namespace std::chrono_literals;

constexpr Time kNow{1710810786s};  // 2024-03-19T01:13:06Z

// A running daemon that synced a minute ago, with a year of certificate.
// Adds `members` to the state as the daemon's file holds them.
void AddMembers(DaemonState* s, const base::Json& members) {
  // Goes through the encoded form, so the members reach the state by way of the decoder, as they
  // would from the daemon's file.
  base::Result<base::Json> doc = base::ParseJson(EncodeState(*s));
  ASSERT_TRUE(doc.ok());
  // Adds a key the state does not have yet and overwrites one it has; an empty object leaves a
  // plain round trip.
  for (const auto& [key, value] : members.items()) (*doc)[key] = value;
  base::Result<DaemonState> back = DecodeState(doc->dump());
  // A failed ASSERT returns from this helper only: the calling test goes on, with *s unchanged.
  ASSERT_TRUE(back.ok()) << back.error().Text();
  *s = std::move(back).value();
}

// The baseline the tests change: a daemon that is running, synced 60 s ago with a period of 300 s,
// and has a certificate for another 365 days. It is well inside the limits, so a test that changes
// one field gets the finding of that field and no other. Bringing a value here near a limit would
// add findings to unrelated cases.
Observation Healthy() {
  Observation o;
  o.state_file = "/run/trel-ssh-metadata/state.json";
  DaemonState s;
  s.version = "0.25.2";
  s.pid = 4242;
  // Two days without a success is critical, so a case that only resets last_success gets that
  // level. Cases about a recent start must move this time as well.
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

// Each case changes a fresh Healthy() and states the level and the findings in the order Evaluate
// gives them, the certificate before the sync.
TEST(EvaluateTest, LevelsAndFindings) {
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
    // An empty {} keeps the defaults, under which ten days left on the certificate is a warning
    // and a sync is stale after three periods.
    Thresholds thresholds;
    Level want;
    std::vector<std::string> findings;
  };
  // With a period of 300 s, three periods are 15 minutes: a success 15min old passes, one 16min
  // old warns, and stale_periods = 4 moves the limit to 20 minutes. Just past the limit the age is
  // shown to the second, because "15m" beside "more than 3 periods of 5m0s" would look like a
  // contradiction; at 16min the short form is clear again. Days left on a certificate are rounded
  // down, so 10 days and 3 hours reads "10 days".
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
      {"a refused reload",
       [](Observation& o) { o.state->reload_error = "error loading identity client: x"; },
       {},
       Level::kWarning,
       {"the last reload was refused, the daemon runs on the configuration it had: error "
        "loading identity client: x"}},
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
         // With no success to count from, the age runs from the start. Two minutes is within the
         // 15 of three periods, so a daemon that has just started is not reported.
         o.state->last_success.reset();
         o.state->started = kNow - 2min;
       },
       {},
       Level::kOk,
       {}},
      {"restarted with the server down: no success since, the last attempt failed",
       [](Observation& o) {
         // The same two minutes as in the case before, but now with an error recorded: a failed
         // attempt with no success since the start is a warning at once, without waiting for three
         // periods to pass.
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
         // Three periods of 30 s are 90 s, so 95 s is over the limit by five.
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
         // state_missing without a state_error says that the file is not there, which is read as a
         // daemon that is not running. With no state there is no pid to name, unlike in the next
         // case.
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
         // A state file that exists but cannot be read proves nothing about the daemon, so the
         // level is unknown and not critical.
         o.state.reset();
         o.state_error = base::Error("open x: permission denied");
       },
       {},
       Level::kUnknown,
       {"cannot read the state file: open x: permission denied"}},
      {"certificate unreadable",
       [](Observation& o) {
         // With the date gone there is no expiry to judge, and the error becomes the finding.
         o.certificate_not_after.reset();
         o.certificate_error = base::Error("error reading c: permission denied");
       },
       {},
       Level::kUnknown,
       {"cannot read the identity certificate: error reading c: permission denied"}},
      {"unreadable certificate and a stale sync: the warning wins",
       [](Observation& o) {
         // Unknown ranks below warning: the sync, an hour old against a limit of 15 minutes, sets
         // the level, and the unreadable certificate is still listed first.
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
         // One second past the end already counts as expired. The critical finding sets the level
         // and the warning stays in the list.
         o.certificate_not_after = kNow - 1s;
         o.state->last_success = kNow - 1h;
       },
       {},
       Level::kCritical,
       {"identity certificate expired 2024-03-19T01:13:05Z (1s ago)",
        "last successful sync 1h0m ago (more than 3 periods of 5m0s)"}},
  };
  // EXPECT lets the table run on after a case fails, and the name in the message tells which one
  // it was.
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

// The compact form drops the seconds from ten minutes up and the minutes from a day up, always
// rounding down: 599 s is "9m59s", 600 s is "10m", 3599 s is "59m". The exact form keeps each unit
// below the largest, zeros included, so 24h is "1d0h0m0s". A negative age shows as "0s" in both.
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
  // The two dates differ so that the result shows which source was used. Both lie outside the
  // default warning window, so the level depends only on whether there is a date at all.
  const Time recorded = kNow + 30 * 24h;
  const Time read = kNow + 300 * 24h;
  struct Case {
    const char* name;
    // What the caller's own attempt to read the certificate gave; recorded is the date the daemon
    // has kept, if it has one.
    base::Result<Time> reading;
    std::optional<Time> recorded;
    std::optional<Time> want_not_after;
    std::string want_error;  // "" when none
  };
  // Permission denied says something about the caller and not about the file, so the daemon's date
  // may stand in for it. A missing file, one that is not regular or one with the wrong content is
  // a problem of the certificate itself; the recorded date would hide it, so the error is kept
  // even though a date is at hand. The errno has to be recognized under the text that Wrap puts
  // before it.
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
    // Healthy() already holds a date 365 days ahead, so the cases that want none also show that a
    // failed reading clears the old one.
    Observation o = Healthy();
    TakeCertificateReading(&o, c.reading, c.recorded);
    EXPECT_EQ(o.certificate_not_after, c.want_not_after) << c.name;
    EXPECT_EQ(o.certificate_error ? o.certificate_error->Text() : "", c.want_error) << c.name;
    EXPECT_EQ(Evaluate(o, {}, kNow).level, c.want_error.empty() ? Level::kOk : Level::kUnknown)
        << c.name;
  }
}

TEST(ProcessRunningTest, ALiveProcessOfTheRightName) {
  // The kernel cuts this name to 15 characters, so the test takes it from here and not from the
  // name of its binary. The newline at the end is not part of the name.
  const std::string comm = base::ReadFile("/proc/self/comm").value();
  const std::string name = comm.substr(0, comm.size() - 1);
  EXPECT_TRUE(ProcessRunning(::getpid(), name));
  EXPECT_FALSE(ProcessRunning(::getpid(), "someone-else")) << "a reused process ID";
  // Neither 0 nor -1 names a process: kill(2) takes them for the caller's process group and for
  // every process it may signal, so they must not count as running.
  EXPECT_FALSE(ProcessRunning(0, name));
  EXPECT_FALSE(ProcessRunning(-1, name));
  // A process that has ended and been reaped.
  const pid_t child = ::fork();
  // _exit leaves without flushing the output buffers copied from the parent, which would otherwise
  // print twice.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is reaped, an ended child is a zombie that still has its process ID and its entry in
  // /proc.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessRunning(child, name));
}

// The first line has to stand on its own, with the level and a summary, so it is compared whole up
// to the first newline. Of the details below it only single lines are looked for.
TEST(HealthReportTest, TextStartsWithTheMonitoringSummary) {
  Observation o = Healthy();
  std::string text = RenderText(o, Evaluate(o, {}, kNow), kNow);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TREL-SSH OK - synced 1m0s ago: 12 users, 2 sudoers, 3 groups; certificate valid for "
            "365 days");
  EXPECT_NE(text.find("\n  state file:   /run/trel-ssh-metadata/state.json\n"), std::string::npos)
      << text;

  // Two problems at once: the findings replace the healthy summary and are joined by "; ", the
  // daemon before the certificate. 24h left reads "1 day", in the singular.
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
    // Null stands for a state without the spool members, which is not the same as a count of zero.
    base::Json waiting;
    base::Json oldest;
    std::string line;  // "" when the text has no such line
  };
  // 330 s is "5m30s", and a null age leaves out the part about the oldest. A count of zero still
  // gets a line, since an empty spool is something the daemon knows; with no drain recorded there
  // is no line.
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
      AddMembers(&*o.state, {{"spool_waiting", c.waiting}, {"spool_oldest_age_seconds", c.oldest}});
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
  // A recent start, no success and an error together give the finding that quotes last_error, so
  // that text has to be escaped in the summary line as well as in the details.
  o.state->started = kNow - 2min;
  o.state->last_success.reset();
  // Printed raw, this would clear a terminal, return to the start of the line, ring the bell and
  // begin a new line that reads like a healthy summary.
  o.state->last_error = "status=500, body=\x1b[2J\r\a\nTREL-SSH OK - all fine";
  // The part after the newline copies the indentation and label of a report line, so unescaped it
  // would pass for one.
  o.state->host_id = "0f1e\n  server:       https://evil";
  o.state->version = "0.25.2\x1b]0;t\x07";
  const std::string text = RenderText(o, Evaluate(o, {}, kNow), kNow);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TREL-SSH WARNING - no successful sync since the daemon started 2m0s ago, the last "
            "attempt failed: status=500, body=\\x1b[2J\\r\\a\\nTREL-SSH OK - all fine");
  EXPECT_NE(text.find("\n  host ID:      0f1e\\n  server:       https://evil\n"), std::string::npos)
      << text;
  // The byte 0x07 comes out by its short name, \a, while 0x1b has none in this form and is shown
  // in hex.
  EXPECT_NE(text.find("version 0.25.2\\x1b]0;t\\a,"), std::string::npos) << text;
  EXPECT_NE(text.find("failed: status=500, body=\\x1b[2J\\r\\a\\nTREL-SSH OK - all fine\n"),
            std::string::npos)
      << text;
  // Every line is a line of the report: no byte below the space but the
  // line ends, and as many lines as for a state without those texts.
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text;
  // The same observation with harmless texts. They are "x" and not empty, so that no line can drop
  // out for want of a value and change the count.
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
  // An hour against the limit of 15 minutes gives one warning, which the object must carry as
  // status, exit code and problem text.
  o.state->last_success = kNow - 1h;
  auto doc = base::ParseJson(RenderJson(o, Evaluate(o, {}, kNow), kNow));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ((*doc)["status"], "WARNING");
  EXPECT_EQ((*doc)["exit_code"], 1);
  EXPECT_EQ((*doc)["problems"],
            base::Json::array({"last successful sync 1h0m ago (more than 3 periods of 5m0s)"}));
  EXPECT_EQ((*doc)["daemon_running"], true);
  EXPECT_EQ((*doc)["state"]["users"], 12);
  // Times in the JSON are in UTC: kNow, 01:13:06Z, less the hour.
  EXPECT_EQ((*doc)["state"]["last_success"], "2024-03-19T00:13:06Z");
  EXPECT_EQ((*doc)["certificate"]["not_after"], "2025-03-19T01:13:06Z");

  // An observation with nothing read: no state, no certificate and no index. RenderJson has to
  // cope with all of them unset, and each reads as null.
  Observation missing;
  missing.state_file = "/x";
  missing.state_missing = true;
  doc = base::ParseJson(RenderJson(missing, Evaluate(missing, {}, kNow), kNow));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["status"], "CRITICAL");
  EXPECT_TRUE((*doc)["state"].is_null());
  EXPECT_TRUE((*doc)["certificate"].is_null());
  EXPECT_TRUE((*doc)["index"].is_null());
}

TEST(IndexReadingTest, WhatTheDiskSays) {
  testing::TempDir dir;
  const std::string index = dir.File("nss.db");
  ASSERT_TRUE(base::WriteFile(index, std::string(1234, 'x'), 0644).ok());
  // The first entry sets the access time and the second the modification time, which is the one
  // ReadIndexFile reports. A fixed value spares the test a comparison with the clock.
  const struct timespec times[2] = {{.tv_sec = 1710800000, .tv_nsec = 0},
                                    {.tv_sec = 1710800000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(index.c_str(), dir.File("link").c_str()), 0);

  IndexReading r = ReadIndexFile(index);
  EXPECT_EQ(r.path, index);
  EXPECT_FALSE(r.missing);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.modified, Time(1710800000s));
  EXPECT_EQ(r.size, 1234);

  // An empty path means that no index is written, so it is neither missing nor an error.
  r = ReadIndexFile("");
  EXPECT_EQ(r.path, "");
  EXPECT_FALSE(r.missing);
  EXPECT_FALSE(r.modified.has_value());
  EXPECT_FALSE(r.error.has_value());

  // A file that does not exist is an answer of its own and sets missing, with no error beside it.
  r = ReadIndexFile(dir.File("none.db"));
  EXPECT_TRUE(r.missing);
  EXPECT_FALSE(r.modified.has_value());
  EXPECT_FALSE(r.error.has_value());

  struct Bad {
    std::string path;
    std::string error;
  };
  // The link points at a good index and is still refused, because lstat looks at the link itself.
  // The last path goes through a regular file as if it were a directory: nothing exists there
  // either, but the failure is "not a directory", so it counts as an error and not as missing.
  const Bad bad[] = {
      {dir.path(), "lstat " + dir.path() + ": not a regular file"},
      {dir.File("link"), "lstat " + dir.File("link") + ": not a regular file"},
      {index + "/nss.db", "lstat " + index + "/nss.db: not a directory"},
  };
  for (const Bad& b : bad) {
    r = ReadIndexFile(b.path);
    ASSERT_TRUE(r.error.has_value()) << b.path;
    EXPECT_EQ(r.error->Text(), b.error);
    EXPECT_FALSE(r.missing) << b.path;
    EXPECT_FALSE(r.modified.has_value()) << b.path;
  }
}

// The index's line of the summary and its member of the JSON object, for
// what the daemon recorded and what the disk says now.
TEST(HealthReportTest, TheLookupIndexItsAgeAndCounts) {
  const std::string path = "/var/lib/trel-ssh/nss.db";
  // 90 s before kNow is 01:11:36Z, which the text shows as "1m30s ago" and the JSON as an age of
  // 90.
  IndexReading present{.path = path, .modified = kNow - 90s, .size = 4096};
  IndexReading missing{.path = path, .missing = true};
  IndexReading unreadable{
      .path = path, .error = base::Error::Path("lstat", path, base::Error("not a regular file"))};
  IndexReading none{.path = ""};
  // The counts are what the daemon recorded in its state, while the readings above are what the
  // disk shows now. The two can disagree, so each case sets them separately.
  const base::Json counts = {
      {"nss_users", 3}, {"nss_groups", 4}, {"nss_left_out", 1}, {"nss_error", nullptr}};
  const base::Json failed = {{"nss_users", 0},
                             {"nss_groups", 0},
                             {"nss_left_out", 0},
                             {"nss_error", "open /etc/passwd: permission denied"}};
  struct Case {
    std::string name;
    // No reading at all is different from a reading with an empty path: the first gives no line
    // and a null member, the second a line that says "none".
    std::optional<IndexReading> reading;
    base::Json extra;  // members of the state
    std::string line;  // "" when the text has no such line
    base::Json json;   // the "index" member
  };
  // With a reading, the JSON has the same members in each case and puts null for what is not
  // known: without recorded counts users is null, after a failed write it is 0. The text shows
  // counts only beside a file that is present. The error member carries either the daemon's
  // nss_error or the error of the reading itself.
  const Case cases[] = {
      {"present",
       present,
       counts,
       "  lookup index: " + path + ", written %s (1m30s ago): 3 users, 4 groups, 1 left out\n",
       {{"path", path},
        {"present", true},
        {"modified", "2024-03-19T01:11:36Z"},
        {"age_seconds", 90},
        {"size", 4096},
        {"users", 3},
        {"groups", 4},
        {"left_out", 1},
        {"error", nullptr}}},
      {"present, no counts recorded yet",
       present,
       base::Json::object(),
       "  lookup index: " + path + ", written %s (1m30s ago)\n",
       {{"path", path},
        {"present", true},
        {"modified", "2024-03-19T01:11:36Z"},
        {"age_seconds", 90},
        {"size", 4096},
        {"users", nullptr},
        {"groups", nullptr},
        {"left_out", nullptr},
        {"error", nullptr}}},
      {"missing",
       missing,
       base::Json::object(),
       "  lookup index: " + path + " missing\n",
       {{"path", path},
        {"present", false},
        {"modified", nullptr},
        {"age_seconds", nullptr},
        {"size", nullptr},
        {"users", nullptr},
        {"groups", nullptr},
        {"left_out", nullptr},
        {"error", nullptr}}},
      {"missing, the daemon could not write it",
       missing,
       failed,
       "  lookup index: " + path +
           " missing; the last sync could not write it: open /etc/passwd: permission denied\n",
       {{"path", path},
        {"present", false},
        {"modified", nullptr},
        {"age_seconds", nullptr},
        {"size", nullptr},
        {"users", 0},
        {"groups", 0},
        {"left_out", 0},
        {"error", "open /etc/passwd: permission denied"}}},
      {"unreadable",
       unreadable,
       counts,
       "  lookup index: " + path + " unreadable: lstat " + path + ": not a regular file\n",
       {{"path", path},
        {"present", false},
        {"modified", nullptr},
        {"age_seconds", nullptr},
        {"size", nullptr},
        {"users", 3},
        {"groups", 4},
        {"left_out", 1},
        {"error", "lstat " + path + ": not a regular file"}}},
      {"written by none",
       none,
       base::Json::object(),
       "  lookup index: none (the daemon runs with an empty -nss-file)\n",
       {{"path", ""},
        {"present", false},
        {"modified", nullptr},
        {"age_seconds", nullptr},
        {"size", nullptr},
        {"users", nullptr},
        {"groups", nullptr},
        {"left_out", nullptr},
        {"error", nullptr}}},
      {"an older daemon", std::nullopt, base::Json::object(), "", nullptr},
  };
  for (const Case& c : cases) {
    Observation o = Healthy();
    o.index = c.reading;
    AddMembers(&*o.state, c.extra);
    const Verdict verdict = Evaluate(o, {}, kNow);
    // The index is reported, never judged: the verdict is the healthy one.
    EXPECT_EQ(verdict.level, Level::kOk) << c.name;
    const std::string text = RenderText(o, verdict, kNow);
    if (c.line.empty()) {
      EXPECT_EQ(text.find("lookup index:"), std::string::npos) << c.name << "\n" << text;
    } else {
      // %s: the modification time in local time, as the other times.
      std::string line = c.line;
      // Only the cases with a present file hold the placeholder. The text prints local time, so
      // the expected value depends on the machine's zone and has to be worked out here.
      if (const size_t at = line.find("%s"); at != std::string::npos) {
        // Time counts whole seconds, so the count is already a time_t.
        const std::time_t t = (kNow - 90s).time_since_epoch().count();
        std::tm tm{};
        localtime_r(&t, &tm);
        char local[64];
        // strftime returns 0 when the buffer is too small, and its contents are then undefined.
        ASSERT_GT(std::strftime(local, sizeof(local), "%Y-%m-%d %H:%M:%S %z", &tm), 0u);
        line.replace(at, 2, local);
      }
      EXPECT_NE(text.find(line), std::string::npos) << c.name << "\n" << text;
    }
    auto doc = base::ParseJson(RenderJson(o, verdict, kNow));
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    // Compares the whole member, so a key too many or too few fails as well as a wrong value.
    EXPECT_EQ((*doc)["index"], c.json) << c.name;
  }
}

}  // namespace
}  // namespace trel::statefile
