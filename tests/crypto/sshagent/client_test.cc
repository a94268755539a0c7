// The agent client against real Unix sockets whose far end misbehaves.
#include "crypto/sshagent/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace trel::crypto::sshagent {
namespace {

using std::chrono::milliseconds;

// A listening socket at `path` that nobody serves.
base::UniqueFd Listen(const std::string& path, int backlog) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

TEST(AgentClientTest, TenSecondsByDefault) {
  EXPECT_EQ(ClientOptions{}.timeout, std::chrono::seconds(10));
}

// An agent that accepts and never answers: the exchange ends at the limit
// (it used to wait forever) and the connection is dropped, so a late answer
// cannot pass for the next one.
TEST(AgentClientTest, AgentThatNeverAnswersTimesOut) {
  testing::TempDir dir;
  const std::string path = dir.File("agent.sock");
  base::UniqueFd listener = Listen(path, 4);
  ASSERT_TRUE(listener);
  auto client = Client::Dial(path, {.timeout = milliseconds(200)});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  base::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);

  auto keys = (*client)->List();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Text(), "ssh agent did not answer within 200ms");
  auto signature = (*client)->Sign({"ssh-ed25519", std::string(32, 'k')}, "data");
  ASSERT_FALSE(signature.ok());
  EXPECT_EQ(signature.error().Text(), "agent: connection closed");
}

// The same for an agent that answers half a frame and stops.
TEST(AgentClientTest, AgentThatStopsMidAnswerTimesOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd agent(fds[1]);
  Client client(base::UniqueFd(fds[0]), {.timeout = milliseconds(1500)});
  // A length of 9 and two of those bytes.
  ASSERT_EQ(::write(agent.get(), "\0\0\0\x09\x0c\0", 6), 6);
  auto keys = client.List();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Text(), "ssh agent did not answer within 1.5s");
}

// An agent whose backlog is full (it never accepts): Dial gives up at the
// limit instead of waiting for a place.
TEST(AgentClientTest, DialToAFullBacklogGivesUp) {
  testing::TempDir dir;
  const std::string path = dir.File("agent.sock");
  base::UniqueFd listener = Listen(path, 0);
  ASSERT_TRUE(listener);
  // The first connection takes the one place of the queue.
  auto first = Client::Dial(path, {.timeout = milliseconds(200)});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = Client::Dial(path, {.timeout = milliseconds(200)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "dial unix " + path + ": resource temporarily unavailable");
}

}  // namespace
}  // namespace trel::crypto::sshagent
