/*
 * Sends real HTTP requests over the loopback address to the handlers that InstallRoutes puts on a
 * server, then checks the answers, the inventory and the two logs. Start() installs the routes,
 * binds a free port and serves from runner_; Run() makes one request and compares status and body.
 * Options and stats_ have to be settled before Start(), which passes them on once, while host list
 * files may appear later. TearDown() stops the server and joins its thread before it removes the
 * directory.
 */
#include "regserver/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unique_fd.h"

namespace trel::regserver {
namespace {

// The lower-case form with hyphens, which is also the key under which the inventory holds the
// host.
constexpr char kId[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

struct Call {
  // Run() knows GET and PUT; other text is sent as DELETE.
  const char* method;
  std::string target;
  int status;
  std::string body;  // expected answer body; not checked when empty
};

// The routes on a plain HTTP server on 127.0.0.1 (TLS is the program's
// business and tested with it).
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trel-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The layout needs its directory, which is known only now, hence the std::optional member.
    layout_.emplace(tmpl);
    auto inv = Inventory::Open(layout_->Inventory());
    ASSERT_TRUE(inv.ok());
    inventory_ = std::move(*inv);
    auto log = RequestLog::Open(layout_->RequestLog(), -1);
    ASSERT_TRUE(log.ok());
    log_ = std::move(*log);
  }

  void TearDown() override {
    // A test that never called Start() has no thread to join. Otherwise the server must be seen
    // running first: a stop() that came before the listening loop had begun could be missed, and
    // join() would then wait for ever.
    if (runner_.joinable()) {
      while (!server_.is_running()) std::this_thread::yield();
      server_.stop();
      runner_.join();
    }
    std::filesystem::remove_all(layout_->dir());
  }

  // The handlers get plain pointers to the log and the stats, and the fixture keeps ownership.
  // With stats_ unset the pointer is null and no requests are measured.
  void Start(const RouteOptions& options = {}) {
    InstallRoutes(server_, *inventory_, *layout_, options, log_.get(), stats_.get());
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The port is bound and known before the thread starts, so a request sent straight away waits
    // in the socket's backlog until the loop accepts it.
    runner_ = std::thread([this] { server_.listen_after_bind(); });
  }

  // Uses a new client each time, so calls share no connection. A failing ASSERT leaves only this
  // method; the calling test goes on with its next request, and the trace tells which one failed.
  void Run(const Call& c) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    httplib::Client client("127.0.0.1", port_);
    httplib::Result res = std::string(c.method) == "GET"   ? client.Get(c.target)
                          : std::string(c.method) == "PUT" ? client.Put(c.target, "", "text/plain")
                                                           : client.Delete(c.target);
    // A false result means that no HTTP answer came at all, which is different from an answer with
    // an error status.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }

  static std::string SessionQuery(const std::string& host = kId) {
    // The timestamp decodes to "2024-03-19 01:13:06 +0000 UTC": `+` stands for a space, %3A for a
    // colon and %2B for a plus sign. An empty `host` leaves the key in the query with no value,
    // which is not the same as a missing key.
    return "?host=" + host +
           "&user=alice&timestamp=2024-03-19+01%3A13%3A06+%2B0000+UTC&boot_id=b"
           "&session_id=7";
  }

  std::optional<StateLayout> layout_;
  std::unique_ptr<Inventory> inventory_;
  std::unique_ptr<RequestLog> log_;
  std::unique_ptr<RequestStats> stats_;  // set before Start() to measure
  httplib::Server server_;
  std::thread runner_;
  int port_ = 0;
};

TEST_F(RoutesTest, HostRegistration) {
  Start();
  const std::string host = std::string("/1.0/ssh/hosts/") + kId;
  // One valid registration, then five that must be refused. The tags of the first decode to
  // "a=b,c=d" and are split at the comma into two. The length in the UUID error is that of
  // "not-a-uuid", 10 characters.
  const Call calls[] = {
      {"PUT", host + "?bastion=gw&hostname=web1&is-bastion=true&tags=a%3Db%2Cc%3Dd", 204},
      {"PUT", "/1.0/ssh/hosts/not-a-uuid?hostname=x", 400,
       "invalid host ID: invalid UUID length: 10"},
      {"PUT", host, 400, "missing query parameter \"hostname\""},
      {"PUT", host + "?hostname=", 400, "empty hostname"},
      {"PUT", host + "?hostname=a&hostname=b", 400, "repeated query parameter \"hostname\""},
      {"PUT", host + "?hostname=a&is-bastion=yes", 400, "invalid is-bastion value \"yes\""},
  };
  for (const Call& c : calls) Run(c);

  const InventoryState state = inventory_->Snapshot();
  // Four of the refused requests named the same host, so the record must still be exactly what the
  // first one wrote.
  ASSERT_EQ(state.hosts.size(), 1u);
  EXPECT_EQ(state.hosts.at(kId),
            (HostRecord{
                .hostname = "web1", .bastion = "gw", .is_bastion = true, .tags = {"a=b", "c=d"}}));

  // Another text form of the same UUID names the same host.
  Run({"DELETE", "/1.0/ssh/hosts/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", 204});
  // The usual form now finds nothing, which shows that the braced upper-case form above removed
  // this very entry.
  Run({"DELETE", host, 404, "host not registered"});
  EXPECT_TRUE(inventory_->Snapshot().hosts.empty());
}

TEST_F(RoutesTest, SessionReportsOnEveryRoute) {
  Start();
  for (const std::string path :
       {"/ssh/sessions", "/1.0/ssh/sessions", "/1.0/ssh/sessions/substitute"}) {
    SCOPED_TRACE(path);
    // The substitute route differs in two ways: it needs `remote_user`, and it sets the flag on
    // the stored record.
    const bool substitute = path.find("substitute") != std::string::npos;
    const std::string extra = substitute ? "&remote_user=bob" : "";
    Run({"PUT", path + SessionQuery() + extra, 204});
    ASSERT_EQ(inventory_->Snapshot().sessions.size(), 1u);
    EXPECT_EQ(inventory_->Snapshot().sessions[0].substitute, substitute);
    // Closing may come without a host.
    Run({"DELETE", path + SessionQuery("") + extra, 204});
    // Closing the same session again finds nothing, so a close is not silently repeatable.
    Run({"DELETE", path + SessionQuery("") + extra, 404, "session not open"});
    EXPECT_TRUE(inventory_->Snapshot().sessions.empty());
  }
}

TEST_F(RoutesTest, SessionReportsNeedTheirKeys) {
  Start();
  for (const char* key : {"host", "user", "timestamp", "boot_id", "session_id"}) {
    std::string query = SessionQuery();
    const size_t at = query.find(std::string(key) + "=");
    const size_t end = query.find('&', at);
    // Cuts the key, its value and the `&` after it: for `user` that is "user=alice&". `session_id`
    // comes last with no `&` behind it, so there the cut runs to the end of the string.
    query.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    Run({"PUT", "/ssh/sessions" + query, 400,
         std::string("missing query parameter \"") + key + "\""});
  }
  Run({"PUT", "/1.0/ssh/sessions/substitute" + SessionQuery(), 400,
       "missing query parameter \"remote_user\""});
  // An empty host is refused when opening a session, though closing one accepts it.
  Run({"PUT", "/ssh/sessions" + SessionQuery(""), 400, "empty host"});
  EXPECT_TRUE(inventory_->Snapshot().sessions.empty());
}

TEST_F(RoutesTest, HostListsComeFromFiles) {
  Start();
  Run({"GET", std::string("/1.0/ssh/hosts/") + kId + "/users", 404});
  // The server is already running when the file is made, so the 200 below shows that lists are
  // looked up at request time and not loaded by Start().
  ASSERT_TRUE(base::MkdirAll(layout_->dir() + "/hosts/" + kId, 0755).ok());
  ASSERT_TRUE(
      base::WriteFile(layout_->HostFile(kId, "users.json"), "{\"posix_users\": []}", 0644).ok());
  Run({"GET", std::string("/1.0/ssh/hosts/") + kId + "/users", 200, "{\"posix_users\": []}"});
  // Each list has a file of its own; having `users.json` does not make the others exist.
  Run({"GET", std::string("/1.0/ssh/hosts/") + kId + "/sudoers", 404});
  // A host ID of `..` is answered with 400, unlike the 404 for a valid host without a list.
  Run({"GET", "/1.0/ssh/hosts/../users", 400});
}

TEST_F(RoutesTest, ForcedStatusAppliesByPathPrefix) {
  RouteOptions options;
  options.forced = {{503, "/1.0/ssh/hosts/"}};
  Start(options);
  Run({"PUT", std::string("/1.0/ssh/hosts/") + kId + "?hostname=h", 503, "forced status 503"});
  Run({"PUT", "/ssh/sessions" + SessionQuery(), 204});
  // The forced answer takes the place of the normal handling, so the host was not registered. The
  // request is logged all the same, with the forced status.
  EXPECT_TRUE(inventory_->Snapshot().hosts.empty());
  auto log = base::ReadFile(layout_->RequestLog());
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, ::testing::HasSubstr("?hostname=h 503 client="));
}

TEST_F(RoutesTest, EveryRequestIsLoggedOnOneLine) {
  Start();
  Run({"PUT", std::string("/1.0/ssh/hosts/") + kId + "?hostname=web1", 204});
  Run({"GET", "/nowhere?x=1", 404});
  // Reading at once relies on a line being in the file by the time the client has its answer.
  auto log = base::ReadFile(layout_->RequestLog());
  ASSERT_TRUE(log.ok());
  // MatchesRegex has to match the whole text, so a third line or a missing newline fails. A path
  // that no route serves is logged like the others.
  EXPECT_THAT(*log, ::testing::MatchesRegex(
                        "[0-9/]{10} [0-9:]{8} PUT /1.0/ssh/hosts/[-0-9a-f]{36}\\?hostname=web1 204 "
                        "client=\"\"\n"
                        "[0-9/]{10} [0-9:]{8} GET /nowhere\\?x=1 404 client=\"\"\n"));
}

TEST_F(RoutesTest, EtagsCanBeTurnedOff) {
  ASSERT_TRUE(base::MkdirAll(layout_->dir() + "/hosts/" + kId, 0755).ok());
  const std::string body = "{\"posix_users\": []}";
  ASSERT_TRUE(base::WriteFile(layout_->HostFile(kId, "users.json"), body, 0644).ok());
  const std::string etag = BodyEtag(body);
  ASSERT_FALSE(etag.empty());
  struct Case {
    bool etags;
    // The strings borrow from `etag`, which outlives the table.
    const char* if_none_match;  // nullptr: not sent
    int status;
    std::string etag_header;
  };
  for (const Case& c : std::vector<Case>{
           {true, nullptr, 200, etag},
           {true, etag.c_str(), 304, etag},
           {true, "*", 304, etag},
           {false, nullptr, 200, ""},
           {false, etag.c_str(), 200, ""},
           {false, "*", 200, ""},
       }) {
    SCOPED_TRACE(::testing::Message() << "etags=" << c.etags << " If-None-Match="
                                      << (c.if_none_match ? c.if_none_match : "(none)"));
    // Options are fixed when the routes are installed, so each case gets its own server. The
    // fixture's server stays unused, and the request log is left out by passing null.
    httplib::Server server;
    RouteOptions options;
    options.etags = c.etags;
    InstallRoutes(server, *inventory_, *layout_, options, nullptr);
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread runner([&server] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers;
    if (c.if_none_match) headers.emplace("If-None-Match", c.if_none_match);
    httplib::Result res = client.Get(std::string("/1.0/ssh/hosts/") + kId + "/users", headers);
    while (!server.is_running()) std::this_thread::yield();
    // Stopping and joining come before the ASSERT on the result: leaving the loop with a thread
    // still joinable would end the whole program.
    server.stop();
    runner.join();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("ETag"), c.etag_header);
    // A 304 carries the tag but no body. With tags off, If-None-Match is ignored, even `*`, and
    // the full body is sent.
    EXPECT_EQ(res->body, c.status == 200 ? body : "");
  }
}

TEST_F(RoutesTest, StatsLogHasALinePerRequestWithTheBodyBytes) {
  ASSERT_TRUE(base::MkdirAll(layout_->dir() + "/hosts/" + kId, 0755).ok());
  const std::string body = "{\"posix_users\": [1, 2, 3]}";
  ASSERT_TRUE(base::WriteFile(layout_->HostFile(kId, "users.json"), body, 0644).ok());
  auto stats = RequestStats::Open(layout_->dir() + "/stats.log");
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  // Has to happen before Start(), which hands the pointer to the routes.
  stats_ = std::move(*stats);
  Start();
  // Together with `after`, this brackets the time stamps that the log may hold.
  const auto before = std::chrono::system_clock::now();
  const std::string users = std::string("/1.0/ssh/hosts/") + kId + "/users";
  Run({"GET", users + "?x=1", 200, body});
  {
    // Run() sends no request headers, so this request needs a client of its own.
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(users, {{"If-None-Match", BodyEtag(body)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
  }
  Run({"PUT", std::string("/1.0/ssh/hosts/") + kId + "?hostname=h", 204});
  Run({"GET", std::string("/1.0/ssh/hosts/") + kId + "/sudoers", 404, "no such list"});
  const auto after = std::chrono::system_clock::now();

  auto text = base::ReadFile(layout_->dir() + "/stats.log");
  ASSERT_TRUE(text.ok());
  // The query is left out of the path, unlike in the request log. The last number counts body
  // bytes actually sent: 0 for the 304 although the list has 26 bytes, and 12 for the text "no
  // such list".
  const std::vector<std::string> want = {
      "GET " + users + " 200 " + std::to_string(body.size()),
      "GET " + users + " 304 0",
      std::string("PUT /1.0/ssh/hosts/") + kId + " 204 0",
      std::string("GET /1.0/ssh/hosts/") + kId + "/sudoers 404 12",
  };
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), want.size()) << *text;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Both bounds are cut to whole milliseconds, the unit of the log. Otherwise a request in the
  // same millisecond as `before` could seem to come too early.
  const long long lo = duration_cast<milliseconds>(before.time_since_epoch()).count();
  const long long hi = duration_cast<milliseconds>(after.time_since_epoch()).count();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first space ends the time stamp; the rest of the line is compared as it stands.
    const size_t space = lines[i].find(' ');
    ASSERT_NE(space, std::string::npos) << lines[i];
    const long long ms = std::stoll(lines[i].substr(0, space));
    EXPECT_GE(ms, lo) << lines[i];
    EXPECT_LE(ms, hi) << lines[i];
    EXPECT_EQ(lines[i].substr(space + 1), want[i]);
  }
}

TEST(RequestStatsTest, LineFormat) {
  const std::chrono::system_clock::time_point at{std::chrono::milliseconds(1702862400123)};
  EXPECT_EQ(FormatStatsLine(at, "GET", "/a/b", 304, 0), "1702862400123 GET /a/b 304 0\n");
  // The count is the largest unsigned 64-bit value, which a signed conversion would print as -1.
  EXPECT_EQ(FormatStatsLine(at, "PUT", "/", 200, 18446744073709551615ull),
            "1702862400123 PUT / 200 18446744073709551615\n");
}

TEST(RequestStatsTest, OpenErrorNamesThePath) {
  auto stats = RequestStats::Open("/nonexistent-dir-for-stats/stats.log");
  ASSERT_FALSE(stats.ok());
  EXPECT_THAT(stats.error().Text(), ::testing::HasSubstr("/nonexistent-dir-for-stats/stats.log"));
}

// HTTP/1.1 gives a request without Content-Length an empty body; the server
// must answer it rather than wait for more.
TEST_F(RoutesTest, PutWithoutContentLengthIsAnswered) {
  Start();
  // A raw socket is used to control the exact bytes, since an HTTP client may add a Content-Length
  // by itself. UniqueFd closes it also when an ASSERT leaves the test early.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(fd);
  timeval limit{30, 0};  // a hang fails the test instead of blocking it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ports fit in 16 bits, so the cast loses nothing; htons puts the value in network order.
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string request =
      std::string("PUT /1.0/ssh/hosts/") + kId + "?hostname=h HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd.get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  char buf[512];
  // Reads once and not until end of file, because the server may keep the connection open after
  // answering. Only the start of the status line is needed.
  ssize_t n = ::read(fd.get(), buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), ::testing::StartsWith("HTTP/1.1 204"));
}

}  // namespace
}  // namespace trel::regserver
