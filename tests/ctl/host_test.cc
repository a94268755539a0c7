/*
 * Runs the register and unregister commands through the option parser against a fake server, then
 * checks the request sent, the text printed and the error returned. The fixture records requests
 * and counts how often the identity client is loaded, which shows how far a failing command got.
 * Both commands check their options first, then load the client, then send one request.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace trel::ctl::testing {
namespace {

constexpr char kWarning[] =
    "warning: No 'tags' have been selected. You will need to set tags in the Admin UI to make "
    "this host accessible to SSH users.\n";

// The base URL set by the fixture ends in /api, which is absent here because the host path takes
// its place.
const std::string kHostUrl = std::string("https://reg.example:8443/1.0/ssh/hosts/") + kHostID;

TEST_F(CommandsTest, RegisterSendsHostAndTags) {
  // Both spellings of the flag are used. In --tag=team=web only the first equals sign ends the
  // flag name, so the value is team=web. The two tags are joined with a comma into one parameter
  // and then escaped: "=" becomes %3D and "," becomes %2C.
  auto r = Run({"--host-id", kHostID, "register", "--hostname", "web1", "--tag", "env=prod",
                "--tag=team=web"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].method, "PUT");
  EXPECT_EQ(server_.requests[0].url, kHostUrl + "?hostname=web1&tags=env%3Dprod%2Cteam%3Dweb");
  EXPECT_EQ(server_.requests[0].body, "");
  EXPECT_EQ(out_.str(), "Host web1 has been registered.\n");
  EXPECT_TRUE(server_.timeouts.empty());  // only the session report is bounded
}

TEST_F(CommandsTest, RegisterBastionWithoutTagsWarns) {
  auto r = Run(
      {"--host-id", kHostID, "register", "--hostname", "web 1", "--bastion", "b1", "--is-bastion"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server_.requests.size(), 1u);
  // Parameters come in alphabetical order, not in the order of the flags. The space in the name
  // turns into "+" in the query, while the printed message keeps it.
  EXPECT_EQ(server_.requests[0].url, kHostUrl + "?bastion=b1&hostname=web+1&is-bastion=true");
  EXPECT_EQ(out_.str(), std::string(kWarning) + "Host web 1 has been registered.\n");

  server_.requests.clear();
  r = Run(
      {"--host-id", kHostID, "register", "--hostname", "h", "--is-bastion=false", "--tag", "a=b"});
  ASSERT_TRUE(r.ok());
  // A false is-bastion is left out of the query rather than sent as false.
  EXPECT_EQ(server_.requests[0].url, kHostUrl + "?hostname=h&tags=a%3Db");
}

TEST_F(CommandsTest, RegisterChecksBeforeAnythingIsLoaded) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string id = kHostID;
  // The second case lacks both host ID and hostname and reports the host ID, which fixes the order
  // of these checks. A tag needs exactly one "=" with text on both sides. In the last case the
  // valid first tag does not excuse the empty second one.
  const Case cases[] = {
      {{"register", "--hostname", "h"}, "missing host-id (none specified or found in certificate)"},
      {{"register"}, "missing host-id (none specified or found in certificate)"},
      {{"--host-id", id, "register"}, "'trel-ssh-ctl register' requires the '--hostname' flag"},
      {{"--host-id", id, "register", "--hostname", "h", "--tag", "a=b=c"},
       "invalid value 'a=b=c' for flag '--tag'"},
      {{"--host-id", id, "register", "--hostname", "h", "--tag", "=b"},
       "invalid value '=b' for flag '--tag'"},
      {{"--host-id", id, "register", "--hostname", "h", "--tag", "a="},
       "invalid value 'a=' for flag '--tag'"},
      {{"--host-id", id, "register", "--hostname", "h", "--tag", "a=b,c=d"},
       "invalid value 'a=b,c=d' for flag '--tag'"},
      {{"--host-id", id, "register", "--hostname", "h", "--tag", "novalue"},
       "invalid value 'novalue' for flag '--tag'"},
      {{"--host-id", id, "register", "--hostname", "h", "--tag", "a=b", "--tag", ""},
       "missing value for flag '--tag'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunError(c.args), c.error);
  }
  EXPECT_EQ(server_.loads, 0);
  EXPECT_TRUE(server_.requests.empty());
  // The first case has no tags, yet no warning is printed, so the warning must come after the
  // checks.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandsTest, RegisterFailures) {
  load_error_ = base::Error("error reading /h/config/defaults.json: no such file or directory");
  EXPECT_EQ(RunError({"--host-id", kHostID, "register", "--hostname", "h"}),
            "error loading identity client: error reading /h/config/defaults.json: no such file "
            "or directory");
  // The warning comes before the identity client is loaded.
  EXPECT_EQ(out_.str(), kWarning);

  load_error_.reset();
  out_.str("");
  // The fake client returns this as a successful exchange; it is the command that turns the 409
  // status into an error.
  server_.answer = {409, "already registered"};
  EXPECT_EQ(
      RunError({"--host-id", kHostID, "register", "--hostname", "h", "--tag", "a=b"}),
      "PUT " + kHostUrl + "?hostname=h&tags=a%3Db failed: status=409, body=already registered");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandsTest, UnregisterDeletesTheHost) {
  auto r = Run({"--host-id", kHostID, "unregister"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].method, "DELETE");
  EXPECT_EQ(server_.requests[0].url, kHostUrl);
  EXPECT_EQ(out_.str(), "");

  EXPECT_EQ(RunError({"unregister"}), "missing host-id");
  // The count is still 1 from the first run: without a host ID the command stops before loading a
  // client.
  EXPECT_EQ(server_.loads, 1);

  server_.answer = {404, ""};
  EXPECT_EQ(RunError({"--host-id", kHostID, "unregister"}),
            "DELETE " + kHostUrl + " failed: status=404, body=");
  // The 404 answer is still set, but loading fails first, so no request reaches it.
  load_error_ = base::Error("bad identity");
  EXPECT_EQ(RunError({"--host-id", kHostID, "unregister"}),
            "error loading identity client: bad identity");
}

TEST_F(CommandsTest, HostPathReplacesTheBasePath) {
  // A base URL whose path ends in "/" keeps nothing of it either: the
  // host path is absolute.
  server_.base = base::Url::Parse("https://reg.example/some/prefix/?q=1").value();
  ASSERT_TRUE(Run({"--host-id", kHostID, "unregister"}).ok());
  EXPECT_EQ(server_.requests[0].url, std::string("https://reg.example/1.0/ssh/hosts/") + kHostID);
}

}  // namespace
}  // namespace trel::ctl::testing
