/*
 * Runs the session command in-process with a faked PAM environment, clock, server and set of
 * system files, then checks the request sent, the log lines written and the records left in the
 * spool. Local problems such as a missing user come back as errors, while a report that fails to
 * get through is logged, kept if a retry could help, and still leaves the run successful. The
 * deadline tests run in a child process, so their evidence has to pass through a socket or a file.
 * The last tests cover the container's own boot id and the timestamp text.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "fixture.h"
#include "spool/record.h"

namespace trel::ctl::testing {
namespace {

using std::chrono::system_clock;

constexpr char kKernelBootID[] = "0f5e9a2c-3b4d-4e6f-8a9b-c0d1e2f3a4b5";

// 2024-03-19 01:13:06.5 UTC
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::seconds(1710810786)) + std::chrono::milliseconds(500);
// The text of kNow as a query value: "2024-03-19 01:13:06.5 +0000 UTC" with each space as "+",
// each colon as %3A and the zone's plus sign as %2B. It must change together with kNow.
constexpr char kStamp[] = "2024-03-19+01%3A13%3A06.5+%2B0000+UTC";

class SessionTest : public CommandsTest {
 protected:
  // The base set-up runs first so that the values assigned here have the last word in rt_ and
  // env_.
  void SetUp() override {
    CommandsTest::SetUp();
    // Only the kernel boot id and the session id get a file below. The container marker, the run
    // directory and the syslog socket stay absent, so a test starts outside a container and
    // without a system logger unless it creates them.
    rt_.paths = SessionPaths{
        .container_marker = dir_.Join("container"),
        .run_dir = dir_.Join("run/trel-ssh"),
        .container_boot_id = dir_.Join("run/trel-ssh/boot-id"),
        .kernel_boot_id = dir_.Join("boot_id"),
        .session_id = dir_.Join("sessionid"),
        .syslog = dir_.Join("log"),
    };
    rt_.now = [] { return kNow; };
    trel::testing::WriteTestFile(rt_.paths.kernel_boot_id, std::string(kKernelBootID) + "\n");
    // The newline matters: the report carries the session id untrimmed, as 17%0A, whereas the boot
    // id's newline is dropped.
    trel::testing::WriteTestFile(rt_.paths.session_id, "17\n");
    log_path_ = dir_.Join("fallback.log");
    log_fd_.reset(::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
    // The clock is fixed at zero, so each line this logger writes begins with
    // base::Logger::Prefix(0) and can be compared exactly.
    logger_ = std::make_unique<base::Logger>(log_fd_.get(), [] { return std::time_t{0}; });
    rt_.fallback_logger = logger_.get();
    env_ = {{"PAM_USER", "alice"},
            {"PAM_TYPE", "open_session"},
            {"TREL_SPOOL_DIR", dir_.File("spool")}};
  }

  // A system logger listening at the configured path.
  base::UniqueFd ListenSyslog() {
    // Non-blocking, so that Datagrams can drain the queue and stop instead of waiting for another
    // message.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and addr was zeroed, so the path is terminated
    // even if it has to be cut.
    std::strncpy(addr.sun_path, rt_.paths.syslog.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // Returns one string per queued datagram, in order of arrival, and leaves the queue empty. The
  // loop ends when recv fails on the empty queue; a zero-length datagram would end it too, and one
  // over 4096 bytes would be cut.
  static std::vector<std::string> Datagrams(const base::UniqueFd& fd) {
    std::vector<std::string> out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0) out.emplace_back(buf, n);
    return out;
  }

  std::string FallbackLog() { return base::ReadFile(log_path_).value(); }

  // Builds the expected query with its names in alphabetical order, which is why there are two
  // slots for extras: remote_host or remote_user sorts between host and session_id, and tty
  // between timestamp and user. Callers pass the extras already encoded, with their leading "&".
  std::string Query(const std::string& host, const std::string& extra_before_session,
                    const std::string& extra_after_stamp = "") {
    return std::string("boot_id=") + kKernelBootID + "&host=" + host + extra_before_session +
           "&session_id=17%0A&timestamp=" + kStamp + extra_after_stamp + "&user=alice";
  }

  std::string log_path_;
  // Declared before logger_, which writes to this descriptor, so that it is destroyed after the
  // logger.
  base::UniqueFd log_fd_;
  std::unique_ptr<base::Logger> logger_;
};

TEST_F(SessionTest, OpenReportsEverything) {
  env_["PAM_TTY"] = "pts/0";
  env_["PAM_RHOST"] = "10.0.0.9";
  auto r = Run({"--host-id", kHostID, "session"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].method, "PUT");
  EXPECT_EQ(server_.requests[0].url, "https://reg.example:8443/ssh/sessions?" +
                                         Query(kHostID, "&remote_host=10.0.0.9", "&tty=pts%2F0"));
  // One entry means the timeout was set once, to five seconds.
  EXPECT_EQ(server_.timeouts, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(FallbackLog(), "");
}

// A close is reported even without a host id, with "host=" left empty; LocalProblemsAreErrors
// shows that an open is refused in the same situation.
TEST_F(SessionTest, CloseWithoutHostIDSendsEmptyHost) {
  env_["PAM_TYPE"] = "close_session";
  // The base URL's own path is kept and joined with a single slash: "/api/" gives
  // "/api/ssh/sessions".
  server_.base = base::Url::Parse("https://reg.example/api/").value();
  auto r = Run({"session"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].method, "DELETE");
  EXPECT_EQ(server_.requests[0].url, "https://reg.example/api/ssh/sessions?" + Query("", ""));
}

// Setting PAM_RUSER changes the endpoint as well as the query: the path gains the "/1.0" prefix
// and ends in "substitute".
TEST_F(SessionTest, RemoteUserGoesToSubstitute) {
  env_["PAM_RUSER"] = "bob smith";
  auto r = Run({"--host-id", kHostID, "session"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].url, "https://reg.example:8443/1.0/ssh/sessions/substitute?" +
                                         Query(kHostID, "&remote_user=bob+smith"));
}

TEST_F(SessionTest, OtherSessionTypesDoNothing) {
  // With the marker present, looking up the boot id would create run_dir, so its absence at the
  // end proves that the lookup was not reached.
  ASSERT_TRUE(base::WriteFile(rt_.paths.container_marker, "", 0644).ok());
  // The match is exact and case-sensitive, so "Open_Session" is ignored like an empty type.
  for (const char* type : {"auth", "account", "", "Open_Session"}) {
    env_["PAM_TYPE"] = type;
    auto r = Run({"--host-id", kHostID, "session"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(server_.loads, 0);
  EXPECT_TRUE(server_.requests.empty());
  EXPECT_FALSE(base::Stat(rt_.paths.run_dir).ok());
}

TEST_F(SessionTest, LocalProblemsAreErrors) {
  env_.erase("PAM_USER");
  EXPECT_EQ(RunError({"--host-id", kHostID, "session"}), "no PAM_USER specified");
  env_["PAM_USER"] = "alice";
  EXPECT_EQ(RunError({"session"}), "missing host-id");

  // From here on the faults pile up and none is undone, so each new message shows which step comes
  // first. The session_id error appears although loading would fail too, and the boot_id error
  // although session_id is also gone: the order is boot_id, session_id, client.
  load_error_ = base::Error("no identity");
  EXPECT_EQ(RunError({"--host-id", kHostID, "session"}),
            "error loading identity client: no identity");

  ::unlink(rt_.paths.session_id.c_str());
  EXPECT_EQ(
      RunError({"--host-id", kHostID, "session"}),
      "error reading session_id: open " + rt_.paths.session_id + ": no such file or directory");

  ::unlink(rt_.paths.kernel_boot_id.c_str());
  EXPECT_EQ(
      RunError({"--host-id", kHostID, "session"}),
      "error reading boot_id: open " + rt_.paths.kernel_boot_id + ": no such file or directory");
  EXPECT_TRUE(server_.requests.empty());
}

TEST_F(SessionTest, FailedReportGoesToSystemLog) {
  base::UniqueFd syslog = ListenSyslog();
  // A 500 can be retried, so two messages are due: the failure and the place where the report is
  // kept.
  server_.answer = {500, "oops"};
  auto r = Run({"--host-id", kHostID, "session"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> got = Datagrams(syslog);
  ASSERT_EQ(got.size(), 2u);
  const std::string tag = " trel-ssh-ctl[" + std::to_string(::getpid()) + "]: ";
  // Only the end of the message is compared in full, from the tag on; what stands between the
  // priority and the tag is left open.
  const std::string want_suffix = tag + "error reporting session for user alice: PUT " +
                                  server_.requests[0].url + " failed: status=500, body=oops\n";
  // A syslog priority is facility times 8 plus severity: kern is 0 and error is 3, hence 0 * 8 + 3
  // = 3.
  EXPECT_EQ(got[0].substr(0, 3), "<3>");
  // Without this check a shorter message would make the unsigned subtraction below wrap around.
  ASSERT_GE(got[0].size(), want_suffix.size());
  EXPECT_EQ(got[0].substr(got[0].size() - want_suffix.size()), want_suffix);
  // Then where the report waits.
  const std::string kept_suffix = tag + "session report for user alice kept in " +
                                  dir_.File("spool") +
                                  "/sessions for delivery by trel-ssh-metadata\n";
  ASSERT_GE(got[1].size(), kept_suffix.size());
  EXPECT_EQ(got[1].substr(got[1].size() - kept_suffix.size()), kept_suffix);
  // A notice (facility kern): the report waits, nothing is lost.
  EXPECT_EQ(got[1].substr(0, 3), "<5>");
  EXPECT_EQ(FallbackLog(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SessionTest, WithoutSystemLoggerTheStandardLoggerGetsIt) {
  // Nothing is bound to the syslog path here, so both lines must arrive in the fallback log.
  server_.failure = base::Error("Put \"https://reg.example:8443/ssh/sessions\": timed out");
  auto r = Run({"--host-id", kHostID, "session"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(FallbackLog(),
            base::Logger::Prefix(0) +
                "error reporting session for user alice: identity client failed to make request "
                "to registration server: Put \"https://reg.example:8443/ssh/sessions\": timed "
                "out\n" +
                base::Logger::Prefix(0) + "session report for user alice kept in " +
                dir_.File("spool") + "/sessions for delivery by trel-ssh-metadata\n");
}

// The run's deadline ends a run blocked anywhere (here: loading the client)
// with the failed report logged as usual and status 0.
TEST_F(SessionTest, DeadlineEndsABlockedRunLoggingTheFailedReport) {
  // Bound in the parent before the child process starts, so the child's datagram waits in this
  // socket's queue until it is read after the exit.
  base::UniqueFd syslog = ListenSyslog();
  rt_.load_client = []() -> base::Result<std::unique_ptr<http::Client>> {
    for (;;) ::pause();
  };
  // Status 3 is reached only if Run returns, so status 0 shows that the deadline ended the process
  // from within the blocked call.
  EXPECT_EXIT(
      {
        SessionDeadline deadline;
        deadline.Arm("alice", rt_.paths.syslog, nullptr, std::chrono::milliseconds(100));
        rt_.deadline = &deadline;
        (void)Run({"--host-id", kHostID, "session"});
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> got = Datagrams(syslog);
  // Only the failure is logged, since this run is cut off while loading its client. A run cut off
  // while sending also says that the report was kept, as TheDeadlineKeepsTheReportItCutsShort
  // checks.
  ASSERT_EQ(got.size(), 1u);
  const std::string want_suffix =
      "]: error reporting session for user alice: session report did not finish within 100ms\n";
  EXPECT_EQ(got[0].substr(0, 3), "<3>");
  ASSERT_GE(got[0].size(), want_suffix.size());
  EXPECT_EQ(got[0].substr(got[0].size() - want_suffix.size()), want_suffix);
}

// A report that logged its own failure in time claims the log; the deadline
// ends with the run and logs nothing.
TEST_F(SessionTest, DeadlineEndsWithTheRunAndNeverLogsTwice) {
  base::UniqueFd syslog = ListenSyslog();
  server_.answer = {500, "oops"};
  {
    // The inner block destroys the deadline before the datagrams are counted, so a message logged
    // as it ends would show up as a third one.
    SessionDeadline deadline;
    // Thirty seconds is far longer than the run needs, so the deadline should not expire in the
    // middle of the test.
    deadline.Arm("alice", rt_.paths.syslog, nullptr, std::chrono::seconds(30));
    rt_.deadline = &deadline;
    auto r = Run({"--host-id", kHostID, "session"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(deadline.Claim());
  }
  // The failure once, then where the report was kept; nothing from the
  // deadline.
  std::vector<std::string> got = Datagrams(syslog);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("failed: status=500, body=oops"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("session report for user alice kept in "), std::string::npos) << got[1];
}

// The spool's records, in order.
std::vector<spool::Record> Kept(const std::string& dir) {
  std::vector<spool::Record> out;
  auto data = base::ReadFile(dir + "/sessions");
  // A spool that cannot be read counts as empty, which is what a case that keeps nothing expects.
  if (!data.ok()) return out;
  // Only complete lines are parsed. A line that does not parse fails the test but does not stop
  // the reading.
  for (std::string_view line : spool::SplitLines(*data).complete) {
    auto r = spool::ParseRecord(line);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (r.ok()) out.push_back(*r);
  }
  return out;
}

// A failure a retry can cure keeps the report for the daemon; any other is
// only logged. Either way a second line after the failure's says which.
TEST_F(SessionTest, FailuresARetryCanCureAreKept) {
  struct Case {
    const char* name;
    long status;  // 0: no answer at all
    bool kept;
  } cases[] = {
      {"no answer", 0, true}, {"500", 500, true},  {"503", 503, true},  {"408", 408, true},
      {"429", 429, true},     {"400", 400, false}, {"403", 403, false}, {"404", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Join(std::string("spool-") + c.name);
    // Each case gets a spool directory of its own, so a record kept by an earlier case cannot be
    // counted again.
    env_["TREL_SPOOL_DIR"] = dir;
    // Drops the previous case's requests, answer and failure but carries the base URL over.
    // Without the reset, a failure set by "no answer" would still be in place for "500", and
    // requests[0] would be an old request.
    server_ = FakeServer{.base = server_.base};
    if (c.status == 0) {
      server_.failure = base::Error("Put \"https://reg.example:8443/ssh/sessions\": timed out");
    } else {
      server_.answer = {c.status, "no"};
    }
    // Empties the log so that the two lines counted below belong to this case.
    ASSERT_TRUE(base::WriteFile(log_path_, "", 0600).ok());
    auto r = Run({"--host-id", kHostID, "session"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const std::string log = FallbackLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    const size_t failure = log.find("error reporting session for user alice: ");
    EXPECT_NE(failure, std::string::npos) << log;
    const std::string second =
        c.kept ? "session report for user alice kept in " + dir +
                     "/sessions for delivery by trel-ssh-metadata\n"
               : fmt::format(
                     "session report for user alice not kept for later delivery: the "
                     "server refused it with status {}\n",
                     c.status);
    // Searching with the prefix in front checks that the second message starts a line of its own.
    const size_t said = log.find(base::Logger::Prefix(0) + second);
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_LT(failure, said) << log;
    const std::vector<spool::Record> kept = Kept(dir);
    if (!c.kept) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    // The record holds the method and a path without scheme, host or port, so the origin is put
    // back in front before comparing it with the URL sent.
    EXPECT_EQ(kept[0].method, "PUT");
    // The target as sent, its timestamp the event's; the attempt's time.
    EXPECT_EQ("https://reg.example:8443" + kept[0].path, server_.requests[0].url);
    EXPECT_EQ(kept[0].first, kNow);
  }
}

TEST_F(SessionTest, ASpoolThatCannotBeUsedIsLoggedAndTheRunSucceeds) {
  // A regular file stands where the spool directory should be. The 503 is one that would be kept,
  // so the spool is really tried.
  const std::string dir = dir_.Join("not-a-dir");
  ASSERT_TRUE(base::WriteFile(dir, "", 0600).ok());
  env_["TREL_SPOOL_DIR"] = dir;
  server_.answer = {503, "busy"};
  auto r = Run({"--host-id", kHostID, "session"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string log = FallbackLog();
  EXPECT_NE(log.find("failed: status=503, body=busy\n" + base::Logger::Prefix(0) +
                     "session report for user alice not kept for later delivery: refusing spool "
                     "directory " +
                     dir + ": not a directory\n"),
            std::string::npos)
      << log;
}

// A client that never answers: the deadline ends the run, and keeps the
// report before it goes.
class SilentClient : public FakeClient {
 public:
  using FakeClient::FakeClient;
  // Loading succeeds and only the sending blocks, so the report is already complete when the
  // deadline expires.
  base::Result<http::Response> Do(std::string_view, const std::string&, std::string_view) override {
    for (;;) ::pause();
  }
};

TEST_F(SessionTest, TheDeadlineKeepsTheReportItCutsShort) {
  rt_.load_client = [this]() -> base::Result<std::unique_ptr<http::Client>> {
    return std::unique_ptr<http::Client>(new SilentClient(&server_));
  };
  // The fallback logger is handed to Arm this time, because no system logger is listening. Changes
  // the child makes to the fixture are lost with it, so the parent reads the spool and the log
  // file instead.
  EXPECT_EXIT(
      {
        SessionDeadline deadline;
        deadline.Arm("alice", rt_.paths.syslog, logger_.get(), std::chrono::milliseconds(200));
        rt_.deadline = &deadline;
        (void)Run({"--host-id", kHostID, "session"});
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<spool::Record> kept = Kept(dir_.File("spool"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].method, "PUT");
  EXPECT_EQ(kept[0].path.rfind("/ssh/sessions?", 0), 0u) << kept[0].path;
  const std::string log = FallbackLog();
  EXPECT_NE(log.find("session report did not finish within 200ms\n" + base::Logger::Prefix(0) +
                     "session report for user alice kept in " + dir_.File("spool") +
                     "/sessions for delivery by trel-ssh-metadata\n"),
            std::string::npos)
      << log;
}

TEST_F(SessionTest, ContainerKeepsItsOwnBootID) {
  // The marker file alone switches getBootID from the kernel's id to one stored under run_dir; its
  // content is empty.
  ASSERT_TRUE(base::WriteFile(rt_.paths.container_marker, "", 0644).ok());
  auto first = getBootID(rt_.paths);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // A UUID in text form is 32 hex digits and 4 hyphens.
  ASSERT_EQ(first->size(), 36u);
  EXPECT_TRUE(base::Uuid::Parse(*first).ok());
  EXPECT_EQ(base::Uuid::Parse(*first)->ToString(), *first);  // canonical, lower case
  EXPECT_NE(*first, kKernelBootID);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must match exactly. The id
  // file is read-only even for its owner.
  EXPECT_EQ(base::Stat(rt_.paths.run_dir)->st_mode & 07777, 0700u);
  EXPECT_EQ(base::Stat(rt_.paths.container_boot_id)->st_mode & 07777, 0400u);

  // The second call has to return the stored id; a new one on each call would make one container
  // look like several boots.
  auto second = getBootID(rt_.paths);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);

  // The report carries it.
  ASSERT_TRUE(Run({"--host-id", kHostID, "session"}).ok());
  // The closing "&" proves that nothing, such as an encoded newline, follows the id.
  EXPECT_NE(server_.requests.at(0).url.find("boot_id=" + *first + "&"), std::string::npos);
}

TEST_F(SessionTest, ContainerBootIDFileIsNeverRewritten) {
  ASSERT_TRUE(base::WriteFile(rt_.paths.container_marker, "", 0644).ok());
  ASSERT_TRUE(base::MkdirAll(rt_.paths.run_dir, 0700).ok());
  trel::testing::WriteTestFile(rt_.paths.container_boot_id, "  given-id\n");
  auto id = getBootID(rt_.paths);
  ASSERT_TRUE(id.ok());
  // An existing file is returned as it stands, with its spaces and newline and without being
  // checked as a UUID. Trimming happens only for the report, which sends "given-id".
  EXPECT_EQ(*id, "  given-id\n");
  ASSERT_TRUE(Run({"--host-id", kHostID, "session"}).ok());
  EXPECT_NE(server_.requests.at(0).url.find("boot_id=given-id&"), std::string::npos);
}

TEST_F(SessionTest, ContainerRunDirectoryCannotBeMade) {
  ASSERT_TRUE(base::WriteFile(rt_.paths.container_marker, "", 0644).ok());
  // A file named "run" blocks the creation of "run/trel-ssh" below it, and mkdir fails with "not a
  // directory".
  trel::testing::WriteTestFile(dir_.Join("run"), "a file in the way");
  auto id = getBootID(rt_.paths);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text().rfind("error creating " + rt_.paths.run_dir + ": mkdir ", 0), 0u)
      << id.error().Text();
  EXPECT_NE(id.error().Text().find("not a directory"), std::string::npos) << id.error().Text();
}

// The fraction has up to nine digits and loses its trailing zeros, and the dot goes with it when
// nothing is left: 120 ms gives ".12", 1 ns gives ".000000001" and a whole second gives no
// fraction. The rows also cover the epoch, the last second of a leap day and a new year.
TEST(TimestampTest, UtcTextWithTrimmedFraction) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  const auto base = system_clock::time_point(seconds(1710810786));  // 2024-03-19 01:13:06
  const Case cases[] = {
      {system_clock::time_point(), "1970-01-01 00:00:00 +0000 UTC"},
      {base, "2024-03-19 01:13:06 +0000 UTC"},
      {base + milliseconds(500), "2024-03-19 01:13:06.5 +0000 UTC"},
      {base + milliseconds(120), "2024-03-19 01:13:06.12 +0000 UTC"},
      {base + nanoseconds(1), "2024-03-19 01:13:06.000000001 +0000 UTC"},
      {base + nanoseconds(123456789), "2024-03-19 01:13:06.123456789 +0000 UTC"},
      {system_clock::time_point(seconds(1709251199)), "2024-02-29 23:59:59 +0000 UTC"},
      {system_clock::time_point(seconds(1704067200)), "2024-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTimestamp(c.t), c.want);
}

}  // namespace
}  // namespace trel::ctl::testing
