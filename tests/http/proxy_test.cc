/*
 * Checks proxy selection in three steps, each with its own table: reading the settings from the
 * environment, deciding whether a host goes through the proxy, and parsing the proxy's URL. The
 * first step yields the no_proxy list in the form that the second one matches against.
 */
#include "http/proxy.h"

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace trel::http {
namespace {

using trel::testing::ScopedEnv;

// The upper-case name wins when both are set. The loopback names are appended to whatever list the
// user gave, so local hosts stay direct, except that "*" is kept alone because it already covers
// them.
TEST(ProxyTest, TakenFromTheEnvironmentUpperCaseFirst) {
  const struct {
    const char* name;
    const char* upper;
    const char* lower;
    const char* no_upper;
    const char* no_lower;
    std::string proxy;
    std::string no_proxy;
  } cases[] = {
      {"None", nullptr, nullptr, nullptr, nullptr, "", "localhost,127.0.0.0/8,::1"},
      {"UpperWins", "http://up:3128", "http://low:3128", "a.test", "b.test", "http://up:3128",
       "a.test,localhost,127.0.0.0/8,::1"},
      {"LowerCaseAlone", nullptr, "low:3128", nullptr, ".b.test", "low:3128",
       ".b.test,localhost,127.0.0.0/8,::1"},
      {"Everything", "p:1", nullptr, "*", nullptr, "p:1", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards live until the end of the loop body, so all four are in place when the settings
    // are read and are gone before the next case.
    ScopedEnv a("HTTPS_PROXY", c.upper), b("https_proxy", c.lower), d("NO_PROXY", c.no_upper),
        e("no_proxy", c.no_lower);
    ProxySettings got = ProxyFromEnvironment();
    EXPECT_EQ(got.proxy, c.proxy);
    EXPECT_EQ(got.no_proxy, c.no_proxy);
  }
}

TEST(ProxyTest, NoProxyExemptsTheHostsItCovers) {
  const struct {
    std::string no_proxy;
    std::string host;
    bool proxied;
  } cases[] = {
      {"example.com", "example.com", false},
      {"example.com", "api.EXAMPLE.com", false},
      {".example.com", "example.com", false},
      {".example.com", "a.b.example.com", false},
      {"example.com", "notexample.com", true},
      {"example.com", "example.com.evil.test", true},
      {"10.0.0.0/8", "10.1.2.3", false},
      {"10.0.0.0/8", "11.0.0.1", true},
      {"192.168.1.0/25", "192.168.1.200", true},
      {"10.1.2.3", "10.1.2.3", false},
      {"10.1.2.3", "10.1.2.4", true},
      {"::1", "[::1]", false},
      {"fd00::/8", "fd12::1", false},
      {"fd00::/8", "10.0.0.1", true},
      {"*", "anything.test", false},
      {" a.test , b.test ", "b.test", false},
      {"", "x.test", true},
      {"localhost,127.0.0.0/8,::1", "127.0.0.53", false},
      {"localhost,127.0.0.0/8,::1", "LOCALHOST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy + " / " + c.host);
    EXPECT_EQ(UsesProxy({.proxy = "http://p:1", .no_proxy = c.no_proxy}, c.host), c.proxied);
  }
  // Without a proxy the answer is false even though no exemption matches.
  EXPECT_FALSE(UsesProxy({.proxy = "", .no_proxy = ""}, "x.test"));
}

// A text without a scheme is read as http, and a URL without a port gets 1080. User and password
// leave the host and become a ready Basic header value, and an IPv6 host loses its brackets.
TEST(ProxyTest, ProxyUrls) {
  const struct {
    std::string text;
    std::string host;
    int port;
    std::string authorization;
    std::string error;
  } cases[] = {
      {"low:3128", "low", 3128, "", ""},
      {"http://h", "h", 1080, "", ""},
      {"http://u:p@h:8080", "h", 8080, "Basic dTpw", ""},
      {"http://[::1]:3128", "::1", 3128, "", ""},
      {"https://h:1", "", 0, "", "unsupported proxy scheme \"https\""},
      {"socks5://h:1", "", 0, "", "unsupported proxy scheme \"socks5\""},
      {"http://h:99999", "", 0, "", "invalid proxy URL \"http://h:99999\": invalid port \"99999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseProxy(c.text);
    // A failed parse has no value to look at, so these cases end after the text is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->authorization, c.authorization);
  }
}

}  // namespace
}  // namespace trel::http
