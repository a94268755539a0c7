/*
 * Parses URL references into components, resolves one against another and writes them back as
 * text. Parsing cuts the text from the outside in: the fragment first, then scheme, query,
 * authority and path. The helpers return a reason on failure and nullopt on success, and the
 * public entry point puts the quoted input in front of that reason. One escaper and one unescaper
 * serve the different components, guided by a shared table of which bytes must be encoded. The
 * path is held decoded, with its written form beside it only where plain re-encoding would give
 * something else.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/ascii.h"
#include "base/quote.h"

namespace trel::base {
namespace {

// Which component a piece of text belongs to; escaping and unescaping differ
// slightly between them.
enum class Component {
  kPath,
  kHost,
  kZone,
  kUserinfo,
  kQueryComponent,
  kFragment,
};

// Compares ASCII ranges directly, so the answer does not change with the C locale as std::isalnum
// may.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `c` must be percent-encoded when written into `part`.
bool ShouldEscape(unsigned char c, Component part) {
  if (IsAlnum(c)) return false;
  if (part == Component::kHost || part == Component::kZone) {
    // Sub-delimiters, brackets and a few more stay literal in hosts so that
    // IPv6 literals and host:port survive unchanged.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        // Only '?' would end the path, so it alone of this group is encoded; a '/' is kept as a
        // separator. This is why a "%2F" in a path can survive only through raw_path.
        case Component::kPath: return c == '?';
        // These four would end the userinfo or split the user from the password.
        case Component::kUserinfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Component::kQueryComponent: return true;
        case Component::kFragment: return false;
        default: break;
      }
      // Hosts and zones get here only with '/', '?' or '@', since the first switch already let the
      // rest of this group through. They go on to be escaped.
      break;
    default: break;
  }
  if (part == Component::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  // What is left is escaped, including the space, '%' and bytes from 0x80 up. Escaping '%' itself
  // is what lets decoded text be encoded and decoded again without change.
  return true;
}

std::string Escape(std::string_view s, Component part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // With a signed char, a byte such as 0xC3 would be negative and index outside kHex; unsigned,
    // it is written as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Component::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// The reason text of a failed parse, before the `parse "<text>": ` prefix.
using Reason = std::string;

Reason EscapeReason(std::string_view s, size_t i) {
  // substr stops at the end of the text, so an escape cut short, as in "a%4", is quoted as "%4".
  return "invalid URL escape " + Quote(s.substr(i, 3));
}

// Decodes the percent escapes of `s`. Hosts also reject characters that can
// never appear in a host name, and escapes of ASCII bytes other than "%25"
// (the IPv6 zone separator).
std::optional<Reason> Unescape(std::string_view s, Component part, std::string* out) {
  // Clearing comes first, so `s` must not point into `*out`. After a failure `*out` holds the part
  // decoded so far and is not to be used.
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeReason(s, i);
      }
      // For example "%2F" gives 2 << 4 | 15, which is 47, the code of '/'.
      const int v = HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]);
      if (part == Component::kHost && v < 0x80 && s.substr(i, 3) != "%25") {
        return EscapeReason(s, i);
      }
      // A zone may escape a space and whatever a host may hold literally, so "%20" and "%41" pass,
      // while "%2F" and bytes from 0x80 up are refused.
      if (part == Component::kZone && s.substr(i, 3) != "%25" && v != ' ' &&
          ShouldEscape(static_cast<unsigned char>(v), Component::kHost)) {
        return EscapeReason(s, i);
      }
      *out += static_cast<char>(v);
      // Together with the loop's own increment this passes the three characters of the escape.
      i += 2;
      continue;
    }
    if (c == '+' && part == Component::kQueryComponent) {
      *out += ' ';
      continue;
    }
    // Unescaped bytes from 0x80 up are let through, so a host name written in raw UTF-8 is
    // accepted.
    if ((part == Component::kHost || part == Component::kZone) && c < 0x80 &&
        ShouldEscape(c, part)) {
      return "invalid character " + Quote(s.substr(i, 1)) + " in host name";
    }
    *out += static_cast<char>(c);
  }
  return std::nullopt;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  // A lone ":" also passes, and the number has no upper limit here: ":99999" is accepted.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Reason> ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Reason("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port " + Quote(colon_port) + " after host";
    }
    // An IPv6 zone ("[fe80::1%25eth0]") is escaped by looser rules than the
    // address before it.
    const std::string_view inside = host.substr(0, close);
    // `inside` still has the opening bracket, and the closing one is decoded with the port.
    // "[fe80::1%25eth0]:80" is read as "[fe80::1", "%eth0" and "]:80", and the stored host is
    // "[fe80::1%eth0]:80".
    const size_t zone = inside.find("%25");
    std::string addr;
    std::string zone_text;
    if (zone != std::string_view::npos) {
      if (auto r = Unescape(inside.substr(0, zone), Component::kHost, &addr)) return r;
      if (auto r = Unescape(inside.substr(zone), Component::kZone, &zone_text)) return r;
    } else if (auto r = Unescape(inside, Component::kHost, &addr)) {
      return r;
    }
    std::string port;
    if (auto r = Unescape(host.substr(close), Component::kHost, &port)) return r;
    *out = addr + zone_text + port;
    return std::nullopt;
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port " + Quote(colon_port) + " after host";
    }
  }
  return Unescape(host, Component::kHost, out);
}

bool ValidUserinfo(std::string_view s) {
  // The text is still escaped at this point, so '%' has to be allowed. '@' is allowed because the
  // authority is split at its last one.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

std::optional<Reason> ParseAuthority(std::string_view authority, Url* u) {
  // The last '@' is the divider: "a@b@host" has the userinfo "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto r = ParseHost(host, &u->host)) return r;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Reason("net/url: invalid userinfo");
  // Decoding only checks the escapes. The result is dropped, because the field keeps the escaped
  // text that ToString writes back unchanged.
  std::string decoded;
  if (auto r = Unescape(userinfo, Component::kUserinfo, &decoded)) return r;
  u->userinfo = std::string(userinfo);
  // Tells "//@host", whose userinfo is present but empty, from "//host", which has none.
  u->has_userinfo = true;
  return std::nullopt;
}

// Splits off "scheme:". A colon before any scheme character is an error; a
// character that cannot be part of a scheme means there is none.
std::optional<Reason> SplitScheme(std::string_view text, std::string* scheme,
                                  std::string_view* rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit, '+', '-' or '.', so "1a:b" has none; the colon check
      // in ParseWithoutFragment then rejects it.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Reason("missing protocol scheme");
      scheme->assign(text.substr(0, i));
      *rest = text.substr(i + 1);
      return std::nullopt;
    }
    // Any other character ends the search. "/a:b" stops at the slash, and its later colon is part
    // of the path.
    break;
  }
  scheme->clear();
  *rest = text;
  return std::nullopt;
}

// Stores an escaped path: the decoded form in `path`, and the escaped form in
// `raw_path` only when it is not what EscapedPath() would produce anyway.
std::optional<Reason> SetPath(Url* u, std::string_view escaped) {
  if (auto r = Unescape(escaped, Component::kPath, &u->path)) return r;
  // "/a%20b" decodes and encodes back to itself, so nothing more is kept. "/a%2Fb" decodes to
  // "/a/b", which encodes as "/a/b", so the written form must be kept or the difference would be
  // lost.
  if (Escape(u->path, Component::kPath) == escaped) {
    u->raw_path.clear();
  } else {
    u->raw_path = std::string(escaped);
  }
  return std::nullopt;
}

std::optional<Reason> ParseWithoutFragment(std::string_view text, Url* u) {
  if (text == "*") {
    u->path = "*";
    return std::nullopt;
  }
  std::string_view rest;
  if (auto r = SplitScheme(text, &u->scheme, &rest)) return r;
  u->scheme = AsciiLower(u->scheme);

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u->force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is stored as written; its escapes are neither decoded nor checked.
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    // With a scheme but no leading slash the rest is opaque: "mailto:x?y" has the opaque part "x"
    // and the query "y", which was cut off above.
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return std::nullopt;
    }
    // "a:b" without a scheme would read back as scheme "a".
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Reason("first path segment in URL cannot contain colon");
    }
  }

  // A scheme-less "///x" is a path, not an empty authority.
  if (rest.substr(0, 2) == "//" && (!u->scheme.empty() || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    // The slash stays with the path: "//h:80/p" gives the authority "h:80" and the path "/p".
    // Without a slash the authority takes everything and the path is empty.
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto r = ParseAuthority(authority, u)) return r;
  }
  return SetPath(u, rest);
}

// Whether `raw` is an acceptable escaped form of a path (it may keep
// sub-delimiters literal that Escape would leave alone anyway).
bool ValidEncodedPath(std::string_view raw) {
  // Escape would encode some of these, such as '!' and '[', but a path written with them may keep
  // them. A '%' passes without a look at its digits; EscapedPath checks those by decoding.
  static constexpr std::string_view kLiteral = "!$&'()*+,;=:@[]";
  return std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '%' || kLiteral.find(ch) != std::string_view::npos ||
           !ShouldEscape(c, Component::kPath);
  });
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Each round drops a dot segment from the front of `in` or moves one segment to `out`. For
  // "/a/b/../c", `out` grows to "/a/b", the ".." cuts it back to "/a", and "/c" is added to give
  // "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Two characters go, not three: the second slash has to stay as the start of the next
      // segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      if (in == "/..") {
        in = "/";
      } else {
        in.remove_prefix(3);
      }
      // With nothing left to drop, `out` just stays empty, so ".." cannot climb above the root:
      // "/../x" becomes "/x".
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from position 1 keeps a leading slash with its segment and makes `len` at least
      // 1, so the loop always moves forward.
      const size_t next = in.find('/', 1);
      const size_t len = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, len));
      in.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  auto fail = [&](const Reason& reason) { return Error("parse " + Quote(text) + ": " + reason); };
  // Runs over the whole text before any splitting, so a control character is refused in the
  // fragment and query too.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  // The first '#' starts the fragment, and later ones belong to it: "a#b#c" has the fragment
  // "b#c".
  const size_t hash = text.find('#');
  if (auto r = ParseWithoutFragment(text.substr(0, hash), &u)) return fail(*r);
  if (hash != std::string_view::npos) {
    if (auto r = Unescape(text.substr(hash + 1), Component::kFragment, &u.fragment))
      return fail(*r);
  }
  return u;
}

Url Url::ResolveReference(const Url& ref) const {
  // Starting from the reference means its fragment and query stand unless replaced below; the
  // base's fragment is never used.
  Url out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  // A reference with a scheme or authority of its own takes at most the scheme from the base.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_userinfo) {
    // EscapedPath() gives well-formed escapes and removing dot segments keeps
    // them whole, so SetPath cannot fail here.
    if (ref.opaque.empty()) (void)SetPath(&out, RemoveDotSegments(ref.EscapedPath()));
    return out;
  }
  // A relative reference keeps the base's authority.
  out.host = host;
  out.userinfo = userinfo;
  out.has_userinfo = has_userinfo;
  if (ref.path.empty()) {
    // An empty reference or "#f" keeps the base's query. A bare "?" sets force_query and so
    // replaces it with an empty one.
    if (!ref.force_query && ref.raw_query.empty()) {
      out.raw_query = raw_query;
      out.force_query = force_query;
    }
    out.opaque = opaque;
    out.path = path;
    out.raw_path = raw_path;
    return out;
  }
  const std::string ref_path = ref.EscapedPath();
  std::string merged;
  // front() needs text here: the reference's path is not empty, and so neither is its escaped
  // form.
  if (ref_path.front() == '/') {
    merged = ref_path;
  } else {
    const std::string base_path = opaque.empty() ? EscapedPath() : std::string();
    if (base_path.empty()) {
      // A base without a path counts as "/".
      merged = "/" + ref_path;
    } else {
      // The base's last segment is replaced: base "/b/c/d" with "../g" merges to "/b/c/../g",
      // which is then reduced to "/b/g".
      const size_t slash = base_path.rfind('/');
      merged =
          (slash == std::string::npos ? std::string() : base_path.substr(0, slash + 1)) + ref_path;
    }
  }
  // Both halves of `merged` come from EscapedPath(), whose escapes are well
  // formed, and removing dot segments keeps them whole: SetPath cannot fail.
  (void)SetPath(&out, RemoveDotSegments(merged));
  return out;
}

std::string Url::EscapedPath() const {
  // The fields are public, so raw_path may no longer belong to path after a change. It is used
  // only if it still decodes to exactly path; otherwise path is encoded afresh.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    std::string decoded;
    if (!Unescape(raw_path, Component::kPath, &decoded) && decoded == path) return raw_path;
  }
  // Escape would turn the special path "*" into "%2A".
  if (path == "*") return path;
  return Escape(path, Component::kPath);
}

std::string Url::Hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  // In a bare "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut.
  // "[::1]:80" loses ":80" first and then its brackets.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  return std::string(h.substr(colon + 1));
}

std::string Url::ToString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += Escape(host, Component::kHost);
    }
    const std::string p = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" must not read back as a scheme.
      const std::string_view first = std::string_view(p).substr(0, p.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Component::kFragment);
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Component::kQueryComponent); }

std::string EncodeQuery(QueryParams params) {
  // `params` is the function's own copy, so sorting it leaves the caller's list alone. The pairs
  // b=2, a=1, b=1 come out as "a=1&b=2&b=1".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    // The '=' is written even for an empty key and value, so `out` is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace trel::base
