// `trel-ssh-ctl status` against what it judges: the state file of a running
// trel-ssh-metadata (and copies of it made by the test), and identity
// certificates made by `openssl`, an expired one among them. Every outcome of
// the monitoring convention: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "statefile/state.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bounds each wait for the daemon. It is far shorter than the sync period of one hour set in
// SetUp, so a sync seen within it comes from the start or from a SIGHUP.
constexpr std::chrono::seconds kLimit{30};

// A certificate made by openssl, valid from `start` to `end`
// (YYYYMMDDHHMMSSZ), signed by a CA of its own.
std::string OpensslCertificate(const testing::ToolDir& tools, const std::string& name,
                               const std::string& start, const std::string& end) {
  // The directory is relative, so openssl has to run in the tool directory. The policy asks for a
  // common name and nothing else, which matches the subjects given below.
  const std::string config = R"([ca]
default_ca = d
[d]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = p
[p]
commonName = supplied
)";
  // The CA's database is rebuilt on each call, so every certificate is made with an empty index
  // and serial 01. Certificates from earlier calls stay usable, because they are written beside
  // this directory and not in it.
  testing::RunTool(tools.path(),
                   "rm -rf ca && mkdir -p ca/new && : > ca/index.txt && echo 01 > ca/serial");
  EXPECT_TRUE(base::WriteFile(tools.File("ca.cnf"), config, 0644).ok());
  std::string out;
  // Three steps: a self-signed CA, a key and request for `name`, and the signing. The last uses
  // `openssl ca` because it takes explicit start and end dates, which lets a test have a
  // certificate that ended years ago. The steps are joined with &&, so the first failure ends the
  // chain and gives the exit status.
  const int rc = testing::RunTool(
      tools.path(),
      fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout ca.key -out ca.crt -subj /CN=ca -days 30 && "
                  "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout {0}.key -out {0}.csr -subj /CN={0} && "
                  "openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in {0}.csr "
                  "-out {0}.crt -startdate {1} -enddate {2} -notext",
                  name, start, end),
      &out);
  // A failure is recorded with openssl's output, and the path is returned even so.
  EXPECT_EQ(rc, 0) << out;
  return tools.File(name + ".crt");
}

std::string Ago(std::chrono::seconds age) {
  // Dropping the fraction moves the time back by less than a second, so the age that status sees
  // is never below the one asked for: 20 minutes cannot show up as 19m59s.
  return statefile::FormatTime(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - age);
}

// Fixture with a real server and a real daemon. SetUp starts both, waits for the first sync
// attempt and keeps the daemon's state file as JSON in live_. Tests then run status either on the
// live file or on copies made by StateCopy, in which one or a few values are changed. The copies
// keep the daemon's process ID unless a test replaces it, so status still finds a running process
// behind them.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-status-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    state_file_ = dir_->File("run/state.json");
    // The server comes first, because the daemon is launched with the configuration home that the
    // server's state provides.
    auto server = RegServer::Start(dir_->File("server"));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);

    // All output paths lie in the test's directory. The period of one hour keeps the daemon from
    // syncing again in the middle of a test, and it is also the period that the expected texts
    // show as 1h0m0s.
    const ProcessOptions launch = HostLaunch(
        TREL_SSH_METADATA_BIN,
        {"-sync-file", dir_->File("acl.json"), "-state-file", state_file_, "-nss-file",
         dir_->File("nss.db"), "-access-journal", dir_->File("access.jsonl"), "-sudoers-file",
         dir_->File("sudoers"), "-sync-period", "1h", "-metrics-file", ""},
        dir_->path(), server_->state().Home());
    auto daemon =
        BackgroundProcess::Start(launch, dir_->File("daemon.out"), dir_->File("daemon.err"));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
    // Waits for a recorded attempt and not just for the file. A file that is missing or does not
    // decode counts as not yet there. On a timeout the daemon's standard error is shown.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto text = base::ReadFile(state_file_);
          if (!text.ok()) return false;
          auto state = statefile::DecodeState(*text);
          return state.ok() && state->last_attempt.has_value();
        },
        kLimit))
        << daemon_->Stderr();
    // Kept as plain JSON and not as the decoded structure, so that tests can store wrong types,
    // out-of-range values or a document with a key removed.
    auto live = base::ParseJson(base::ReadFile(state_file_).value());
    ASSERT_TRUE(live.ok());
    live_ = *live;
  }

  void TearDown() override {
    // Either pointer may be null when SetUp failed halfway. The daemon is stopped before the
    // server, so it does not lose its server while running, and SIGTERM must end it with status 0.
    if (daemon_) {
      EXPECT_TRUE(daemon_->Stop(SIGTERM).ExitedWith(0));
    }
    if (server_) {
      EXPECT_TRUE(server_->Stop().ExitedWith(0));
    }
  }

  // Runs trel-ssh-ctl status with `args`, the server's configuration home
  // and UTC as the local time.
  ProcessResult Status(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"status"};
    // The subcommand has to come first; the flags of the test follow it.
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions launch =
        HostLaunch(TREL_SSH_CTL_BIN, all, dir_->path(), server_->state().Home());
    launch.env["TZ"] = "UTC";
    auto r = RunProcess(launch);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // A failed launch is recorded above and gives an empty result, since ASSERT cannot be used in
    // a function that returns a value.
    return r.ok() ? *r : ProcessResult{};
  }

  // A copy of the live daemon's state file changed by `change`.
  std::string StateCopy(const std::string& name, const std::function<void(base::Json&)>& change) {
    // Works on a copy, so each change starts from the same snapshot and live_ stays as the daemon
    // wrote it.
    base::Json doc = live_;
    change(doc);
    // The file keeps this name for the rest of the test, so a later case can refer to it with
    // dir_->File(name) instead of making it again.
    const std::string path = dir_->File(name);
    EXPECT_TRUE(base::WriteFile(path, doc.dump(2), 0644).ok());
    return path;
  }

  // Members are destroyed in reverse order: the daemon goes before the server, and both before the
  // directory that holds their files.
  std::optional<TempDir> dir_;
  std::string state_file_;
  std::unique_ptr<RegServer> server_;
  std::unique_ptr<BackgroundProcess> daemon_;
  base::Json live_;
  testing::ToolDir tools_;
};

TEST_F(StatusTest, EveryOutcome) {
  // Valid for 241 hours from now. The hour beyond ten full days keeps the report at 10 days while
  // the test runs; with exactly 240 hours it would soon drop to 9.
  const std::string soon =
      OpensslCertificate(tools_, "soon", testing::AsnTime(-std::chrono::hours(1)),
                         testing::AsnTime(std::chrono::hours(24 * 10 + 1)));
  // Fixed dates in the past, so the expected text can name the exact end of validity.
  const std::string expired =
      OpensslCertificate(tools_, "expired", "20200101000000Z", "20200201000000Z");

  // The process ID of a process that has ended.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and buffered output that the child has inherited from the test
  // program.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // The child has to be reaped: until then it remains as a zombie, and its process ID still counts
  // as existing.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Only the start is compared, because most lines go on with times or paths that differ from
    // run to run.
    std::string first_line;  // its start
  };
  // The StateCopy calls run while this list is built, so all files exist before the first status
  // run, and rows that begin with dots reuse the file of the row before. In day.json the last
  // success is 25 hours old, which is critical by default. With the limit raised to 48 hours the
  // staleness rule decides instead: 25 hours is more than 3 periods of one hour, so the result is
  // a warning.
  const std::vector<Case> cases = {
      {"the live daemon", {"--state-file", state_file_}, 0, "TREL-SSH OK - synced "},
      {"certificate expires in ten days",
       {"--state-file", StateCopy("soon.json", [&](base::Json& s) { s["certificate"] = soon; })},
       1,
       "TREL-SSH WARNING - identity certificate expires in 10 days ("},
      {"... not with a warning window of a week",
       {"--warn-days", "7", "--state-file", dir_->File("soon.json")},
       0,
       "TREL-SSH OK - "},
      {"no success for four periods",
       {"--state-file", StateCopy("stale.json",
                                  [](base::Json& s) {
                                    // Four periods of 300 seconds make the 20 minutes set below.
                                    // By default more than 3 periods, here 15 minutes, is a
                                    // warning; with --stale-periods 5 the limit is 25 minutes and
                                    // the same file is OK.
                                    s["sync_period_seconds"] = 300;
                                    s["last_success"] = Ago(std::chrono::minutes(20));
                                  })},
       1,
       "TREL-SSH WARNING - last successful sync 20m ago (more than 3 periods of 5m0s)"},
      {"... within five periods",
       {"--stale-periods", "5", "--state-file", dir_->File("stale.json")},
       0,
       "TREL-SSH OK - "},
      {"certificate expired",
       {"--state-file",
        StateCopy("expired.json", [&](base::Json& s) { s["certificate"] = expired; })},
       2,
       "TREL-SSH CRITICAL - identity certificate expired 2020-02-01T00:00:00Z ("},
      {"no success for a day",
       {"--state-file",
        StateCopy("day.json",
                  [](base::Json& s) { s["last_success"] = Ago(std::chrono::hours(25)); })},
       2,
       "TREL-SSH CRITICAL - last successful sync 1d1h ago"},
      {"... unless the limit is two days",
       {"--critical-hours", "48", "--state-file", dir_->File("day.json")},
       1,
       "TREL-SSH WARNING - last successful sync 1d1h ago (more than 3 periods of 1h0m0s)"},
      {"no state file",
       {"--state-file", dir_->File("none.json")},
       2,
       "TREL-SSH CRITICAL - no state file " + dir_->File("none.json") +
           ": trel-ssh-metadata is not running"},
      {"daemon not running",
       {"--state-file",
        StateCopy("gone.json", [&](base::Json& s) { s["pid"] = static_cast<int>(gone); })},
       2,
       fmt::format("TREL-SSH CRITICAL - trel-ssh-metadata is not running (pid {})", gone)},
      {"state file unreadable",
       {"--state-file",
        [&] {
          // JSON that breaks off in the middle. The state cannot be judged, so the result is
          // UNKNOWN and not CRITICAL as for a missing file.
          EXPECT_TRUE(base::WriteFile(dir_->File("torn.json"), "{\"format\": 1,", 0644).ok());
          return dir_->File("torn.json");
        }()},
       3,
       "TREL-SSH UNKNOWN - cannot read the state file: error parsing " + dir_->File("torn.json") +
           ": unexpected end of JSON input"},
      {"certificate unreadable",
       {"--state-file", StateCopy("nocert.json",
                                  [&](base::Json& s) {
                                    s["certificate"] = dir_->File("missing.crt");
                                    // The recorded expiry is cleared as well, so status has
                                    // neither the file nor a date. The case with /nonexistent
                                    // leaves the date in and must come out the same.
                                    s["certificate_not_after"] = nullptr;
                                  })},
       3,
       "TREL-SSH UNKNOWN - cannot read the identity certificate: error reading " +
           dir_->File("missing.crt")},
      // The daemon's recorded expiry does not stand in for a certificate that
      // is gone or is no certificate.
      {"certificate missing, an expiry recorded",
       {"--state-file",
        StateCopy("gone-cert.json", [](base::Json& s) { s["certificate"] = "/nonexistent"; })},
       3,
       "TREL-SSH UNKNOWN - cannot read the identity certificate: error reading /nonexistent: no "
       "such file or directory"},
      {"certificate a FIFO",
       {"--state-file", StateCopy("fifo-cert.json",
                                  [&](base::Json& s) {
                                    // A FIFO without a writer would block a plain open for
                                    // reading. The expected text shows that status looks at the
                                    // file type and refuses it.
                                    EXPECT_EQ(::mkfifo(dir_->File("fifo").c_str(), 0600), 0);
                                    s["certificate"] = dir_->File("fifo");
                                  })},
       3,
       "TREL-SSH UNKNOWN - cannot read the identity certificate: error reading " +
           dir_->File("fifo") + ": not a regular file"},
      {"certificate a device",
       {"--state-file",
        StateCopy("zero-cert.json", [](base::Json& s) { s["certificate"] = "/dev/zero"; })},
       3,
       "TREL-SSH UNKNOWN - cannot read the identity certificate: error reading /dev/zero: not a "
       "regular file"},
      {"certificate not a certificate",
       {"--state-file",
        StateCopy("json-cert.json", [&](base::Json& s) { s["certificate"] = state_file_; })},
       3,
       "TREL-SSH UNKNOWN - cannot read the identity certificate: error "},
      // Values no running daemon writes.
      {"an empty object",
       {"--state-file",
        [&] {
          // Valid JSON without any of the fields. The missing process ID is taken as 0, which is
          // refused as no process ID.
          EXPECT_TRUE(base::WriteFile(dir_->File("empty.json"), "{}", 0644).ok());
          return dir_->File("empty.json");
        }()},
       3,
       "TREL-SSH UNKNOWN - cannot read the state file: error parsing " + dir_->File("empty.json") +
           ": pid 0 is not a process ID"},
      {"a period no duration holds",
       {"--state-file",
        StateCopy("huge-period.json", [](base::Json& s) { s["sync_period_seconds"] = 1e308; })},
       3,
       "TREL-SSH UNKNOWN - cannot read the state file: error parsing " +
           dir_->File("huge-period.json") +
           ": sync_period_seconds 1e+308 out of range (0 to 9223372036)"},
      {"a start before 1970",
       {"--state-file",
        StateCopy("year-one.json", [](base::Json& s) { s["started"] = "0001-01-01T00:00:00Z"; })},
       3,
       "TREL-SSH UNKNOWN - cannot read the state file: error parsing " +
           dir_->File("year-one.json") +
           R"(: time "0001-01-01T00:00:00Z" out of range (years 1970 to 9999) in "started")"},
  };
  // The rows are independent of each other: each is a separate run, and the case name in every
  // message tells which one failed.
  for (const Case& c : cases) {
    ProcessResult r = Status(c.args);
    EXPECT_TRUE(r.ExitedWith(c.status)) << c.name << ": " << r.Describe();
    EXPECT_THAT(r.out, StartsWith(c.first_line)) << c.name;
    // Standard error stays empty even for CRITICAL and UNKNOWN, as the verdict belongs on standard
    // output.
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// The state file's texts (the server's error, a host ID) as a hostile
// server or a local user could leave them: the report keeps its lines, the
// monitoring line its form.
TEST_F(StatusTest, TextFromTheStateFileIsEscaped) {
  // An unchanged report for comparison; its number of lines is what the altered one must keep.
  const ProcessResult live = Status({"--state-file", state_file_});
  const std::string path = StateCopy("hostile.json", [](base::Json& s) {
    // Without a last success the report takes the branch that quotes last_error in its first line,
    // which brings the altered text into view.
    s["last_success"] = nullptr;
    // Holds an escape sequence, a carriage return, a bell and a newline followed by a line that
    // looks like a good verdict. The hexadecimal escape ends at the bracket, since that is not a
    // hexadecimal digit.
    s["last_error"] = "status=503, body=\x1b[2J\r\a\nTREL-SSH OK - forged";
    // The newline and the indent imitate a further field of the report.
    s["host_id"] = "0f1e\n  server:       https://evil";
  });
  const ProcessResult r = Status({"--state-file", path});
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_THAT(r.out, StartsWith("TREL-SSH WARNING - no successful sync since the daemon started "));
  // Each control character must appear as visible text, so a newline comes out as a backslash and
  // an n, and the forged verdict stays inside the first line.
  EXPECT_THAT(r.out, HasSubstr(", the last attempt failed: status=503, "
                               "body=\\x1b[2J\\r\\a\\nTREL-SSH OK - forged\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  host ID:      0f1e\\n  server:       https://evil\n"));
  // Read as unsigned, so that bytes of 0x80 and above do not turn negative and fail the
  // comparison.
  for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || c >= 0x20) << r.out;
  // A newline that got through from either text would make this report longer than the live one.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
            std::count(live.out.begin(), live.out.end(), '\n'))
      << r.out << live.out;
}

TEST_F(StatusTest, JsonForMonitoringSystems) {
  ProcessResult r = Status({"--json", "--state-file", state_file_});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  auto doc = base::ParseJson(r.out);
  // The raw output is added to the message because a parse error alone would not show what was
  // printed.
  ASSERT_TRUE(doc.ok()) << doc.error().Text() << "\n" << r.out;
  EXPECT_EQ((*doc)["status"], "OK");
  // The document repeats the process's exit status, so a reader of the JSON does not need it
  // separately.
  EXPECT_EQ((*doc)["exit_code"], 0);
  EXPECT_EQ((*doc)["problems"], base::Json::array());
  EXPECT_EQ((*doc)["daemon_running"], true);
  // Compared with the process that the fixture started, and not with the snapshot, so the value is
  // checked against its source.
  EXPECT_EQ((*doc)["state"]["pid"], daemon_->pid());
  EXPECT_EQ((*doc)["state"]["host_id"], server_->state().host_id());
  EXPECT_EQ((*doc)["state"]["server"], server_->Url());
  EXPECT_EQ((*doc)["state"]["last_error"], nullptr);
  EXPECT_EQ((*doc)["certificate"]["path"], server_->state().HomeIdentityCert());

  // No file of this name has been made in this test. The outcome is CRITICAL, and the JSON must
  // still be complete, with a null state.
  r = Status({"--json", "--state-file", dir_->File("none.json")});
  ASSERT_TRUE(r.ExitedWith(2)) << r.Describe();
  doc = base::ParseJson(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["status"], "CRITICAL");
  EXPECT_TRUE((*doc)["state"].is_null());
  // Without a state file the certificate comes from the configuration home.
  EXPECT_EQ((*doc)["certificate"]["path"], server_->state().HomeIdentityCert());
}

// The lookup index the daemon names is looked at when status runs: its age
// and counts, missing, or none written; never a change of the verdict.
TEST_F(StatusTest, TheLookupIndexAsTheDiskHasIt) {
  const std::string index = dir_->File("nss.db");
  ASSERT_EQ(live_["nss_file"], index);
  ProcessResult live = Status({"--json", "--state-file", state_file_});
  auto doc = base::ParseJson(live.out);
  ASSERT_TRUE(doc.ok()) << live.Describe();
  // The test does not rely on the index being there: it looks at the disk itself and expects
  // status to say the same, whichever it is.
  const bool written = base::ReadFile(index).ok();
  EXPECT_EQ((*doc)["index"]["path"], index);
  EXPECT_EQ((*doc)["index"]["present"], written);
  if (written) {
    EXPECT_TRUE((*doc)["index"]["age_seconds"].is_number_integer()) << live.out;
    // The number of users is compared with the daemon's state file, and only when the index
    // exists.
    EXPECT_EQ((*doc)["index"]["users"], live_["nss_users"]) << live.out;
  }

  // A missing file is fine here, since the point is only that no index is left before the next
  // runs.
  ASSERT_TRUE(::unlink(index.c_str()) == 0 || errno == ENOENT);
  ProcessResult r = Status({"--state-file", state_file_});
  // The exit code is the same with and without the index: its absence is reported but does not
  // count as a problem.
  EXPECT_EQ(r.exit_code, live.exit_code) << r.Describe();
  EXPECT_THAT(r.out, HasSubstr("\n  lookup index: " + index + " missing")) << r.out;
  r = Status({"--json", "--state-file", state_file_});
  doc = base::ParseJson(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["index"]["present"], false);
  // The age is null and not 0, which would mean an index written just now.
  EXPECT_EQ((*doc)["index"]["age_seconds"], nullptr);

  // One byte is enough for the report to call the index written.
  ASSERT_TRUE(base::WriteFile(index, "x", 0644).ok());
  r = Status({"--state-file", state_file_});
  EXPECT_THAT(r.out, HasSubstr("\n  lookup index: " + index + ", written ")) << r.out;

  // An empty name says that the daemon writes no index, and the report has a line for it. The copy
  // further down lacks the key altogether: there the line is left out and the JSON has null.
  const std::string none = StateCopy("none.json", [](base::Json& s) { s["nss_file"] = ""; });
  r = Status({"--state-file", none});
  EXPECT_THAT(r.out,
              HasSubstr("\n  lookup index: none (the daemon runs with an empty -nss-file)\n"))
      << r.out;
  const std::string older = StateCopy("older.json", [](base::Json& s) { s.erase("nss_file"); });
  r = Status({"--state-file", older});
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("lookup index"))) << r.out;
  r = Status({"--json", "--state-file", older});
  doc = base::ParseJson(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_TRUE((*doc)["index"].is_null());
}

// SIGHUP reads the configuration home again: a server that moved is
// followed at once; a broken defaults.json is refused with one line, the
// daemon syncs on with what it had, and status says so until a reload is
// taken again.
TEST_F(StatusTest, ReloadTakesAChangedHomeAndRefusesABrokenOne) {
  // Counts occurrences in all that the daemon has written to standard error since its start. A
  // caller therefore compares two counts or expects the total for the whole test.
  auto log_count = [&](const std::string& text) {
    const std::string err = daemon_->Stderr();
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  auto sync_after_sighup = [&] {
    // Taken before the signal; a count taken after it could already include the new sync, and the
    // wait would then run out.
    const int before = log_count(" access data updated\n");
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    // The text ends with the newline, so a line that is only partly written is not counted yet.
    ASSERT_TRUE(WaitFor([&] { return log_count(" access data updated\n") > before; }, kLimit))
        << daemon_->Stderr();
  };
  // Reads the file again on each call, so every check sees what the daemon wrote last. If reading
  // or decoding fails, that is recorded and a default state goes back to the caller.
  auto state = [&] {
    auto text = base::ReadFile(state_file_);
    EXPECT_TRUE(text.ok());
    auto decoded = statefile::DecodeState(text.ok() ? *text : "");
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? *decoded : statefile::DaemonState{};
  };

  // The server moves to another port; its start points the home at it.
  const RegServerState server_state = server_->state();
  ASSERT_TRUE(server_->Stop().ExitedWith(0));
  server_.reset();
  // Started from the old state, so the certificates and the host ID stay the same and only the
  // address changes.
  auto moved = RegServer::Start(server_state);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  server_ = std::move(*moved);
  auto requests = server_->Requests();
  ASSERT_TRUE(requests.ok());
  // Counted after the new server has started and before the signal, so a higher count later can
  // only come from requests made since.
  const size_t before = requests->size();
  sync_after_sighup();
  EXPECT_EQ(log_count(" sync requested by SIGHUP\n"), 1);
  EXPECT_EQ(log_count(fmt::format(" reloaded the configuration home: server {}, host ID {}\n",
                                  server_->Url(), server_state.host_id())),
            1)
      << daemon_->Stderr();
  requests = server_->Requests();
  ASSERT_TRUE(requests.ok());
  EXPECT_GT(requests->size(), before) << "the sync after the reload asked the moved server";
  EXPECT_EQ(state().server, server_->Url());
  EXPECT_FALSE(state().reload_error.has_value());

  // A broken defaults.json is refused; the next syncs use the server in use.
  const std::string defaults = server_state.Home() + "/config/defaults.json";
  // The working text is kept so that the file can be mended at the end of the test.
  auto good = base::ReadFile(defaults);
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(base::WriteFile(defaults, "{\"ca-url\": ", 0644).ok());
  // Returns only after another successful sync, which already shows that the refused reload did
  // not stop the daemon.
  sync_after_sighup();
  // Stops before the parser's own message, so the test does not depend on its wording.
  const std::string refused =
      " error reloading the configuration home, keeping the one in use: error loading identity "
      "client: error unmarshaling " +
      defaults + ": ";
  EXPECT_EQ(log_count(refused), 1) << daemon_->Stderr();
  // One error line: the sync after it went well.
  const std::string err = daemon_->Stderr();
  int error_lines = 0;
  for (size_t at = 0; at < err.size();) {
    // find returns npos for a last line without a newline, and min cuts that to the size. The next
    // start then lies past the end, and the loop stops.
    const size_t end = std::min(err.find('\n', at), err.size());
    if (err.substr(at, end - at).find("error") != std::string::npos) ++error_lines;
    at = end + 1;
  }
  // Covers the whole log from the daemon's start, so it also shows that moving the server caused
  // no error line.
  EXPECT_EQ(error_lines, 1) << err;
  ASSERT_TRUE(state().reload_error.has_value());
  // The refused reload is kept apart from sync errors: the sync that followed went well, so
  // last_error is empty while reload_error is set.
  EXPECT_EQ(state().last_error, std::nullopt);
  ProcessResult r = Status({"--state-file", state_file_});
  // The daemon still syncs, so the refused reload makes the result a warning.
  EXPECT_TRUE(r.ExitedWith(1)) << r.Describe();
  EXPECT_THAT(r.out, HasSubstr("the last reload was refused, the daemon runs on the configuration "
                               "it had: error loading identity client: error unmarshaling "))
      << r.out;

  // Mended, the next reload is taken and status is OK again.
  ASSERT_TRUE(base::WriteFile(defaults, *good, 0644).ok());
  sync_after_sighup();
  // One for the move and one for the mended file; the refused reload did not add to the count.
  EXPECT_EQ(log_count(" reloaded the configuration home: "), 2) << daemon_->Stderr();
  EXPECT_FALSE(state().reload_error.has_value());
  r = Status({"--state-file", state_file_});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe() << r.out;
}

TEST_F(StatusTest, BadThresholdsAreRefused) {
  // One value below the permitted range for each flag.
  for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{
           {"warn-days", "-1"}, {"stale-periods", "0"}, {"critical-hours", "0"}}) {
    // Flag and value are joined with an equals sign, so that -1 cannot be taken for an option of
    // its own.
    ProcessResult r = Status({"--" + flag + "=" + value, "--state-file", state_file_});
    // Status 1 is also that of a WARNING. What tells a usage error apart is that the message is on
    // standard error and standard output is empty.
    EXPECT_TRUE(r.ExitedWith(1)) << flag << ": " << r.Describe();
    EXPECT_EQ(r.err, fmt::format("invalid value '{}' for flag '--{}'\n", value, flag));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace trel::itest
