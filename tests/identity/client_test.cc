#include "identity/client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "identity/identity.h"
#include "identity/test_server.h"
#include "support/raw_server.h"
#include "support/scoped_env.h"
#include "support/test_certs.h"

namespace trel::identity {
namespace {

using http::Client;
using trel::testing::RawServer;
using trel::testing::ScopedEnv;
using trel::testing::TempDir;
using trel::testing::TestCert;
using trel::testing::TunnelProxy;
using trel::testing::WriteTestFile;

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the backlog and then hear nothing.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  SilentListener l;
  return l.port();  // closed when `l` goes
}

// Ends the test process when a call that must end by itself has not within
// `limit`, so that a hang fails the suite instead of stalling it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s\n", what.c_str());
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

// A configuration home for the client: a test PKI, defaults.json and
// identity.json, and the identity paths naming them.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteCertPem(root_file_);
    server_.WriteCertPem(dir_.Join("server.crt"));
    server_.WriteKeyPem(dir_.Join("server.key"));
    WriteHostIdentity(intermediate_.Issue({.common_name = "host-1"}));
    WriteTestFile(identity_, R"({"type":"mTLS","crt":")" + crt_ + R"(","key":")" + key_ + R"("})");
  }
  // The host certificate followed by its intermediate, and its key.
  void WriteHostIdentity(const TestCert& leaf) {
    WriteTestFile(crt_, leaf.CertPem() + intermediate_.CertPem());
    leaf.WriteKeyPem(key_);
  }

  void WriteDefaults(const std::string& ca_url, const std::string& root) {
    WriteTestFile(defaults_, R"({"ca-url":")" + ca_url + R"(","root":")" + root + R"("})");
  }

  std::unique_ptr<Client> Load(const std::string& ca_url) {
    WriteDefaults(ca_url, root_file_);
    auto client = LoadClient(paths_);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? std::move(client).value() : nullptr;
  }

  std::unique_ptr<TestServer> Serve(const TestCert& cert, int keep_alive_max = 5) {
    cert.WriteCertPem(dir_.Join("serving.crt"));
    cert.WriteKeyPem(dir_.Join("serving.key"));
    auto server = std::make_unique<TestServer>(dir_.Join("serving.crt"), dir_.Join("serving.key"),
                                               root_file_, keep_alive_max);
    EXPECT_TRUE(server->valid());
    return server;
  }

  TempDir dir_;
  const std::string defaults_ = dir_.Join("defaults.json");
  const std::string identity_ = dir_.Join("identity.json");
  const Paths paths_{.identity_file = identity_, .defaults_file = defaults_};
  const std::string root_file_ = dir_.Join("root_ca.crt");
  const std::string crt_ = dir_.Join("host.crt");
  const std::string key_ = dir_.Join("host.key");

  const TestCert root_ = TestCert::NewCa("Client Test Root");
  const TestCert intermediate_ =
      root_.Issue({.common_name = "Client Test Intermediate", .is_ca = true});
  const TestCert server_ = root_.Issue(
      {.common_name = "server", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
};

// ---- LoadClient ----

TEST_F(ClientTest, LoadClientErrorsInOrderOfTheChecks) {
  const std::string d = defaults_;
  const std::string i = identity_;
  const std::string ok_defaults = R"({"ca-url":"https://ca.test","root":")" + root_file_ + R"("})";
  const struct {
    const char* name;
    std::optional<std::string> defaults;  // nullopt: no file
    std::optional<std::string> identity;  // nullopt: no file
    std::string want;
  } cases[] = {
      {"NoDefaultsFileBeforeIdentity", std::nullopt, std::nullopt,
       "error reading " + d + ": open " + d + ": no such file or directory"},
      {"DefaultsNotJson", "{", std::nullopt,
       "error unmarshaling " + d + ": unexpected end of JSON input"},
      {"DefaultsNotObject", "[1]", std::nullopt,
       "error unmarshaling " + d +
           ": json: cannot unmarshal array into \"defaults\" of type object"},
      {"BothMissingNamesCaUrl", "{}", std::nullopt,
       "error validating " + d + ": missing or invalid `ca-url` property"},
      {"NullDefaults", "null", std::nullopt,
       "error validating " + d + ": missing or invalid `ca-url` property"},
      {"NoRoot", R"({"ca-url":"https://ca.test"})", std::nullopt,
       "error validating " + d + ": missing or invalid `root` property"},
      {"EmptyRoot", R"({"ca-url":"https://ca.test","root":""})", std::nullopt,
       "error validating " + d + ": missing or invalid `root` property"},
      {"BadCaUrl", R"({"ca-url":"https://ca.test/\u0001","root":"r"})", std::nullopt,
       "error validating " + d +
           ": parse \"https://ca.test/\\x01\": net/url: invalid control character in URL"},
      {"NoIdentityFile", ok_defaults, std::nullopt,
       "error reading " + i + ": open " + i + ": no such file or directory"},
      {"InvalidIdentity", ok_defaults, R"({"type":"mTLS","crt":")" + crt_ + R"("})",
       "error validating " + i + ": identity.key cannot be empty"},
      {"TunnelIdentity", ok_defaults, R"({"type":"tTLS","host":"tunnel"})",
       "unsupported identity tTLS: only mTLS is currently supported"},
      {"EmptyIdentityType", ok_defaults, "{}",
       "unsupported identity : only mTLS is currently supported"},
      {"RootFileMissing", R"({"ca-url":"https://ca.test","root":"no-such-root.crt"})",
       R"({"type":"mTLS","crt":")" + crt_ + R"(","key":")" + key_ + R"("})",
       "error loading no-such-root.crt: open no-such-root.crt: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(defaults_);
    std::filesystem::remove(identity_);
    if (c.defaults) WriteTestFile(defaults_, *c.defaults);
    if (c.identity) WriteTestFile(identity_, *c.identity);
    auto client = LoadClient(paths_);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Text(), c.want);
  }
}

TEST_F(ClientTest, LoadClientSucceeds) {
  // Keys match without regard to case; a URL without scheme gets https.
  WriteTestFile(defaults_, R"({"CA-URL":"//127.0.0.1:8443/api","Root":")" + root_file_ + R"("})");
  auto client = LoadClient(paths_);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ((*client)->ca_url().ToString(), "https://127.0.0.1:8443/api");
  auto ref = base::Url::Parse("ssh/sessions");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ((*client)->ResolveReference(*ref).ToString(), "https://127.0.0.1:8443/ssh/sessions");

  // Neither a root file without certificates nor an expired key pair stops it.
  WriteTestFile(root_file_, "no certificates here\n");
  WriteHostIdentity(intermediate_.Issue({.not_after = -std::chrono::hours(1)}));
  EXPECT_TRUE(LoadClient(paths_).ok());
}

// ---- Requests ----

TEST_F(ClientTest, RoundTripWithMutualTls) {
  auto server = Serve(server_);
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);

  auto put = client->Do("PUT", server->Url("/1.0/ssh/hosts/h?hostname=web1"), "");
  ASSERT_TRUE(put.ok()) << put.error().Text();
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "ok");

  auto del = client->Do("DELETE", server->Url("/1.0/ssh/hosts/h"), "");
  ASSERT_TRUE(del.ok()) << del.error().Text();

  auto missing = client->Do("GET", server->Url("/status/404/no-such-host"), "");
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no-such-host");

  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/1.0/ssh/hosts/h");
  // The server trusts only the root: the intermediate came with the leaf.
  EXPECT_EQ(seen[0].client_subject, "host-1");
  EXPECT_EQ(seen[0].client_intermediates, 1);
  // An empty PUT announces its length and nothing else about a body.
  EXPECT_EQ(seen[0].headers["content-length"], "0");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[0].headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].headers.count("content-length"), 0u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].headers.count("content-length"), 0u);
  // One connection served all three.
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST_F(ClientTest, RenewedCertificateIsPresentedOnTheNextConnection) {
  auto server = Serve(server_, /*keep_alive_max=*/1);  // one request a connection
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Do("GET", server->Url("/one"), "").ok());
  WriteHostIdentity(intermediate_.Issue({.common_name = "host-renewed"}));
  auto second = client->Do("GET", server->Url("/two"), "");
  ASSERT_TRUE(second.ok()) << second.error().Text();

  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].client_subject, "host-1");
  EXPECT_EQ(seen[1].client_subject, "host-renewed");
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(ClientTest, ServerMustBeTrustedForTheRequestedHost) {
  const TestCert other_root = TestCert::NewCa("Other Root");
  const struct {
    const char* name;
    TestCert server_cert;
    std::string root_file_content;
    std::string want;
  } cases[] = {
      {"AnotherRoot", other_root.Issue({.common_name = "server", .ip_addresses = {"127.0.0.1"}}),
       root_.CertPem(), "SSL certificate problem: unable to get local issuer certificate"},
      {"OtherHostName", root_.Issue({.common_name = "server", .dns_names = {"other.test"}}),
       root_.CertPem(), "no alternative certificate subject name matches target host name"},
      // No certificate in the root file: the system store, which knows
      // nothing of the test root.
      {"SystemStore", server_, "# no certificates\n", "SSL certificate problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.server_cert);  // trusts the root for clients in any case
    WriteTestFile(root_file_, c.root_file_content);
    auto client = Load(server->Url("/"));
    ASSERT_NE(client, nullptr);
    auto got = client->Do("PUT", server->Url("/x"), "");
    ASSERT_FALSE(got.ok());
    const std::string prefix = "Put \"" + server->Url("/x") + "\": ";
    EXPECT_EQ(got.error().Text().substr(0, prefix.size()), prefix) << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    EXPECT_TRUE(server->seen().empty());
    root_.WriteCertPem(root_file_);
  }
}

TEST_F(ClientTest, KeyPairFailureAtHandshakeIsTheRequestError) {
  auto server = Serve(server_);
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);
  std::filesystem::remove(key_);
  auto got = client->Do("GET", server->Url("/"), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Get \"" + server->Url("/") +
                                    "\": error loading identity certificate: open " + key_ +
                                    ": no such file or directory");
}

// What Client::Stream hands over for a GET: the status, how often it came,
// and the body's pieces joined; or the request's error.
struct Streamed {
  long status = 0;
  int statuses = 0;
  std::string body;
};
base::Result<Streamed> StreamGet(http::Client& client, const std::string& url) {
  Streamed got;
  http::StreamHandler handler;
  handler.on_status = [&got](long status) {
    got.status = status;
    ++got.statuses;
    return true;
  };
  handler.on_piece = [&got](std::string_view piece) {
    EXPECT_LE(piece.size(), size_t{64} << 10);
    got.body.append(piece);
    return base::Status::Ok();
  };
  TREL_RETURN_IF_ERROR(client.Stream("GET", url, "", handler));
  return got;
}

TEST_F(ClientTest, Redirects) {
  auto server = Serve(server_);
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);

  auto kept = client->Do("PUT", server->Url("/redirect/307/kept"), "");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  auto permanent = client->Do("DELETE", server->Url("/redirect/308/permanent"), "");
  ASSERT_TRUE(permanent.ok()) << permanent.error().Text();
  auto other = client->Do("PUT", server->Url("/redirect/303/other"), "");
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(other->status, 200);

  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "PUT /kept");
  EXPECT_EQ(seen[1].headers["content-length"], "0");
  EXPECT_EQ(seen[3].method + " " + seen[3].path, "DELETE /permanent");
  EXPECT_EQ(seen[5].method + " " + seen[5].path, "GET /other");

  // Streamed, only the final answer is handed over.
  auto streamed = StreamGet(*client, server->Url("/redirect/303/other"));
  ASSERT_TRUE(streamed.ok()) << streamed.error().Text();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->statuses, 1);
  auto streamed_loop = StreamGet(*client, server->Url("/loop"));
  ASSERT_FALSE(streamed_loop.ok());
  EXPECT_EQ(streamed_loop.error().Text(),
            "Get \"" + server->Url("/loop") + "\": stopped after 10 redirects");
  const size_t before_loop = server->seen().size();

  auto loop = client->Do("PUT", server->Url("/loop"), "");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Text(),
            "Put \"" + server->Url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server->seen().size(), before_loop + 11u);
}

TEST_F(ClientTest, FailuresNameMethodAndUrl) {
  const int port = ClosedPort();
  auto client = Load("https://127.0.0.1:" + std::to_string(port));
  ASSERT_NE(client, nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/1.0/ssh/hosts/h";
  auto got = client->Do("DELETE", url, "");
  ASSERT_FALSE(got.ok());
  const std::string prefix = "Delete \"" + url + "\": ";
  EXPECT_EQ(got.error().Text().substr(0, prefix.size()), prefix) << got.error().Text();
  EXPECT_GT(got.error().Text().size(), prefix.size());
}

TEST_F(ClientTest, TimeoutBoundsTheWholeRequest) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto client = Load(url);
  ASSERT_NE(client, nullptr);
  client->SetTimeout(std::chrono::milliseconds(300));
  auto got = client->Do("PUT", url, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Put \"" + url + "\": request timed out after 300 ms");
}

TEST_F(ClientTest, TimeoutHoldsAgainstAnEndlessStreamOfInterimAnswers) {
  // Sent in batches that keep the socket full, so that no read ever waits
  // for its bytes: the deadline must hold without a wait.
  std::string batch;
  for (int i = 0; i < 4096; ++i) batch += "HTTP/1.1 100 Continue\r\n\r\n";
  RawServer raw(batch, "", "", RawServer::Repeat::kForever);
  ASSERT_GT(raw.port(), 0);
  auto client = Load(raw.Url("/"));
  ASSERT_NE(client, nullptr);
  client->SetTimeout(std::chrono::milliseconds(1000));
  Watchdog watchdog(std::chrono::seconds(30), "an endless answer outlived the time limit");
  auto got = client->Do("GET", raw.Url("/x"), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Get \"" + raw.Url("/x") + "\": request timed out after 1000 ms");
}

TEST_F(ClientTest, RedirectFromHttpsToPlainHttpIsRefused) {
  RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_GT(plain.port(), 0);
  const std::string to = plain.Url("/1.0/ssh/hosts/h/users");
  RawServer tls("HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n",
                dir_.Join("server.crt"), dir_.Join("server.key"));
  ASSERT_GT(tls.port(), 0);
  auto client = Load(tls.Url("/"));
  ASSERT_NE(client, nullptr);
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    auto got = client->Do(method, tls.Url("/1.0/ssh/hosts/h/users"), "");
    ASSERT_FALSE(got.ok());
    const std::string op = method == std::string("GET") ? "Get" : "Put";
    EXPECT_EQ(got.error().Text(), op + " \"" + to + "\": refusing redirect from https to http");
  }
  EXPECT_EQ(tls.heads().size(), 2u);
  EXPECT_TRUE(plain.heads().empty());
}

// ---- Answers ----

TEST_F(ClientTest, BodiesAreBoundedByTheLimit) {
  auto server = Serve(server_);
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);
  const struct {
    std::string path;
    std::optional<size_t> limit;  // nullopt: the default of a new client
    std::string want_error;       // empty: the whole body arrives
  } cases[] = {
      {"/bytes/1048576", std::nullopt, ""},
      {"/bytes/1048577", std::nullopt, "response body exceeds the limit of 1 MiB"},
      {"/chunked/1048577", std::nullopt, "response body exceeds the limit of 1 MiB"},
      {"/bytes/100", 100, ""},
      {"/bytes/101", 100, "response body exceeds the limit of 100 bytes"},
      {"/chunked/2500", 2500, ""},
      {"/chunked/2501", 2500, "response body exceeds the limit of 2500 bytes"},
      {"/bytes/3000", 2048, "response body exceeds the limit of 2 KiB"},
      // A failed answer leaves no broken connection behind.
      {"/bytes/5", 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.limit) client->SetBodyLimit(*c.limit);
    auto got = client->Do("GET", server->Url(c.path), "");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->body.size(), std::stoul(c.path.substr(c.path.rfind('/') + 1)));
      // Room for a parser that reads past the end, so it need not copy.
      EXPECT_GE(got->body.capacity(), got->body.size() + http::kBodySpare);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "Get \"" + server->Url(c.path) + "\": " + c.want_error);
    }
    // Streamed: the same bytes, or the same error.
    auto streamed = StreamGet(*client, server->Url(c.path));
    if (c.want_error.empty()) {
      ASSERT_TRUE(streamed.ok()) << streamed.error().Text();
      EXPECT_EQ(streamed->body, got->body);
    } else {
      ASSERT_FALSE(streamed.ok());
      EXPECT_EQ(streamed.error().Text(), got.error().Text());
    }
  }
}

// An answer the caller does not need goes through the loaded client's own
// discarding reader: past the body limit it is cut, not an error, as it
// would be read whole through Do.
TEST_F(ClientTest, DiscardedBodiesAreCutNotLimited) {
  auto server = Serve(server_);
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);
  for (const std::string path : {"/bytes/3000000", "/chunked/3000000"}) {
    SCOPED_TRACE(path);
    auto got = client->DoDiscard("GET", server->Url(path), "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->cut);
    EXPECT_EQ(got->body.size(), http::kDiscardBound);
  }
}

// A streamed answer whose body is not wanted (a 404 of a user list, an
// error status) is dropped past its start, whatever its length and the
// body limit, and the next request goes on a new connection.
TEST_F(ClientTest, UnwantedStreamedBodiesAreCut) {
  auto server = Serve(server_);
  auto client = Load(server->Url("/"));
  ASSERT_NE(client, nullptr);
  client->SetBodyLimit(1000);
  for (const std::string path : {"/bytes/3000000", "/chunked/3000000", "/bytes/10"}) {
    SCOPED_TRACE(path);
    int statuses = 0;
    http::StreamHandler handler;
    handler.on_status = [&statuses](long) {
      ++statuses;
      return false;
    };
    handler.on_piece = [](std::string_view) -> base::Status {
      ADD_FAILURE() << "an unwanted body was handed over";
      return base::Status::Ok();
    };
    base::Status s = client->Stream("GET", server->Url(path), "", handler);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(statuses, 1);
    auto next = client->Do("GET", server->Url("/bytes/5"), "");
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(next->body.size(), 5u);
  }
}

TEST_F(ClientTest, UploadCutShortByTheServerFailsOnlyTheRequest) {
  // The server answers and hangs up without reading the body: the writes
  // that follow must fail the request rather than raise SIGPIPE and end the
  // process.
  RawServer raw("HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\n",
                dir_.Join("server.crt"), dir_.Join("server.key"));
  ASSERT_GT(raw.port(), 0);
  auto client = Load(raw.Url("/"));
  ASSERT_NE(client, nullptr);
  const std::string body(16 << 20, 'x');
  auto got = client->Do("PUT", raw.Url("/upload"), body);
  if (got.ok()) {
    EXPECT_EQ(got->status, 413);
  }
  ASSERT_EQ(raw.heads().size(), 1u);
  EXPECT_NE(raw.heads()[0].find("Content-Length: 16777216\r\n"), std::string::npos);
}

TEST_F(ClientTest, AnswersAreReadAsTheirFramingSays) {
  const struct {
    const char* name;
    std::string answer;
    int want_status;
    std::string want;  // the body, or the error reason when want_status is 0
  } cases[] = {
      {"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", 200, "hello"},
      {"UntilCloseOverLimit", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdefg", 0,
       "response body exceeds the limit of 16 bytes"},
      {"Http10", "HTTP/1.0 201 Created\r\n\r\nold", 201, "old"},
      {"InterimAnswerSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204,
       ""},
      {"ChunkedWithExtensionAndTrailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       200, "hello world"},
      {"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "malformed HTTP response"},
      {"TruncatedBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0,
       "connection closed in the middle of the body"},
      {"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       0, "malformed HTTP header"},
      {"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0,
       "malformed chunk size"},
      // 2^64 + 2 and far beyond: no wrapping round into a small size.
      {"ChunkSizeOverflowing64Bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000002\r\nok\r\n0\r\n\r\n",
       0, "malformed chunk size"},
      {"ChunkSizeFarPast64Bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'f') +
           "\r\nok\r\n0\r\n\r\n",
       0, "malformed chunk size"},
      {"ChunkedAndLength",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "2\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       0, "malformed HTTP response: both Transfer-Encoding and Content-Length"},
      {"ClosedBeforeAnswer", "", 0, "connection closed before the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.answer);
    ASSERT_GT(raw.port(), 0);
    auto client = Load(raw.Url("/"));
    ASSERT_NE(client, nullptr);
    client->SetBodyLimit(16);
    auto got = client->Do("GET", raw.Url("/x?a=1"), "");
    if (c.want_status == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "Get \"" + raw.Url("/x?a=1") + "\": " + c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->status, c.want_status);
      EXPECT_EQ(got->body, c.want);
      EXPECT_GE(got->body.capacity(), got->body.size() + http::kBodySpare);
    }
    ASSERT_FALSE(raw.heads().empty());
    EXPECT_EQ(raw.heads()[0],
              "GET /x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) + "\r\n\r\n");
    // Streamed: the same status and bytes, or the same error.
    auto streamed = StreamGet(*client, raw.Url("/x?a=1"));
    if (c.want_status == 0) {
      ASSERT_FALSE(streamed.ok());
      EXPECT_EQ(streamed.error().Text(), got.error().Text());
    } else {
      ASSERT_TRUE(streamed.ok()) << streamed.error().Text();
      EXPECT_EQ(streamed->status, c.want_status);
      EXPECT_EQ(streamed->body, c.want);
    }
  }
}

TEST_F(ClientTest, ConnectionClosedByTheServerIsReplaced) {
  // Every connection serves one answer and closes without saying so.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto client = Load(raw.Url("/"));
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto got = client->Do("PUT", raw.Url("/"), "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->body, "ok");
  }
  EXPECT_EQ(raw.heads().size(), 3u);
}

// ---- Proxy ----

TEST_F(ClientTest, RequestsGoThroughTheProxyOfTheEnvironment) {
  const int proxy_port = ClosedPort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  ScopedEnv a("HTTPS_PROXY", proxy.c_str()), b("https_proxy", nullptr), c("NO_PROXY", "skip.test"),
      d("no_proxy", nullptr);
  auto server = Serve(server_);  // outlives the client's connection to it
  // Names under .invalid never resolve: only the proxy can be reached.
  auto client = Load("https://trel.invalid");
  ASSERT_NE(client, nullptr);
  auto via_proxy = client->Do("GET", "https://trel.invalid/x", "");
  ASSERT_FALSE(via_proxy.ok());
  EXPECT_NE(via_proxy.error().Text().find("port " + std::to_string(proxy_port)), std::string::npos)
      << via_proxy.error().Text();

  // Loopback targets are reached directly.
  auto direct = client->Do("GET", server->Url("/"), "");
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
}

TEST_F(ClientTest, TunnelsThroughTheProxy) {
  auto server = Serve(root_.Issue({.common_name = "server", .dns_names = {"reg.test"}}));
  TunnelProxy proxy(server->port());
  ASSERT_GT(proxy.port(), 0);
  const std::string proxy_url = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv a("HTTPS_PROXY", proxy_url.c_str()), b("https_proxy", nullptr), c("NO_PROXY", nullptr),
      d("no_proxy", nullptr);
  auto client = Load("https://reg.test");
  ASSERT_NE(client, nullptr);
  auto one = client->Do("PUT", "https://reg.test/one", "");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->body, "ok");
  auto two = client->Do("GET", "https://reg.test/two", "");
  ASSERT_TRUE(two.ok()) << two.error().Text();

  // One tunnel carried both requests, with the client certificate inside.
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0],
            "CONNECT reg.test:443 HTTP/1.1\r\nHost: reg.test:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].client_subject, "host-1");
  EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
}

TEST_F(ClientTest, RefusedTunnelIsTheRequestError) {
  TunnelProxy proxy(/*target_port=*/1, /*status=*/403);
  const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv a("HTTPS_PROXY", proxy_url.c_str()), b("https_proxy", nullptr), c("NO_PROXY", nullptr),
      d("no_proxy", nullptr);
  auto client = Load("https://reg.test");
  ASSERT_NE(client, nullptr);
  auto got = client->Do("DELETE", "https://reg.test/x", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "Delete \"https://reg.test/x\": CONNECT tunnel failed, response 403");
}

}  // namespace
}  // namespace trel::identity
