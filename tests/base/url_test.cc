/*
 * Tests URL parsing, printing, reference resolution and query encoding, mostly through tables of
 * input and wanted text. Parsing splits a text into fields, some decoded and some kept as written,
 * and ToString puts them together again; the resolution tests pass through both, so a fault in
 * either shows up there as well. The query functions work on plain strings and do not need a Url.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace trel::base {
namespace {

// Returns an empty Url when parsing fails, so that the caller can go on to its next row. The
// failure is recorded here with EXPECT, because ASSERT cannot be used in a function that returns a
// value.
Url MustParse(std::string_view text) {
  auto u = Url::Parse(text);
  EXPECT_TRUE(u.ok()) << text << ": " << (u.ok() ? "" : u.error().Text());
  return u.ok() ? *u : Url{};
}

TEST(UrlParse, Components) {
  struct Case {
    const char* in;
    const char* scheme;
    // Holds what follows the scheme when no slash comes first. So "localhost:3128" is not a host
    // and port but the scheme "localhost" with the opaque part "3128".
    const char* opaque;
    // Kept as written, so "u:p%41" is not decoded here.
    const char* userinfo;
    // Includes the port, a bare trailing colon and the brackets of an IPv6 address. The zone's
    // "%25" is decoded to a single "%".
    const char* host;
    // The path is decoded. Three leading slashes are not read as an empty host before "/x": the
    // whole "///x" stays in the path.
    const char* path;
    // Filled when encoding the decoded path would not give back the original. "/a%2Fb" decodes to
    // "/a/b", which prints without the %2F, so the written form has to be remembered.
    const char* raw_path;
    // Never decoded or checked for escapes, so "a%zz" passes here although the same text in a path
    // is an error.
    const char* raw_query;
    const char* fragment;
  } cases[] = {
      {"http://proxy.example:3128", "http", "", "", "proxy.example:3128", "", "", "", ""},
      {"HTTPS://H:1/1.0/ssh/hosts/X", "https", "", "", "H:1", "/1.0/ssh/hosts/X", "", "", ""},
      {"//host:8443/x", "", "", "", "host:8443", "/x", "", "", ""},
      {"///x", "", "", "", "", "///x", "", "", ""},
      {"localhost:3128", "localhost", "3128", "", "", "", "", "", ""},
      {"a:b/c", "a", "b/c", "", "", "", "", "", ""},
      {"mailto:a@b?s=1", "mailto", "a@b", "", "", "", "", "s=1", ""},
      {"/a%2Fb?q=a%zz#f%20g", "", "", "", "", "/a/b", "/a%2Fb", "q=a%zz", "f g"},
      {"http://u:p%41@h/", "http", "", "u:p%41", "h", "/", "", "", ""},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", "", ""},
      {"http://h:/x", "http", "", "", "h:", "/x", "", "", ""},
      {"ssh/sessions", "", "", "", "", "ssh/sessions", "", "", ""},
      {"a/b:c", "", "", "", "", "a/b:c", "", "", ""},
      {"", "", "", "", "", "", "", "", ""},
      {"*", "", "", "", "", "*", "", "", ""},
  };
  for (const auto& c : cases) {
    Url u = MustParse(c.in);
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.opaque, c.opaque) << c.in;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u.raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
  }
}

TEST(UrlParse, QueryMarkAndUserinfoPresence) {
  // An empty userinfo and an empty query each need a flag, because their strings look the same as
  // when the part is absent.
  Url u = MustParse("http://@h/?");
  EXPECT_TRUE(u.has_userinfo);
  EXPECT_TRUE(u.force_query);
  EXPECT_EQ(u.raw_query, "");
  // The first mark starts the query and the second is its content, so the query is not empty and
  // force_query stays off.
  Url v = MustParse("http://h/??");
  EXPECT_FALSE(v.force_query);
  EXPECT_EQ(v.raw_query, "?");
  EXPECT_FALSE(MustParse("http://h/").has_userinfo);
}

TEST(UrlParse, Errors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://h/#a\nb", R"(parse "http://h/#a\nb": net/url: invalid control character in URL)"},
      {":8080", R"(parse ":8080": missing protocol scheme)"},
      {"1.2.3.4:8080", R"(parse "1.2.3.4:8080": first path segment in URL cannot contain colon)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/#%g1", R"(parse "http://h/#%g1": invalid URL escape "%g1")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://h:80a", R"(parse "http://h:80a": invalid port ":80a" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://u{@h/", R"(parse "http://u{@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = Url::Parse(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(UrlParse, HostnameAndPort) {
  // Hostname drops the brackets of an IPv6 address, whose inner colons must not be taken for the
  // start of a port. A bare colon and no colon both give an empty port.
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"https://h:8443/", "h", "8443"},     {"https://h/", "h", ""},       {"https://h:/", "h", ""},
      {"https://[::1]:443/", "::1", "443"}, {"https://[::1]/", "::1", ""},
  };
  for (const auto& c : cases) {
    Url u = MustParse(c.in);
    EXPECT_EQ(u.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
  }
}

TEST(UrlToString, RoundTripsAndReencodes) {
  struct Case {
    const char* in;
    // Null means that the text must come back exactly as it went in.
    const char* want;
  } cases[] = {
      {"https://h:1/1.0/ssh/hosts/X?a=b&c=%2F#frag", nullptr},
      {"http://u:p@h/a%2Fb", nullptr},
      {"http://[fe80::1%25en0]:8080/", nullptr},
      {"mailto:a@b", nullptr},
      {"//h/x", nullptr},
      {"http://h/?", nullptr},
      {"HTTP://h/a b", "http://h/a%20b"},
      {"http://h/%7Ex", nullptr},  // a valid escaped form is kept as written
      {"http://h/p#a b", "http://h/p#a%20b"},
      {"http://h", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.in).ToString(), c.want ? c.want : c.in) << c.in;
  }
}

TEST(UrlToString, BuiltValues) {
  Url colon;
  colon.path = "a:b";
  EXPECT_EQ(colon.ToString(), "./a:b");  // else it would read back as scheme "a"

  // Without a scheme the text starts at "//". ToString puts a slash between the host and a
  // relative path, since "h:1x" would otherwise run together, while EscapedPath returns the path
  // without that slash.
  Url rel;
  rel.host = "h:1";
  rel.path = "x y";
  EXPECT_EQ(rel.ToString(), "//h:1/x%20y");
  EXPECT_EQ(rel.EscapedPath(), "x%20y");

  // The raw path counts only while it decodes to the path. "/old%2F" decodes to "/old/" and not to
  // "/new", so the path is encoded afresh.
  Url stale;  // a raw path that no longer matches the path is ignored
  stale.path = "/new";
  stale.raw_path = "/old%2F";
  EXPECT_EQ(stale.EscapedPath(), "/new");
}

TEST(UrlResolveReference, Rfc3986Examples) {
  // The last segment, "d;p", is what a relative path replaces, so "g" lands at /b/c/g. An empty
  // reference keeps path and query, and "?y" keeps the path alone.
  const Url base = MustParse("http://a/b/c/d;p?q");
  // Dot segments are resolved after joining. "../g" becomes /b/c/../g and then /b/g, while surplus
  // ".." segments stop at the root. A final "." or ".." leaves a trailing slash, as in "./g/."
  // giving /b/c/g/. Names that merely contain dots, such as "g..", are ordinary, and parameters
  // belong to their segment, so "g;x=1/../y" loses all of "g;x=1".
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"http://x/a/../b", "http://x/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.ResolveReference(MustParse(c.ref)).ToString(), c.want) << c.ref;
  }
  EXPECT_EQ(base.ToString(), "http://a/b/c/d;p?q");  // the base is not changed
}

TEST(UrlResolveReference, ServerBaseUrls) {
  // A reference with a leading slash replaces the base's whole path, so "/api" is lost. A relative
  // one keeps "api" only if the base ends in a slash: "/api" gives /ssh/sessions, "/api/" gives
  // /api/ssh/sessions. The base's userinfo carries over, its query and fragment do not, and a %2F
  // in the reference stays escaped.
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h:1", "/1.0/ssh/hosts/X", "https://h:1/1.0/ssh/hosts/X"},
      {"https://h:1/", "/1.0/ssh/hosts/X", "https://h:1/1.0/ssh/hosts/X"},
      {"https://h:1/api", "/1.0/ssh/hosts/X", "https://h:1/1.0/ssh/hosts/X"},
      {"https://h:1/api", "ssh/sessions", "https://h:1/ssh/sessions"},
      {"https://h:1/api/", "ssh/sessions", "https://h:1/api/ssh/sessions"},
      {"https://h:1", "ssh/sessions", "https://h:1/ssh/sessions"},
      {"https://h:1/api/?old=1#f", "ssh/sessions?host=a&user=b",
       "https://h:1/api/ssh/sessions?host=a&user=b"},
      {"https://h:1/api?old=1#f", "/1.0/ssh/hosts/X", "https://h:1/1.0/ssh/hosts/X"},
      {"https://u@h:1/", "/x", "https://u@h:1/x"},
      {"//h:1/", "/x", "//h:1/x"},
      {"https://h:1/", "/a%2Fb/c", "https://h:1/a%2Fb/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.base).ResolveReference(MustParse(c.ref)).ToString(), c.want)
        << c.base << " + " << c.ref;
  }
}

TEST(EncodeQuery, SortsAndEscapes) {
  // Pairs are sorted by key in byte order, "Z" (0x5A) before "a" (0x61), and pairs with equal keys
  // keep the order they were given in. Values do not take part in the sorting, so k=2 stays before
  // k=1. An empty value keeps its "=", a space becomes "+", and a two-byte UTF-8 character becomes
  // two escapes.
  struct Case {
    QueryParams params;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"hostname", "web1"}, {"tags", "env=prod,team=web"}},
       "hostname=web1&tags=env%3Dprod%2Cteam%3Dweb"},
      {{{"tags", "a=b"}, {"is-bastion", "false"}, {"hostname", "h"}, {"bastion", ""}},
       "bastion=&hostname=h&is-bastion=false&tags=a%3Db"},
      {{{"k", "2"}, {"k", "1"}, {"a", "x"}}, "a=x&k=2&k=1"},  // stable for equal keys
      {{{"Z", "1"}, {"a", "2"}}, "Z=1&a=2"},                  // byte order
      {{{"timestamp", "2024-03-19 01:13:06 +0000 UTC"}},
       "timestamp=2024-03-19+01%3A13%3A06+%2B0000+UTC"},
      {{{"a b", "~-_./?#&%\xc3\xa9"}}, "a+b=~-_.%2F%3F%23%26%25%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuery(c.params), c.want);
}

TEST(QueryEscape, EveryByteOutsideUnreservedIsEscaped) {
  std::string all;
  // Built byte by byte so that it holds all 256 values, including the zero byte that would end a C
  // string.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string out = QueryEscape(all);
  std::string decoded;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '%') {
      // Both hex digits must lie inside the output before they are read. Subtracting from the size
      // cannot wrap, because the loop body runs only when there is output.
      ASSERT_LE(i + 2, out.size() - 1);
      const std::string hex = out.substr(i + 1, 2);
      EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
      decoded += static_cast<char>(std::stoi(hex, nullptr, 16));
      // Skips the two digits; the loop's own increment moves past the last of them.
      i += 2;
    } else if (c == '+') {
      // Reading "+" as a space is unambiguous only if a literal plus is written as %2B. Otherwise
      // the final comparison would find a space in its place.
      decoded += ' ';
    } else {
      // isalnum is undefined for negative values other than EOF, and char may be signed, hence the
      // cast.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                  c == '~')
          << c;
      decoded += c;
    }
  }
  // Equality shows that each byte came back once, unchanged and in its place.
  EXPECT_EQ(decoded, all);
}

}  // namespace
}  // namespace trel::base
