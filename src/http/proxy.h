// The proxy of the HTTPS client: which one the environment names, which
// targets bypass it, and where it is.
#ifndef TREL_HTTP_PROXY_H_
#define TREL_HTTP_PROXY_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::http {

// The proxy settings a client takes from the environment.
struct ProxySettings {
  std::string proxy;     // HTTPS_PROXY, else https_proxy; empty: none
  std::string no_proxy;  // NO_PROXY, else no_proxy, plus the loopback hosts
};
ProxySettings ProxyFromEnvironment();

// Whether a request to `host` (a name or an IP address, IPv6 with or without
// brackets) goes through the proxy of `settings`. `no_proxy` is a comma
// list: "*" exempts every host, an IP address or CIDR block ("127.0.0.0/8")
// exempts the addresses it covers, a name exempts itself and its subdomains
// (a leading dot is optional); names are compared without regard to case.
bool UsesProxy(const ProxySettings& settings, std::string_view host);

// Where a proxy listens and how to authenticate to it.
struct ProxyEndpoint {
  std::string host;           // name or address, without brackets
  int port = 1080;            // the default when the URL names none
  std::string authorization;  // "Basic ..." from the URL's user info, or empty
};

// Parses a proxy URL ("http://[user:password@]host[:port]" or "host:port").
// Errors: `invalid proxy URL "<text>": <reason>`, `unsupported proxy scheme
// "<scheme>"` (only plain HTTP proxies are spoken to).
base::Result<ProxyEndpoint> ParseProxy(std::string_view text);

}  // namespace trel::http

#endif  // TREL_HTTP_PROXY_H_
