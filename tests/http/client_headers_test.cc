// Header fields a streamed request adds and the validators it reports,
// against a raw server on 127.0.0.1 that shows what went on the wire.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "support/raw_server.h"

namespace trel::http {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<Client> PlainClient(const trel::testing::RawServer& server) {
  auto url = base::Url::Parse(server.Url("/"));
  EXPECT_TRUE(url.ok());
  auto client = NewClient({.ca_url = *url});
  EXPECT_TRUE(client.ok()) << client.error().Text();
  return std::move(client).value();
}

// The fields go out as given; the final answer's validators come back
// before its status is judged, and a 304 has no body to hand over.
TEST(ClientHeadersTest, SendsFieldsAndReportsValidators) {
  trel::testing::RawServer server(
      "HTTP/1.1 304 Not Modified\r\nETag:  W/\"v2\" \r\n"
      "last-modified: Tue, 15 Nov 1994 08:12:31 GMT\r\nConnection: close\r\n\r\n");
  ASSERT_GT(server.port(), 0);
  auto client = PlainClient(server);
  StreamHandler handler;
  handler.headers = {{"If-None-Match", "\"v1\""}, {"X-Tab", "a\tb"}};
  std::vector<std::string> seen;
  handler.on_validators = [&](const Validators& v) {
    seen.push_back("validators " + v.etag + " | " + v.last_modified);
  };
  handler.on_status = [&](long status) {
    seen.push_back("status " + std::to_string(status));
    return false;
  };
  handler.on_piece = [&](std::string_view) -> base::Status {
    seen.push_back("piece");
    return base::Status::Ok();
  };
  base::Status s = client->Stream("GET", server.Url("/list"), "", handler);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_THAT(seen, ::testing::ElementsAre("validators W/\"v2\" | Tue, 15 Nov 1994 08:12:31 GMT",
                                           "status 304"));
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_THAT(server.heads()[0], HasSubstr("\r\nIf-None-Match: \"v1\"\r\nX-Tab: a\tb\r\n"));
}

// A field that would split the request or garble its head fails the
// request before anything is sent.
TEST(ClientHeadersTest, RefusesFieldsThatCouldSplitTheRequest) {
  trel::testing::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_GT(server.port(), 0);
  auto client = PlainClient(server);
  const struct {
    HeaderField field;
    std::string want;
  } cases[] = {
      {{"If-None-Match", "\"a\"\r\nX-Evil: 1"}, R"(invalid header field "If-None-Match")"},
      {{"If-None-Match", std::string("\"a\0\"", 4)}, R"(invalid header field "If-None-Match")"},
      {{"Bad Name", "x"}, R"(invalid header field "Bad Name")"},
      {{"Bad:Name", "x"}, R"(invalid header field "Bad:Name")"},
      {{"", "x"}, R"(invalid header field "")"},
  };
  for (const auto& c : cases) {
    StreamHandler handler;
    handler.headers = {c.field};
    handler.on_status = [](long) { return true; };
    handler.on_piece = [](std::string_view) { return base::Status::Ok(); };
    base::Status s = client->Stream("GET", server.Url("/list"), "", handler);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().Text(), "Get \"" + server.Url("/list") + "\": " + c.want);
  }
  EXPECT_TRUE(server.heads().empty());
}

}  // namespace
}  // namespace trel::http
