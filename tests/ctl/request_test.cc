/*
 * Passes each table row to mkRequest through a FakeClient tied to a FakeServer, and judges the
 * status that comes back. A row either scripts the server's answer or makes the client fail. The
 * error text is compared in full, then the requests the server recorded are counted, which tells a
 * request refused before sending from one that was sent and failed.
 */
#include "ctl/request.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace trel::ctl::testing {
namespace {

struct RequestCase {
  const char* label;
  std::string method;
  std::string url;
  std::optional<http::Response> answer;  // nullopt: the client fails
  std::string error;                     // empty: success
  // False only in the rows whose method or URL is refused; a failing client still leaves one
  // recorded request.
  bool sent;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }

class MkRequest : public ::testing::TestWithParam<RequestCase> {};

// The query is already encoded, so the URL check below also proves that "+" and "%3D" are not
// encoded a second time.
constexpr char kUrl[] = "https://reg.example/1.0/ssh/hosts/x?hostname=a+b&tags=k%3Dv";

TEST_P(MkRequest, JudgesTheAnswer) {
  const RequestCase& c = GetParam();
  FakeServer server;
  if (c.answer) {
    server.answer = *c.answer;
  } else {
    server.failure = base::Error("Put \"https://reg.example/x\": Couldn't connect to server");
  }
  FakeClient client(&server);
  base::Status s = mkRequest(client, c.method, c.url, "", identity::Paths{});
  if (c.error.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().Text();
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // Fatal on a mismatch, because the checks below index requests[0].
  ASSERT_EQ(server.requests.size(), c.sent ? 1u : 0u);
  if (c.sent) {
    EXPECT_EQ(server.requests[0].method, c.method);
    EXPECT_EQ(server.requests[0].url, c.url);
    EXPECT_EQ(server.requests[0].body, "");
  }
}

// The rows pin both sides of the success limit: 399 passes and 400 fails. An error body is quoted
// as received, so "not found\n" keeps its newline and an empty body leaves the text ending in
// "body=".
INSTANTIATE_TEST_SUITE_P(
    Cases, MkRequest,
    ::testing::Values(
        RequestCase{"NoContent", "PUT", kUrl, http::Response{204, ""}, "", true},
        RequestCase{"OkWithBody", "DELETE", kUrl, http::Response{200, "{}"}, "", true},
        RequestCase{"UnfollowedRedirectIsSuccess", "PUT", kUrl, http::Response{302, "moved"}, "",
                    true},
        RequestCase{"LastSuccess", "PUT", kUrl, http::Response{399, ""}, "", true},
        RequestCase{"NotFoundWithBody", "PUT", kUrl, http::Response{404, "not found\n"},
                    std::string("PUT ") + kUrl + " failed: status=404, body=not found\n", true},
        RequestCase{"ErrorWithEmptyBody", "DELETE", kUrl, http::Response{400, ""},
                    std::string("DELETE ") + kUrl + " failed: status=400, body=", true},
        RequestCase{"ServerError", "PUT", kUrl, http::Response{500, "oops"},
                    std::string("PUT ") + kUrl + " failed: status=500, body=oops", true},
        RequestCase{"ClientFails", "PUT", kUrl, std::nullopt,
                    "identity client failed to make request to registration server: Put "
                    "\"https://reg.example/x\": Couldn't connect to server",
                    true},
        RequestCase{"BadMethod", "PU T", kUrl, http::Response{204, ""},
                    "error creating request: invalid method \"PU T\"", false},
        RequestCase{"BadUrl", "PUT", "https://reg.example:x/", http::Response{204, ""},
                    "error creating request: parse \"https://reg.example:x/\": invalid port "
                    "\":x\" after host",
                    false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace trel::ctl::testing
