// trel-docs help --http run as a process: it keeps answering while idle and
// half-sent connections are open, and it bounds what a request head may hold.
// No test measures a duration: every socket has a generous time limit, so a
// server that hangs fails the test instead of stalling it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace trel::docs {
namespace {

constexpr int kSocketTimeoutSeconds = 30;

// The TCP port process `pid` listens on, 0 while it listens on none: the
// inodes of its sockets looked up among the kernel's listening sockets.
int ListeningPort(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode) > 0) {
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      }
    }
  }
  return 0;
}

base::UniqueFd Connect(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const timeval limit{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Sends all of `data`; the errno of the failure, or 0.
int Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EPIPE;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

struct Reply {
  int status = 0;
  std::string body;
};

// Reads one response that carries a Content-Length; nullopt when the
// connection ends or fails (or stays silent past the socket's limit) first.
std::optional<Reply> ReadReply(int fd) {
  std::string in;
  char buf[16384];
  auto more = [&] {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::nullopt;
  }
  Reply reply;
  if (in.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  reply.status = std::stoi(in.substr(9, 3));
  const size_t length_at = in.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > head_end) return std::nullopt;
  const size_t length = std::stoul(in.substr(length_at + 16));
  while (in.size() < head_end + 4 + length) {
    if (!more()) return std::nullopt;
  }
  reply.body = in.substr(head_end + 4, length);
  return reply;
}

// One request on a fresh connection.
std::optional<Reply> Get(int port, const std::string& target) {
  base::UniqueFd fd = Connect(port);
  if (!fd || Send(fd.get(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n") != 0) {
    return std::nullopt;
  }
  return ReadReply(fd.get());
}

// Whether the peer closed the connection (rather than leaving it open past
// the socket's limit).
bool ClosedByPeer(int fd) {
  char c;
  ssize_t n;
  while ((n = ::recv(fd, &c, 1, 0)) > 0) {
  }
  return n == 0 || errno == ECONNRESET;
}

class HelpHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the connections below; the server inherits the limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    max_connections_ = files.rlim_cur > 300 ? files.rlim_cur - 200 : 100;

    auto tmp = itest::TempDir::Create("trel-docs-http-");
    ASSERT_TRUE(tmp.ok());
    tmp_ = std::make_unique<itest::TempDir>(std::move(*tmp));
    auto server =
        itest::BackgroundProcess::Start({.argv = {TREL_DOCS_BIN, "help", "--http", "127.0.0.1:0"}},
                                        tmp_->File("out"), tmp_->File("err"));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(itest::WaitFor(
        [&] { return (port_ = ListeningPort(server_->pid())) > 0 || !server_->Running(); },
        std::chrono::seconds(30)));
    ASSERT_GT(port_, 0) << server_->Stderr();
  }

  void TearDown() override {
    if (server_ != nullptr) server_->Stop(SIGTERM);
  }

  std::unique_ptr<itest::TempDir> tmp_;
  std::unique_ptr<itest::BackgroundProcess> server_;
  int port_ = 0;
  size_t max_connections_ = 0;
};

TEST_F(HelpHttpTest, AnswersWhileConnectionsIdleOrHang) {
  // Keep-alive connections left idle after one request each.
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 8; ++i) {
    base::UniqueFd fd = Connect(port_);
    ASSERT_TRUE(fd);
    ASSERT_EQ(Send(fd.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n"), 0);
    auto reply = ReadReply(fd.get());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    idle.push_back(std::move(fd));
  }
  // Connections that never finish their request head, and some that never
  // send a byte.
  std::vector<base::UniqueFd> hanging;
  const size_t count = std::min<size_t>(2000, max_connections_);
  for (size_t i = 0; i < count; ++i) {
    base::UniqueFd fd = Connect(port_);
    ASSERT_TRUE(fd) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(Send(fd.get(), "GET /register HTTP/1.1\r\nHost: t\r\nX-Slow: "), 0);
    }
    hanging.push_back(std::move(fd));
  }

  auto reply = Get(port_, "/register");
  ASSERT_TRUE(reply.has_value()) << "no answer while " << count << " connections hang";
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("trel-ssh-ctl register"), std::string::npos);
  // Idle connections are let go instead of waiting for the client.
  EXPECT_TRUE(ClosedByPeer(idle.front().get()));
  EXPECT_TRUE(server_->Running());
}

TEST_F(HelpHttpTest, RequestHeadsAreBounded) {
  struct Case {
    const char* name;
    std::string piece;  // sent again and again after the request line
    size_t times;
  } cases[] = {
      {"five million headers", "X-A: b\r\n", 5'000'000},
      {"one endless header", std::string("X-A: ") + std::string(65536, 'a'), 1000},
  };
  for (const Case& c : cases) {
    base::UniqueFd fd = Connect(port_);
    ASSERT_TRUE(fd) << c.name;
    ASSERT_EQ(Send(fd.get(), "GET / HTTP/1.1\r\nHost: t\r\n"), 0) << c.name;
    std::string batch;
    const size_t per_batch = std::max<size_t>(1, 65536 / c.piece.size());
    for (size_t i = 0; i < per_batch; ++i) batch += c.piece;
    int failure = 0;
    for (size_t sent = 0; sent < c.times && failure == 0; sent += per_batch) {
      failure = Send(fd.get(), batch);
    }
    // The server stopped taking the head and closed the connection: the
    // sending fails with the connection's end, not with the socket's limit.
    EXPECT_TRUE(failure == EPIPE || failure == ECONNRESET)
        << c.name << ": " << (failure == 0 ? "all sent" : std::strerror(failure));
    if (auto reply = ReadReply(fd.get())) {
      EXPECT_EQ(reply->status, 431) << c.name;
    }

    auto normal = Get(port_, "/");
    ASSERT_TRUE(normal.has_value()) << c.name;
    EXPECT_EQ(normal->status, 200) << c.name;
  }
  EXPECT_TRUE(server_->Running());
}

}  // namespace
}  // namespace trel::docs
