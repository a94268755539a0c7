// An HTTPS client: HTTP/1.1 over OpenSSL for the registration server's
// requests.
//
// TLS 1.2 at the lowest, a client certificate supplied at each handshake by a
// callback (no TLS session is resumed, so a key pair renewed on disk is
// presented from the next connection on), the given roots (the system store
// when none), the proxy from HTTPS_PROXY / https_proxy with NO_PROXY honoured
// (read when the client is made; loopback hosts are never proxied), one
// connection kept alive and reused within one Client, redirects followed (at
// most 10; after 301, 302 and 303 as a GET without body, after 307 and 308 as
// sent; never from https to another scheme). Connecting (TCP and TLS) is
// bounded to 30 s; answers are bounded by the body limit.
//
// Thread-safety: a Client may be used from several threads; requests on one
// Client are serialised.
#ifndef TREL_HTTP_CLIENT_H_
#define TREL_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "crypto/pem/certificate.h"
#include "http/response.h"
#include "ossl/handles.h"

namespace trel::http {

// The body limit of a new client: an answer that only feeds a message.
inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

// How much of an answer whose body is not needed is read (see
// Client::DoDiscard): enough for any message that quotes a body, little
// enough that a hostile or broken server cannot grow the caller.
inline constexpr size_t kDiscardBound = 64 * 1024;

struct Response {
  long status = 0;
  std::string body;  // read whole; capacity() >= size() + kBodySpare
  // Set by DoDiscard only: the body went on past kDiscardBound, `body` is its
  // first kDiscardBound bytes and the rest was not read.
  bool cut = false;
};

// The validators of an answer (RFC 9110 section 8.8), as the server sent
// them; empty when absent.
struct Validators {
  std::string etag;
  std::string last_modified;
};

// One header field added to a request.
struct HeaderField {
  std::string name;
  std::string value;
};

// What a streamed request hands its caller (see Client::Stream).
struct StreamHandler {
  // Added to the request, and to its repetitions after redirects. A field
  // whose name or value holds a control character (other than tab in a
  // value) or whose name holds a separator fails the request with
  // "invalid header field <name>".
  std::vector<HeaderField> headers;
  // Called (when set) with the final answer's validators, right before
  // on_status.
  std::function<void(const Validators&)> on_validators;
  // Called once with the final answer's status, before any of its body;
  // returns whether the body is wanted. One not wanted is dropped as
  // DoDiscard drops it: at most kDiscardBound bytes of it are read, then the
  // connection is closed instead of reused, and the request succeeds.
  std::function<bool(long status)> on_status;
  // Each piece of the wanted body, in order; an error stops the request.
  std::function<base::Status(std::string_view piece)> on_piece;
};

class Client {
 public:
  virtual ~Client() = default;

  // The base URL requests are resolved against (scheme "https" when none).
  virtual const base::Url& ca_url() const = 0;

  // `ref` resolved against ca_url() (RFC 3986 section 5).
  base::Url ResolveReference(const base::Url& ref) const { return ca_url().ResolveReference(ref); }

  // Sends one request and reads the whole answer. Any HTTP status is a
  // success here; judging it is the caller's business. Failure (connection,
  // TLS, proxy, redirects, time limit): `<Method> "<url>": <reason>`, e.g.
  // `Put "https://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1 after 0 ms:
  // connection refused`; a redirect from https elsewhere as `Get
  // "http://host/x": refusing redirect from https to http` (the URL it
  // points to); a failure of the client-certificate callback is
  // given as the callback's own error; a body over the limit as "response
  // body exceeds the limit of 1 MiB" (the limit as set).
  virtual base::Result<Response> Do(std::string_view method, const std::string& url,
                                    std::string_view body) = 0;

  // As Do, for a request whose answer body the caller does not need (it
  // only judges the status, and may quote the start of the body in a
  // message): every body, redirects' included, is read as it arrives and
  // dropped, never held whole. The final answer's first kDiscardBound bytes
  // are kept in Response::body. A body longer than that is not read further:
  // the connection is closed instead of being reused (Response::cut is set)
  // and the request succeeds with its status. The body limit does not apply,
  // as nothing past kDiscardBound is kept; the time limit and the failures
  // are Do's, with the same texts. The default calls Do and cuts its body
  // (for clients that do not talk to a network).
  virtual base::Result<Response> DoDiscard(std::string_view method, const std::string& url,
                                           std::string_view body);

  // As Do, but the final answer's body is handed to `handler` in pieces as
  // it arrives (at most 64 KiB each) instead of being kept whole, so that
  // memory does not grow with the body: redirects, the body limit, the time
  // limit and the failures are Do's, with the same texts (the bodies of
  // redirects are dropped). An error returned by `handler.on_piece` ends the
  // request and comes back unchanged. The default reads the answer with Do
  // and hands its body over in pieces of 64 KiB (for clients that do not
  // talk to a network; it sends no header fields and reports no
  // validators).
  virtual base::Status Stream(std::string_view method, const std::string& url,
                              std::string_view body, const StreamHandler& handler);

  // Bounds the whole of each later request (connect, TLS, request and
  // answer); zero, the default, means no bound beyond the standard connect
  // time-out. A request that runs out fails with a reason naming the limit.
  virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;

  // Bounds the body of each later answer, redirects included, to `bytes`
  // (kDefaultBodyLimit until set); a longer body fails the request without
  // being kept in memory beyond the limit.
  virtual void SetBodyLimit(size_t bytes) = 0;
};

// A key pair as the TLS layer uses it: the chain (leaf first) and the key.
// Empty (no chain, no key) when no certificate is to be sent.
struct TlsCertificate {
  std::vector<crypto::pem::Certificate> chain;
  ossl::EvpPkeyPtr key;
  bool empty() const { return chain.empty(); }
};

// Called at each TLS client handshake for a client certificate.
using ClientCertificateFunc = std::function<base::Result<TlsCertificate>()>;

struct ClientOptions {
  base::Url ca_url;
  // Asked for the client certificate at each TLS handshake in which the
  // server requests one; empty: no client certificate is sent.
  ClientCertificateFunc certificate;
  // The only trusted roots; null: the system trust store.
  ossl::X509StorePtr roots;
};

// A client whose proxy is read from the environment when it is made. Fails
// only when OpenSSL cannot set up its TLS context ("error creating the TLS
// context: <reason>").
base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);

}  // namespace trel::http

#endif  // TREL_HTTP_CLIENT_H_
