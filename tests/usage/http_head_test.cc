/*
 * Checks the two steps that turn the bytes of a connection into a request. HeadScanner finds where
 * a head ends, within limits on bytes and fields; ParseRequestHead then reads the request line and
 * the fields that decide on keep-alive and a body. The scanner is given the text from its start at
 * every call, longer each time, and is reset once the finished head has been removed. The parser
 * takes a whole head, blank line included, and returns its values or an error text.
 */
#include "usage/http_head.h"

#include <gtest/gtest.h>

namespace trel::usage {
namespace {

using State = HeadScanner::State;

// Scans `text` whole, then again as it would arrive a byte at a time.
void ExpectScan(const HeadLimits& limits, const std::string& text, State want, size_t size) {
  HeadScanner whole(limits);
  EXPECT_EQ(whole.Scan(text), want) << text;
  HeadScanner bytes(limits);
  State got = State::kIncomplete;
  // The length of the prefix scanned so far. The second scanner sees a growing prefix rather than
  // single bytes, and the loop ends at its first answer other than incomplete, or when the text
  // runs out.
  size_t n = 0;
  while (got == State::kIncomplete && n < text.size()) got = bytes.Scan(text.substr(0, ++n));
  EXPECT_EQ(got, want) << text;
  if (want == State::kComplete) {
    EXPECT_EQ(whole.head_size(), size) << text;
    EXPECT_EQ(bytes.head_size(), size) << text;
  }
}

TEST(HeadScannerTest, FindsTheEndWithinTheLimits) {
  // The request line with CR LF takes 16 bytes and "A: " 3 more, so 45 letters make exactly 64 and
  // the head is merely incomplete, while 46 make 65 and are too many. With 42 letters the head
  // does end, but at 19 + 42 + 4 = 65 bytes, so it is refused as well. Blank lines ahead of the
  // request line do not end the head, yet they count: 4 + 16 + 2 = 22 in the third row. A third
  // field is refused without waiting for the blank line.
  const HeadLimits limits{.max_bytes = 64, .max_fields = 2};
  struct Case {
    std::string text;
    State want;
    size_t size;  // when complete
  } cases[] = {
      {"GET / HTTP/1.1\r\nA: 1\r\n\r\nGET /next", State::kComplete, 24},
      {"GET / HTTP/1.1\nA: 1\n\n", State::kComplete, 21},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::kComplete, 22},
      {"GET / HTTP/1.1\r\nA: 1\r\n", State::kIncomplete, 0},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", State::kComplete, 30},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n", State::kTooLarge, 0},
      {"GET / HTTP/1.1\r\nA: " + std::string(45, 'x'), State::kIncomplete, 0},  // 64 bytes
      {"GET / HTTP/1.1\r\nA: " + std::string(46, 'x'), State::kTooLarge, 0},
      {"GET / HTTP/1.1\r\nA: " + std::string(42, 'x') + "\r\n\r\n", State::kTooLarge, 0},
      {std::string(80, '\n'), State::kTooLarge, 0},
  };
  for (const Case& c : cases) ExpectScan(limits, c.text, c.want, c.size);
}

TEST(HeadScannerTest, ResetReadsTheNextHead) {
  HeadScanner scanner;
  std::string in = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  ASSERT_EQ(scanner.Scan(in), State::kComplete);
  // The size has to be used before Reset, and the finished head removed, so that the next scan
  // starts at GET /b.
  in.erase(0, scanner.head_size());
  scanner.Reset();
  ASSERT_EQ(scanner.Scan(in), State::kComplete);
  EXPECT_EQ(scanner.head_size(), in.size());
}

TEST(ParseRequestHeadTest, RequestLineAndFields) {
  // HTTP/1.1 keeps the connection unless the Connection list holds close, in any case of letters;
  // HTTP/1.0 closes it unless keep-alive is asked for. A Content-Length of 0, even with spaces
  // around it, means no body. HTTP/2.0 is well formed and so parses here, although the server's
  // tests expect a 505 for it.
  struct Case {
    std::string head;
    std::string method, target, version;
    bool keep_alive, has_body;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a?b=1", "HTTP/1.1", true, false},
      {"\r\nHEAD / HTTP/1.1\nConnection: Keep-Alive, CLOSE\n\n", "HEAD", "/", "HTTP/1.1", false,
       false},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", false, false},
      {"GET / HTTP/1.0\r\nconnection:keep-alive\r\n\r\n", "GET", "/", "HTTP/1.0", true, false},
      {"GET / HTTP/2.0\r\n\r\n", "GET", "/", "HTTP/2.0", false, false},
      {"POST / HTTP/1.1\r\nContent-Length:  0 \r\n\r\n", "POST", "/", "HTTP/1.1", true, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "POST", "/", "HTTP/1.1", true, true},
      {"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "POST", "/", "HTTP/1.1", true,
       true},
  };
  for (const Case& c : cases) {
    auto head = ParseRequestHead(c.head);
    // Stops the test on an error, since head is dereferenced below.
    ASSERT_TRUE(head.ok()) << c.head << head.error().Text();
    EXPECT_EQ(head->method, c.method) << c.head;
    EXPECT_EQ(head->target, c.target) << c.head;
    EXPECT_EQ(head->version, c.version) << c.head;
    EXPECT_EQ(head->keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(head->has_body, c.has_body) << c.head;
  }
}

TEST(ParseRequestHeadTest, Errors) {
  // The heads all end in a blank line, so only their content is wrong. The request line needs
  // single spaces between its three parts and none after them, no control character in the target,
  // and a version with a dot. A field needs a colon and a name without spaces, and a line that
  // continues the field before it is an error.
  struct Case {
    std::string head;
    std::string error;
  } cases[] = {
      {"GET /\r\n\r\n", "malformed request line"},
      {"GET  / HTTP/1.1\r\n\r\n", "malformed request line"},
      {"GET / HTTP/1.1 \r\n\r\n", "malformed request line"},
      {"G(T / HTTP/1.1\r\n\r\n", "malformed request line"},
      {"GET /\x01 HTTP/1.1\r\n\r\n", "malformed request line"},
      {"GET / HTTP/11\r\n\r\n", "malformed request line"},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", "malformed header field"},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "malformed header field"},
      {"GET / HTTP/1.1\r\nA b: 1\r\n\r\n", "malformed header field"},
  };
  for (const Case& c : cases) {
    auto head = ParseRequestHead(c.head);
    ASSERT_FALSE(head.ok()) << c.head;
    EXPECT_EQ(head.error().Text(), c.error) << c.head;
  }
}

}  // namespace
}  // namespace trel::usage
