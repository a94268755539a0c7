#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/big_answer_server.h"
#include "http/client.h"
#include "support/test_certs.h"

namespace trel::http {
namespace {

using testing::BigAnswer;
using testing::BigAnswerServer;
using testing::TestCert;

// A client that trusts `root` alone, with the daemon's large body limit so
// that only the discarding bounds what is read.
std::unique_ptr<Client> ClientFor(const TestCert& root, const BigAnswerServer& server) {
  ossl::X509StorePtr roots(X509_STORE_new());
  EXPECT_EQ(X509_STORE_add_cert(roots.get(), root.cert()), 1);
  auto url = base::Url::Parse(server.Url("/"));
  EXPECT_TRUE(url.ok());
  auto client = NewClient({.ca_url = *url, .roots = std::move(roots)});
  EXPECT_TRUE(client.ok()) << client.error().Text();
  (*client)->SetBodyLimit(size_t{4} << 30);
  return std::move(client).value();
}

// A 300 MB answer, framed by its length or chunked, costs the client the
// bound and not the body: the peak of this process's memory moves by a few
// MiB at most (the whole body held would be 300 MiB, or more for chunks).
// The status comes back, the start of the body with it, and the connection,
// left in the middle of the body, is not used again.
TEST(ClientDiscardTest, HugeAnswersAreReadInBoundedMemory) {
  const TestCert root = TestCert::NewCa();
  const size_t huge = size_t{300} << 20;
  const struct {
    const char* name;
    BigAnswer answer;
  } cases[] = {
      {"Length", {.status = 200, .body_bytes = huge}},
      {"Chunked", {.status = 200, .body_bytes = huge, .chunked = true}},
      {"RefusedWithLength", {.status = 400, .body_bytes = huge}},
      {"RefusedChunked", {.status = 400, .body_bytes = huge, .chunked = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BigAnswerServer server(root, c.answer);
    auto client = ClientFor(root, server);
    const bool measured = testing::ResetPeakMemory();
    const size_t before = testing::PeakMemory();
    auto got = client->DoDiscard("PUT", server.Url("/ssh/sessions"), "");
    const size_t grown = testing::PeakMemory() - before;
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, c.answer.status);
    EXPECT_EQ(got->body, std::string(kDiscardBound, 'x'));
    EXPECT_TRUE(got->cut);
    if (measured) {
      EXPECT_LT(grown, size_t{16} << 20);
    }
    EXPECT_LT(server.body_bytes_sent(), huge);

    // The next request goes on a new connection.
    got = client->DoDiscard("PUT", server.Url("/ssh/sessions"), "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(server.connections(), 2);
  }
}

// A body within the bound is read to its end and kept whole, whatever the
// client's body limit: the discarding has its own.
TEST(ClientDiscardTest, BodiesWithinTheBoundAreKeptWhole) {
  const TestCert root = TestCert::NewCa();
  const struct {
    const char* name;
    BigAnswer answer;
  } cases[] = {
      {"Empty", {.status = 204}},
      {"Short", {.status = 400, .body_bytes = 10}},
      {"AtTheBound", {.status = 200, .body_bytes = kDiscardBound}},
      {"AtTheBoundChunked", {.status = 200, .body_bytes = kDiscardBound, .chunked = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BigAnswerServer server(root, c.answer);
    auto client = ClientFor(root, server);
    client->SetBodyLimit(4);
    auto got = client->DoDiscard("PUT", server.Url("/x"), "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, c.answer.status);
    EXPECT_EQ(got->body, std::string(c.answer.body_bytes, 'x'));
    EXPECT_FALSE(got->cut);
    EXPECT_GE(got->body.capacity(), got->body.size() + kBodySpare);
  }
}

}  // namespace
}  // namespace trel::http
