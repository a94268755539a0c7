/*
 * Tests syslog record framing by itself, and then the writer's delivery over real Unix sockets.
 * The framing test compares Format with literal records; the socket tests build their wanted bytes
 * with that same Format, so they check transport and rely on the first test for the layout. Each
 * socket test gets its own directory, and a server must be bound at path_ before Dial, because
 * Dial connects at once and reports a missing logger as an error.
 */
#include "base/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.h"

namespace trel::base {
namespace {

// The time_t of a local wall-clock time, so that the framing reads it back.
std::time_t LocalTime(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  // A std::tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; 0 would shift summer
  // times by an hour in zones that have it.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(SyslogFormatTest, PriorityTimestampTagAndPid) {
  struct Case {
    SyslogFacility facility;
    SyslogSeverity severity;
    std::time_t t;
    std::string message;
    std::string want;
  };
  // The number in angle brackets is facility times 8 plus severity: 0*8+3 = 3, 4*8+6 = 38 and
  // 16*8+7 = 135. A one-digit day is padded with a space, a newline already ending the message is
  // not doubled, and an empty message still gives a full record.
  const Case cases[] = {
      {SyslogFacility::kKern, SyslogSeverity::kErr, LocalTime(2024, 3, 9, 1, 13, 6), "boom",
       "<3>Mar  9 01:13:06 trel-ssh-ctl[42]: boom\n"},
      {SyslogFacility::kAuth, SyslogSeverity::kInfo, LocalTime(2023, 12, 19, 23, 5, 59), "done\n",
       "<38>Dec 19 23:05:59 trel-ssh-ctl[42]: done\n"},
      {SyslogFacility::kLocal0, SyslogSeverity::kDebug, LocalTime(2024, 1, 31, 0, 0, 0), "",
       "<135>Jan 31 00:00:00 trel-ssh-ctl[42]: \n"},
      // A server's text inside the message cannot start a record of its own.
      {SyslogFacility::kKern, SyslogSeverity::kErr, LocalTime(2024, 3, 9, 1, 13, 6),
       "body=\x1b[2Jx\r\n<3>Mar  9 01:13:06 sshd[1]: fake\a\n",
       "<3>Mar  9 01:13:06 trel-ssh-ctl[42]: body=\\x1b[2Jx\\r\\n<3>Mar  9 01:13:06 sshd[1]: "
       "fake\\a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyslogWriter::Format(c.facility, c.severity, c.t, "trel-ssh-ctl", 42, c.message),
              c.want);
  }
}

class SyslogSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/syslog_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/log";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Binds a server socket at path_ and hands its ownership to the caller, who must keep it alive
  // for as long as the logger should exist. The socket file stays behind after closing and is
  // unlinked in TearDown.
  UniqueFd Listen(int type) {
    UniqueFd fd(::socket(AF_UNIX, type, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so sun_path stays terminated
    // whatever the length of the path.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A datagram socket can receive as soon as it is bound; a stream socket must also listen
    // before a client can connect.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    return fd;
  }

  // The writer runs in this process, so its records carry our own pid. The clock must be pinned to
  // kNow for the timestamps to agree, which is why the tests that compare records pass a clock to
  // Dial.
  std::string Expected(std::string_view message) {
    return SyslogWriter::Format(SyslogFacility::kKern, SyslogSeverity::kErr, kNow, "trel-ssh-ctl",
                                static_cast<int>(::getpid()), message);
  }

  static constexpr std::time_t kNow = 1710810786;
  std::string dir_, path_;
};

TEST_F(SyslogSocketTest, OneDatagramPerMessage) {
  UniqueFd server = Listen(SOCK_DGRAM);
  auto w = SyslogWriter::Dial(SyslogFacility::kKern, SyslogSeverity::kErr, "trel-ssh-ctl", path_,
                              [] { return kNow; });
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_TRUE((*w)->Err("first failure").ok());
  // Write takes no severity, and the record is expected to carry the kErr given to Dial, the same
  // as the one from Err.
  ASSERT_TRUE((*w)->Write("second").ok());

  char buf[512];
  // A datagram read returns exactly one message, so two separate reads prove that the records were
  // neither joined nor split.
  ssize_t n = ::recv(server.get(), buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), Expected("first failure"));
  n = ::recv(server.get(), buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), Expected("second"));
}

TEST_F(SyslogSocketTest, StreamSocketAccepted) {
  UniqueFd server = Listen(SOCK_STREAM);
  auto w = SyslogWriter::Dial(SyslogFacility::kKern, SyslogSeverity::kErr, "trel-ssh-ctl", path_,
                              [] { return kNow; });
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // The kernel completes a connection into the listen backlog, so Dial could return before this
  // accept and no second thread is needed.
  UniqueFd conn(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*w)->Err("over a stream").ok());
  std::string want = Expected("over a stream");
  std::string got(want.size(), '\0');
  size_t have = 0;
  // A stream keeps no message boundaries and may deliver the record in pieces. The loop reads
  // until the wanted length is there; a closed connection gives 0 and fails the assertion instead
  // of looping for ever.
  while (have < got.size()) {
    ssize_t n = ::read(conn.get(), got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, want);
}

TEST_F(SyslogSocketTest, NoLoggerIsAnError) {
  auto w = SyslogWriter::Dial(SyslogFacility::kKern, SyslogSeverity::kErr, "t", path_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "connect " + path_ + ": no such file or directory");

  // A path that is no socket at all.
  FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  w = SyslogWriter::Dial(SyslogFacility::kKern, SyslogSeverity::kErr, "t", path_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "connect " + path_ + ": connection refused");
}

TEST_F(SyslogSocketTest, WriteFailsWhenLoggerWentAway) {
  UniqueFd server = Listen(SOCK_DGRAM);
  auto w = SyslogWriter::Dial(SyslogFacility::kKern, SyslogSeverity::kErr, "t", path_);
  ASSERT_TRUE(w.ok());
  // Closing the server breaks the existing connection, and removing the name as well means that a
  // fresh connect to the path would find nobody either.
  server.reset();
  ::unlink(path_.c_str());
  base::Status s = (*w)->Err("lost");
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 makes this a prefix check. The system's reason after the
  // prefix is left open.
  EXPECT_EQ(s.error().Text().rfind("write " + path_ + ": ", 0), 0u) << s.error().Text();
}

}  // namespace
}  // namespace trel::base
