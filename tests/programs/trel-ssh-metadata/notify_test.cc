/*
 * Checks the messages Notifier sends over systemd's notify socket and what it makes of the
 * watchdog variables. Env replaces the process environment and the pid is passed in, so each case
 * is independent of how the test itself was started. For the sending tests, Listen binds a real
 * datagram socket, Notifier sends to it, and Receive takes the messages out one by one. The
 * watchdog tests need no socket, as they only read back the values FromEnvironment worked out.
 */
#include "programs/trel-ssh-metadata/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace trel::metadata_daemon {
namespace {

using namespace std::chrono_literals;

// The map is captured by value, so the returned function stays valid after the argument is gone. A
// missing variable gives an empty string, the same as one set to nothing.
Notifier::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A datagram socket standing in for systemd's: bound to a path, or to an
// abstract name when `name` starts with "@".
base::UniqueFd Listen(const std::string& name) {
  // Non-blocking, so that Receive returns at once when a message is missing instead of hanging the
  // test.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Nothing checks the length here: `name` has to fit in sun_path along with its final NUL.
  std::memcpy(addr.sun_path, name.data(), name.size());
  // A path is counted with its final NUL. In an abstract name each byte within the length is part
  // of the name, so there the length stops at the last character; one more would bind a different
  // name.
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + 1;
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
    len = offsetof(sockaddr_un, sun_path) + name.size();
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

// An empty queue gives "<nothing>", which matches no expected message, so a lost datagram shows up
// as a plain mismatch.
std::string Receive(const base::UniqueFd& fd) {
  char buf[4096];
  const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
  return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifierTest, OneDatagramAMessageToPathAndAbstractSockets) {
  trel::testing::TempDir dir;
  // Abstract names are not files in the temporary directory, so the pid keeps two runs at the same
  // time from colliding.
  const std::string abstract = "@trel-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.Join("notify"), abstract}) {
    base::UniqueFd socket = Listen(name);
    const Notifier n = Notifier::FromEnvironment(Env({{"NOTIFY_SOCKET", name}}), ::getpid());
    ASSERT_TRUE(n.enabled()) << name;
    ASSERT_TRUE(n.Ready().ok()) << name;
    // A newline separates assignments in this protocol, so it is turned into a space, and the
    // escape byte is spelled out as the four characters \x1b.
    ASSERT_TRUE(n.Status("synced 1 users\nat noon\x1b[2J").ok()) << name;
    // Sent although no WATCHDOG_USEC is set: the call itself does not depend on a time-out.
    ASSERT_TRUE(n.Watchdog().ok()) << name;
    ASSERT_TRUE(n.Stopping().ok()) << name;
    EXPECT_EQ(Receive(socket), "READY=1") << name;
    EXPECT_EQ(Receive(socket), "STATUS=synced 1 users at noon\\x1b[2J") << name;
    EXPECT_EQ(Receive(socket), "WATCHDOG=1") << name;
    EXPECT_EQ(Receive(socket), "STOPPING=1") << name;
  }
}

TEST(NotifierTest, WithoutNotifySocketNothingIsSent) {
  // A watchdog time-out alone does not enable the notifier; sending then counts as success, so
  // callers need not ask first.
  const Notifier n = Notifier::FromEnvironment(Env({{"WATCHDOG_USEC", "1000"}}), 1);
  EXPECT_FALSE(n.enabled());
  EXPECT_TRUE(n.Ready().ok());
}

TEST(NotifierTest, Failures) {
  trel::testing::TempDir dir;
  struct Case {
    std::string socket;
    std::string want;
  };
  // Bad addresses are reported by the send and not by FromEnvironment. The third is 201 bytes, too
  // long for sun_path; the last is well formed but has no socket bound, so the error comes from
  // sendto.
  const Case cases[] = {
      {"relative/path", "notify relative/path: unsupported address"},
      {"vsock:2:1234", "notify vsock:2:1234: unsupported address"},
      {"/" + std::string(200, 'x'), "notify /" + std::string(200, 'x') + ": unsupported address"},
      {dir.Join("nobody"), "sendto " + dir.Join("nobody") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    const Notifier n = Notifier::FromEnvironment(Env({{"NOTIFY_SOCKET", c.socket}}), 1);
    base::Status s = n.Ready();
    ASSERT_FALSE(s.ok()) << c.socket;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(NotifierTest, WatchdogAsSystemdDefinesIt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::microseconds want;
  };
  const Case cases[] = {
      {{}, 0us},
      {{{"WATCHDOG_USEC", "180000000"}}, 180s},
      {{{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "77"}}, 180s},
      {{{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "78"}}, 0us},  // another process's
      {{{"WATCHDOG_USEC", "180000000"}, {"WATCHDOG_PID", "x"}}, 0us},
      {{{"WATCHDOG_USEC", "0"}}, 0us},
      {{{"WATCHDOG_USEC", "-5"}}, 0us},
      {{{"WATCHDOG_USEC", "12s"}}, 0us},
      {{{"WATCHDOG_USEC", "99999999999999999999999"}}, 0us},
  };
  for (const Case& c : cases) {
    // The pid passed is 77, so a WATCHDOG_PID of 77 is ours and 78 is not. The failure text shows
    // the first variable in key order, which is WATCHDOG_PID where that is set.
    EXPECT_EQ(Notifier::FromEnvironment(Env(c.env), 77).watchdog_timeout(), c.want)
        << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

// The keep-alive interval and what the daemon logs about WATCHDOG_USEC: a
// time-out too short gives a keep-alive a second, not a flood (2 µs) or none
// (1 µs halved to zero), and says so; one that cannot be read says so too.
TEST(NotifierTest, WatchdogIntervalAndNote) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::microseconds interval;
    std::string note;
  };
  // The interval is half the time-out, held between 1s and 1h: 180s gives 90s, and 2s gives
  // exactly 1s without a note. At 1999999 µs the half drops below 1s, so the floor applies and is
  // noted. The upper limit applies silently.
  const Case cases[] = {
      {{}, 0us, ""},
      {{{"WATCHDOG_USEC", "180000000"}}, 90s, ""},
      {{{"WATCHDOG_USEC", "2000000"}}, 1s, ""},
      {{{"WATCHDOG_USEC", "1999999"}},
       1s,
       "watchdog time-out 1.999999s is too short; sending a keep-alive every 1s"},
      {{{"WATCHDOG_USEC", "2"}},
       1s,
       "watchdog time-out 2µs is too short; sending a keep-alive every 1s"},
      {{{"WATCHDOG_USEC", "1"}},
       1s,
       "watchdog time-out 1µs is too short; sending a keep-alive every 1s"},
      {{{"WATCHDOG_USEC", "9223372036854775807"}}, 1h, ""},
      {{{"WATCHDOG_USEC", "0"}},
       0us,
       "ignoring WATCHDOG_USEC=\"0\": not a positive number of microseconds"},
      {{{"WATCHDOG_USEC", "12s\n"}},
       0us,
       "ignoring WATCHDOG_USEC=\"12s\\n\": not a positive number of microseconds"},
      {{{"WATCHDOG_USEC", "99999999999999999999999"}},
       0us,
       "ignoring WATCHDOG_USEC=\"99999999999999999999999\": not a positive number of microseconds"},
      // Another process's watchdog, whatever its value: none here, nothing to say.
      {{{"WATCHDOG_USEC", "2"}, {"WATCHDOG_PID", "78"}}, 0us, ""},
      {{{"WATCHDOG_USEC", "x"}, {"WATCHDOG_PID", "78"}}, 0us, ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.env.empty() ? "" : c.env.begin()->second;
    const Notifier n = Notifier::FromEnvironment(Env(c.env), 77);
    EXPECT_EQ(n.watchdog_interval(), c.interval) << name;
    EXPECT_EQ(n.watchdog_note(), c.note) << name;
  }
}

}  // namespace
}  // namespace trel::metadata_daemon
