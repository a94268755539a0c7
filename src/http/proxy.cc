/*
 * Decides from environment variables whether a host is reached through a proxy, and turns the
 * proxy's text into an endpoint. ProxyFromEnvironment collects the raw strings, UsesProxy walks
 * the comma-separated exclusion list for one host, and ParseProxy checks the proxy URL and builds
 * its authorization value. A host that is an IP address is matched against entries by bits, and
 * any other host by name; no name is looked up for this.
 */
#include "http/proxy.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/url.h"

namespace trel::http {
namespace {

// Loopback targets are never proxied.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// An unset variable and an empty one both give "", so the caller falls back to the second spelling
// in either case.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP address in network order: 4 or 16 bytes used.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;  // 32 or 128
};

std::optional<IpAddress> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view into the list does not have.
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.bits = 32;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

// Whether `ip` lies in `entry`, an address or "address/prefix".
bool CoversIp(std::string_view entry, const IpAddress& ip) {
  // -1 stands for "no prefix given" and later becomes the full width, so a plain address matches
  // only itself.
  int prefix = -1;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string digits(entry.substr(slash + 1));
    char* end = nullptr;
    long v = std::strtol(digits.c_str(), &end, 10);
    // An entry with a malformed prefix covers nothing; it does not fall back to the bare address.
    if (digits.empty() || *end != '\0' || v < 0) return false;
    prefix = static_cast<int>(v);
    entry = entry.substr(0, slash);
  }
  auto net = ParseIp(StripBrackets(entry));
  if (!net || net->bits != ip.bits) return false;
  if (prefix < 0) prefix = ip.bits;
  if (prefix > ip.bits) return false;
  const int whole = prefix / 8;
  if (std::memcmp(net->bytes.data(), ip.bytes.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  // With no bits left over, byte `whole` must not be read: for a /128 it would be index 16, past
  // the end.
  if (const int rest = prefix % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (net->bytes[whole] & mask) == (ip.bytes[whole] & mask);
  }
  return true;
}

// Whether the name `host` is `entry` or lies under it.
bool CoversName(std::string_view entry, std::string_view host) {
  // ".example.com" and "example.com" mean the same: the name itself and everything under it.
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (base::EqualFold(entry, host)) return true;
  // The character before the suffix must be a dot, so "api.example.com" lies under "example.com"
  // but "badexample.com" does not.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         base::EqualFold(host.substr(host.size() - entry.size()), entry);
}

int HexDigit(char c) { return base::HexValue(c); }

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or invalid escape is copied as it stands: "p%40ss" becomes "p@ss", "50%" stays
    // "50%".
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64(std::string_view data) {
  // Each 3 bytes, or part of 3, give 4 characters, plus one for the terminator EVP_EncodeBlock
  // writes. Five bytes need 8 + 1; the resize below drops the extra one.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

ProxySettings ProxyFromEnvironment() {
  ProxySettings s;
  s.proxy = Getenv("HTTPS_PROXY");
  if (s.proxy.empty()) s.proxy = Getenv("https_proxy");
  s.no_proxy = Getenv("NO_PROXY");
  if (s.no_proxy.empty()) s.no_proxy = Getenv("no_proxy");
  // A lone "*" already switches the proxy off for every host. Otherwise the loopback entries go
  // behind the user's, so setting the variable cannot remove them.
  if (s.no_proxy != "*") {
    if (!s.no_proxy.empty()) s.no_proxy += ",";
    s.no_proxy += kLoopbackHosts;
  }
  return s;
}

bool UsesProxy(const ProxySettings& settings, std::string_view host) {
  if (settings.proxy.empty()) return false;
  host = StripBrackets(host);
  // A fully qualified "example.com." is compared without its final dot, which list entries would
  // not match.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::optional<IpAddress> ip = ParseIp(host);
  std::string_view list = settings.no_proxy;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    // After the last entry the list becomes empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (ip ? CoversIp(entry, *ip) : CoversName(entry, host)) return false;
  }
  return true;
}

base::Result<ProxyEndpoint> ParseProxy(std::string_view text) {
  // "host:port" alone names a plain HTTP proxy.
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto url = base::Url::Parse(full);
  auto invalid = [&text](const std::string& reason) {
    return base::Error("invalid proxy URL " + base::Quote(text) + ": " + reason);
  };
  if (!url.ok()) return invalid(url.error().Text());
  if (url->scheme != "http")
    return base::Error("unsupported proxy scheme " + base::Quote(url->scheme));
  ProxyEndpoint p;
  p.host = url->Hostname();
  if (p.host.empty()) return invalid("missing host");
  // Without a port in the URL, p.port keeps the value ProxyEndpoint starts with.
  if (const std::string port = url->Port(); !port.empty()) {
    char* end = nullptr;
    long v = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > 65535) return invalid("invalid port " + base::Quote(port));
    p.port = static_cast<int>(v);
  }
  // The URL holds the credentials percent-encoded, while Basic authentication encodes the plain
  // bytes, so decoding comes first.
  if (url->has_userinfo) p.authorization = "Basic " + Base64(PercentDecode(url->userinfo));
  return p;
}

}  // namespace trel::http
