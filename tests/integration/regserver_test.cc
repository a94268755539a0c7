// trel-regserver as a program: mutual TLS, the configuration home it keeps
// pointing at itself, host lists, and a clean stop that keeps the inventory.
#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>

#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

// Each test gets its own trel-regserver process on a fresh temporary state directory and talks to
// it over loopback TLS. SetUp makes the directory before it starts the server, and clients take
// the port, CA and identity files from the running server's state. Tests change what is served by
// writing list files under that state, then check the responses, the recorded requests or the
// inventory. TearDown stops whichever server the fixture holds at the end and expects exit code 0.
class RegServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A refused client may still write to the closed connection.
    ::signal(SIGPIPE, SIG_IGN);
    auto dir = TempDir::Create("trel-regserver-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    auto server = RegServer::Start(dir_->File("state"));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  void TearDown() override {
    // server_ is still null when an assertion in SetUp failed before the server started, and
    // TearDown runs even then.
    if (server_) {
      ProcessResult r = server_->Stop();
      EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    }
  }

  // A client trusting the server's CA and presenting `crt`/`key` (none when
  // empty).
  std::unique_ptr<httplib::SSLClient> Client(const std::string& crt = "",
                                             const std::string& key = "") {
    auto c = crt.empty()
                 ? std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port())
                 : std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port(), crt, key);
    c->set_ca_cert_path(server_->state().CaCert().c_str());
    // A server certificate that does not verify against this CA fails the request itself, so the
    // caller sees an empty result, not an HTTP status.
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(std::chrono::seconds(10));
    c->set_read_timeout(std::chrono::seconds(10));
    return c;
  }

  std::unique_ptr<httplib::SSLClient> HostClient() {
    return Client(server_->state().IdentityCert(), server_->state().IdentityKey());
  }

  std::string HostPath(const std::string& rest = "") const {
    return "/1.0/ssh/hosts/" + server_->state().host_id() + rest;
  }

  // Declared before server_ so that it is destroyed after it: members go in reverse order, and the
  // server's state lives in this directory.
  std::optional<TempDir> dir_;
  std::unique_ptr<RegServer> server_;
};

TEST_F(RegServerTest, AcceptsOnlyClientsWithCertificatesOfItsCa) {
  auto ok = HostClient()->Put(HostPath("?hostname=h"), "", "text/plain");
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->status, 204);

  // A refused client gets no HTTP response, so the result converts to false and there is no status
  // to compare.
  EXPECT_FALSE(Client()->Put(HostPath("?hostname=nocert"), "", "text/plain"));
  // A second state directory supplies a well-formed identity from another CA. Client() still
  // trusts the running server's CA, so the refusal concerns the client certificate and not the
  // server's.
  auto other = InitRegServer(dir_->File("other"));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_FALSE(Client(other->IdentityCert(), other->IdentityKey())
                   ->Put(HostPath("?hostname=x"), "", "text/plain"));

  auto requests = server_->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().Text();
  // Three PUTs were sent, but only the accepted one may be recorded; the refused two must not
  // reach the request log.
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].target, HostPath("?hostname=h"));
  EXPECT_EQ((*requests)[0].client, "CN=" + server_->state().host_id());
  // The same line went to standard output.
  auto out = base::ReadFile(server_->state().dir() + "/serve.out");
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, ::testing::HasSubstr("PUT " + HostPath("?hostname=h") + " 204 client=\"CN="));
  EXPECT_THAT(*out, ::testing::HasSubstr(
                        "listening on 127.0.0.1:" + std::to_string(server_->port()) + "\n"));
}

TEST_F(RegServerTest, ConfigurationHomePointsAtTheRunningServer) {
  const RegServerState& s = server_->state();
  auto defaults = base::ReadFile(s.Home() + "/config/defaults.json");
  ASSERT_TRUE(defaults.ok());
  auto d = base::ParseJson(*defaults);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)["ca-url"], server_->Url());
  EXPECT_EQ((*d)["root"], s.CaCert());

  auto identity = base::ReadFile(s.Home() + "/config/identity.json");
  ASSERT_TRUE(identity.ok());
  auto i = base::ParseJson(*identity);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, (base::Json{{"type", "mTLS"},
                            {"crt", s.Home() + "/identity/identity.crt"},
                            {"key", s.IdentityKey()}}));

  for (const std::string& key : {s.IdentityKey(), s.dir() + "/ca.key", s.dir() + "/server.key"}) {
    auto st = base::Stat(key);
    ASSERT_TRUE(st.ok()) << key;
    // The mask 07777 covers setuid, setgid and sticky as well as the permission bits, so equality
    // with 0600 rules those out too.
    EXPECT_EQ(st->st_mode & 07777, 0600u) << key;
  }
}

TEST_F(RegServerTest, ServesHostListsFromFiles) {
  auto client = HostClient();
  // No users list has been written at this point, and a host without the file gets 404, not an
  // empty list.
  auto missing = client->Get(HostPath("/users"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const std::string body = R"({"posix_users": [{"username": "alice", "uid": 1001}]})";
  const std::string file = server_->state().HostListFile(server_->state().host_id(), "sudoers");
  // Cutting the path at its last slash gives the directory that must exist before the list can be
  // written.
  ASSERT_TRUE(base::MkdirAll(file.substr(0, file.rfind('/')), 0755).ok());
  ASSERT_TRUE(base::WriteFile(file, body, 0644).ok());
  auto sudoers = client->Get(HostPath("/sudoers"));
  ASSERT_TRUE(sudoers);
  EXPECT_EQ(sudoers->status, 200);
  EXPECT_EQ(sudoers->body, body);
}

// Each list carries a strong tag of its body; If-None-Match naming it (or
// "*", or among other tags, weak or not) gets 304 without a body, any other
// gets the list. Both routes, and a changed body gets a new tag.
TEST_F(RegServerTest, HostListsCarryAnEtagAndAnswerIfNoneMatch) {
  auto client = HostClient();
  for (const std::string list : {"users", "sudoers"}) {
    SCOPED_TRACE(list);
    const std::string file = server_->state().HostListFile(server_->state().host_id(), list);
    ASSERT_TRUE(base::MkdirAll(file.substr(0, file.rfind('/')), 0755).ok());
    // The list's name becomes the username, so the two routes serve different bodies and a mix-up
    // between them would show.
    const std::string body = R"({"posix_users": [{"username": ")" + list + R"(", "uid": 1}]})";
    ASSERT_TRUE(base::WriteFile(file, body, 0644).ok());
    auto first = client->Get(HostPath("/" + list));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string etag = first->get_header_value("ETag");
    // Two quotes around 32 hex digits make 34 characters; the shortened tag below relies on this
    // length.
    ASSERT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
    EXPECT_EQ(client->Get(HostPath("/" + list))->get_header_value("ETag"), etag) << "stable";

    const struct {
      std::string if_none_match;
      int want;
    } cases[] = {
        {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
        {"*", 304},  {"\"other\"", 200}, {etag.substr(0, etag.size() - 2) + "\"", 200},
    };
    for (const auto& c : cases) {
      auto got = client->Get(HostPath("/" + list), {{"If-None-Match", c.if_none_match}});
      ASSERT_TRUE(got) << c.if_none_match;
      EXPECT_EQ(got->status, c.want) << c.if_none_match;
      // The tag is expected on a 304 as well as on a 200.
      EXPECT_EQ(got->get_header_value("ETag"), etag) << c.if_none_match;
      EXPECT_EQ(got->body, c.want == 200 ? body : "") << c.if_none_match;
    }

    // The added space leaves the JSON value as it was but changes the bytes, so the tag has to
    // follow the bytes. The running server must pick up the new file without a restart.
    ASSERT_TRUE(base::WriteFile(file, body + " ", 0644).ok());
    auto changed = client->Get(HostPath("/" + list), {{"If-None-Match", etag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), etag);
  }
}

TEST_F(RegServerTest, StopsCleanlyAndKeepsTheInventory) {
  ASSERT_EQ(HostClient()->Put(HostPath("?hostname=kept"), "", "text/plain")->status, 204);
  // A copy, because server_ is replaced below while the state is still needed for the restart and
  // the inventory lookup.
  RegServerState state = server_->state();
  ProcessResult r = server_->Stop();
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  // The port file exists only while the server runs; a clean stop removes it.
  EXPECT_FALSE(base::Stat(state.dir() + "/port").ok());

  auto again = RegServer::Start(state);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The fixture takes over the restarted server, so HostClient() uses its port and TearDown stops
  // it.
  server_ = std::move(*again);
  auto inv = server_->Inventory();
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ((*inv)["hosts"][state.host_id()]["hostname"], "kept");
  EXPECT_EQ(HostClient()->Delete(HostPath())->status, 204);
}

TEST_F(RegServerTest, RefusesAPortAlreadyServed) {
  ProcessOptions launch;
  launch.argv = {RegServerBinary(), "serve",
                 "--state",         server_->state().dir(),
                 "--listen",        "127.0.0.1:" + std::to_string(server_->port())};
  // RunProcess hands back the exit status, so the second server has to give up by itself. It
  // shares the first one's state directory, and TearDown still expects the first to stop with 0
  // afterwards.
  auto r = RunProcess(launch);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->ExitedWith(1)) << r->Describe();
  EXPECT_EQ(r->err, "trel-regserver: error listening on 127.0.0.1:" +
                        std::to_string(server_->port()) + "\n");
}

}  // namespace
}  // namespace trel::itest
