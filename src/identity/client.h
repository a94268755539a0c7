// The identity client: an HTTPS client bound to the registration server's
// base URL that authenticates with the host's mutual-TLS identity.
//
// HTTP/1.1 over OpenSSL: TLS 1.2 at the lowest, the client certificate
// supplied at each handshake by the identity's callback (the key pair is
// reloaded from disk, intermediates included; no TLS session is resumed),
// the roots of the "root" file of defaults.json (the system store when that
// file holds no certificate), the proxy from HTTPS_PROXY / https_proxy with
// NO_PROXY honoured (read when the client is made; loopback hosts are never
// proxied), one connection kept alive and reused within one Client,
// redirects followed (at most 10; after 301, 302 and 303 as a GET without
// body, after 307 and 308 as sent). Connecting (TCP and TLS) is bounded to
// 30 s; answers are bounded by the body limit.
//
// Thread-safety: a Client may be used from several threads; requests on one
// Client are serialised.
#ifndef TREL_IDENTITY_CLIENT_H_
#define TREL_IDENTITY_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace trel::identity {

// The body limit of a new client: an answer that only feeds a message.
inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

// The spare capacity a response body keeps past its end, so that a parser
// reading a little beyond the text (simdjson's padding) can take the body
// where it is instead of copying it.
inline constexpr size_t kBodySpare = 64;

struct Response {
  long status = 0;
  std::string body;  // read whole; capacity() >= size() + kBodySpare
};

class Client {
 public:
  virtual ~Client() = default;

  // The parsed "ca-url" of defaults.json (scheme "https" when none).
  virtual const base::Url& ca_url() const = 0;

  // `ref` resolved against ca_url() (RFC 3986 section 5).
  base::Url ResolveReference(const base::Url& ref) const { return ca_url().ResolveReference(ref); }

  // Sends one request and reads the whole answer. Any HTTP status is a
  // success here; judging it is the caller's business. Failure (connection,
  // TLS, proxy, redirects, time limit): `<Method> "<url>": <reason>`, e.g.
  // `Put "https://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1 after 0 ms:
  // connection refused`; a failure of the client-certificate callback is
  // given as the callback's own error; a body over the limit as "response
  // body exceeds the limit of 1 MiB" (the limit as set).
  virtual base::Result<Response> Do(std::string_view method, const std::string& url,
                                    std::string_view body) = 0;

  // Bounds the whole of each later request (connect, TLS, request and
  // answer); zero, the default, means no bound beyond the standard connect
  // time-out. A request that runs out fails with a reason naming the limit.
  virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;

  // Bounds the body of each later answer, redirects included, to `bytes`
  // (kDefaultBodyLimit until set); a longer body fails the request without
  // being kept in memory beyond the limit.
  virtual void SetBodyLimit(size_t bytes) = 0;
};

// Reads defaults.json (DefaultsFileFunc) and the identity, and builds a new
// client. Errors, in order: "error reading <defaults>: ...", "error
// unmarshaling <defaults>: ...", "error validating <defaults>: missing or
// invalid `ca-url` property" (or `root`), "error validating <defaults>:
// <url parse error>", LoadDefaultIdentity's errors unchanged, "error
// validating <identity file>: <Validate error>", "unsupported identity
// <kind>: only mTLS is currently supported", "error loading <root>: <read
// error>".
base::Result<std::unique_ptr<Client>> LoadClient();

}  // namespace trel::identity

#endif  // TREL_IDENTITY_CLIENT_H_
