/*
 * Passes argument lists to ParseCommandLine and checks the options, the defaults and the error
 * texts that come back. A good parse yields a variant holding ServeOptions, InitOptions or
 * HelpCommand, and a bad one yields an error. Paths such as /s are compared as text only, and no
 * server is started.
 */
#include "regserver/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trel::regserver {
namespace {

TEST(CliTest, ParsesServe) {
  // Mixes the accepted spellings: one dash or two, and the value after "=" or as the next
  // argument.
  auto cmd = ParseCommandLine({"serve", "--state", "/s", "-listen=[::1]:0", "--port-file", "/p",
                               "--fail-status", "409", "--fail-status=403:/1.0/ssh/hosts/",
                               "--delay-ms", "250", "--renew-answer", "/r.pem", "--stats-file",
                               "/st", "--no-etag", "--threads", "64"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Text();
  const auto& s = std::get<ServeOptions>(*cmd);
  EXPECT_EQ(s.state_dir, "/s");
  // The brackets around the IPv6 address are dropped. Port 0 is valid for listening, although init
  // refuses it.
  EXPECT_EQ(s.listen.host, "::1");
  EXPECT_EQ(s.listen.port, 0);
  EXPECT_EQ(s.port_file, "/p");
  // A repeated --fail-status adds an entry, in order. "403:/1.0/ssh/hosts/" splits at the colon
  // into a status and a path prefix, while a bare "409" gets an empty prefix.
  ASSERT_EQ(s.routes.forced.size(), 2u);
  EXPECT_EQ(s.routes.forced[0].status, 409);
  EXPECT_EQ(s.routes.forced[0].path_prefix, "");
  EXPECT_EQ(s.routes.forced[1].status, 403);
  EXPECT_EQ(s.routes.forced[1].path_prefix, "/1.0/ssh/hosts/");
  EXPECT_EQ(s.routes.delay.count(), 250);
  EXPECT_EQ(s.renew_answer, "/r.pem");
  EXPECT_EQ(s.stats_file, "/st");
  EXPECT_FALSE(s.routes.etags);
  EXPECT_EQ(s.threads, 64);
}

TEST(CliTest, ServeDefaultsToLoopback8443) {
  // --state is the one flag that serve cannot do without.
  auto cmd = ParseCommandLine({"serve", "--state=/s"});
  ASSERT_TRUE(cmd.ok());
  const auto& s = std::get<ServeOptions>(*cmd);
  EXPECT_EQ(s.listen.host, "127.0.0.1");
  EXPECT_EQ(s.listen.port, 8443);
  EXPECT_TRUE(s.routes.forced.empty());
  EXPECT_TRUE(s.routes.etags);
  EXPECT_EQ(s.stats_file, "");
  EXPECT_EQ(s.threads, 0);
}

TEST(CliTest, ParsesInit) {
  auto cmd = ParseCommandLine({"init", "/d", "--port", "9000", "--force"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Text();
  const auto& i = std::get<InitOptions>(*cmd);
  EXPECT_EQ(i.dir, "/d");
  EXPECT_EQ(i.port, 9000);
  EXPECT_TRUE(i.force);
  // Flags may also come before the directory.
  auto before = ParseCommandLine({"init", "--key-type=ed25519", "-port=1", "/d"});
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_EQ(std::get<InitOptions>(*before).dir, "/d");
  EXPECT_EQ(std::get<InitOptions>(*before).key_type, "ed25519");
  EXPECT_EQ(std::get<InitOptions>(*before).port, 1);
  EXPECT_EQ(std::get<InitOptions>(*ParseCommandLine({"init", "/d"})).key_type, "ec-p256");
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*ParseCommandLine({"--help"})));
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*ParseCommandLine({"init", "/d", "-help"})));
  // Help is accepted even though the required --state is absent.
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*ParseCommandLine({"serve", "-h"})));
}

TEST(CliTest, ErrorsNameTheArgument) {
  auto bad = ParseCommandLine({"serve", "--state", "/s", "--delay-ms", "x"});
  ASSERT_FALSE(bad.ok());
  // The message shows the flag with one dash, though it was typed with two.
  EXPECT_EQ(bad.error().Text(), "invalid value \"x\" for flag -delay-ms: parse error");
  auto unknown = ParseCommandLine({"init", "/a", "--bogus"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "flag provided but not defined: -bogus");
}

TEST(CliTest, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"start"},
      {"init"},
      {"init", "/a", "/b"},
      {"init", "/a", "--port", "0"},
      {"init", "/a", "--port", "70000"},
      {"init", "/a", "--bogus"},
      {"init", "/a", "--key-type", "dsa"},
      {"init", "/a", "--force=maybe"},
      {"serve"},
      {"serve", "--state"},
      {"serve", "--state", "/s", "--listen", "127.0.0.1"},
      {"serve", "--state", "/s", "--listen", ":80"},
      {"serve", "--state", "/s", "--listen", "127.0.0.1:65536"},
      {"serve", "--state", "/s", "--fail-status", "99"},
      {"serve", "--state", "/s", "--fail-status", "abc:/x"},
      {"serve", "--state", "/s", "--delay-ms", "-1"},
      {"serve", "--state", "/s", "extra"},
  };
  for (const auto& args : cases) {
    // Prints the arguments on failure, since the cases have no names.
    EXPECT_FALSE(ParseCommandLine(args).ok()) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace trel::regserver
