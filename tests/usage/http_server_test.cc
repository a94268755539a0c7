/*
 * Runs an HttpServer on the loopback address in a thread of its own and talks to it over plain
 * sockets, comparing replies byte for byte. SetUp listens and then starts Serve, whose handler
 * answers with the method and target it was given. Exchange sends a case's pieces on one
 * connection and reads until the server closes it, so each case has to end with something that
 * makes the server close. TearDown stops the server and joins the thread before it reads the
 * status that Serve returned.
 */
#include "usage/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

namespace trel::usage {
namespace {

// A server with few fields a head and long waits, so that a client waiting on
// the server (30 s at most) fails the test rather than a timer ending it. The
// head's size limit is the server's read size, so that a head longer than the
// limit arriving at once fills the first read exactly.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options{.idle_timeout = std::chrono::seconds(60),
                              .head_timeout = std::chrono::seconds(60),
                              .write_timeout = std::chrono::seconds(60),
                              .head_limits = {.max_bytes = 16 * 1024, .max_fields = 4}};
    // Port 0 lets the system pick a free port, which Exchange then asks the server for. Listen
    // comes before the thread starts, so the port is known without waiting for Serve.
    auto server = HttpServer::Listen("127.0.0.1", 0, options);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    runner_ = std::thread([this] {
      served_ = server_->Serve([](std::string_view method, std::string_view target) {
        return HttpAnswer{200, "text/plain", std::string(method) + " " + std::string(target)};
      });
    });
  }
  void TearDown() override {
    // Stop has to come first, as join waits for Serve to return. The runner thread writes served_,
    // so it may be read only after the join.
    server_->Stop();
    runner_.join();
    EXPECT_TRUE(served_.ok()) << served_.error().Text();
  }

  // Sends each piece in turn on one connection and returns all it receives
  // until the server closes it.
  std::string Exchange(const std::vector<std::string>& pieces) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      return "connect failed";
    }
    for (const std::string& piece : pieces) {
      // Without MSG_NOSIGNAL, sending to a connection the server has already closed would raise
      // SIGPIPE and end the test program. A send that takes only part of the piece counts as
      // failed too.
      if (::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(piece.size())) {
        return "send failed";
      }
    }
    std::string in;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0) in.append(buf, static_cast<size_t>(n));
    // Marks a timeout or a reset, so that a reply that is complete but not followed by a close
    // still fails the comparison.
    if (n < 0) in += "<recv failed>";
    return in;
  }

  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  base::Status served_ = base::Status::Ok();
};

// The length is given apart from the body, so the expected header does not depend on the body
// string being right: "400 Bad Request" is 15 characters, and its newline makes 16.
std::string Error(const std::string& status, size_t length, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(HttpServerTest, Exchanges) {
  // Five fields, one more than the fixture allows.
  const std::string too_many_fields =
      "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n";
  // The request line takes 16 bytes with its line end and "A: " takes 3, so 16384 - 18 letters
  // bring the text to 16385 bytes, one over the limit.
  const std::string longer_than_the_limit =
      "GET / HTTP/1.1\r\nA: " + std::string(16 * 1024 - 18, 'x');
  // The first case sends three requests at once and expects the answers in the same order. The one
  // to HEAD announces 7 bytes, the length of "HEAD /b", but carries none. Its last request is
  // HTTP/1.0, which closes the connection; in the other cases an unread body or an error does.
  struct Case {
    const char* name;
    std::vector<std::string> send;
    std::string want;
  } cases[] = {
      {"requests sent ahead, HEAD without its body, HTTP/1.0 closes",
       {"GET /a HTTP/1.1\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.0\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nGET /a"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
       "Connection: close\r\n\r\nGET /c"},
      {"a body is not read: the answer closes",
       {"POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
       "Connection: close\r\n\r\nPOST /p"},
      {"malformed", {"NOT HTTP\r\n\r\n"}, Error("400 Bad Request", 16, "400 Bad Request\n")},
      {"version",
       {"GET / HTTP/2.0\r\n\r\n"},
       Error("505 HTTP Version Not Supported", 31, "505 HTTP Version Not Supported\n")},
      {"too many fields",
       {too_many_fields},
       Error("431 Request Header Fields Too Large", 36, "431 Request Header Fields Too Large\n")},
      {"a head longer than the limit",
       {longer_than_the_limit},
       Error("431 Request Header Fields Too Large", 36, "431 Request Header Fields Too Large\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.send), c.want) << c.name;
}

}  // namespace
}  // namespace trel::usage
