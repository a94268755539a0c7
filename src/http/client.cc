#include "http/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstring>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "http/connection.h"
#include "http/response.h"
#include "ossl/error.h"
#include "ossl/handles.h"

namespace trel::http {
namespace {

using std::chrono::milliseconds;

// The standard client's limits: 30 s to connect (TCP and TLS), idle
// connections dropped after 90 s, at most 10 redirects.
constexpr milliseconds kConnectTimeout{30000};
constexpr std::chrono::seconds kIdleConnection{90};
constexpr int kMaxRedirects = 10;

constexpr Clock::time_point kNever = Clock::time_point::max();

using ossl::SslCtxPtr;

// "PUT" -> "Put", as request failures name the method.
std::string MethodOp(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that announce an empty body with "Content-Length: 0".
bool SendsEmptyLength(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH";
}

// The request target of `u` in origin form ("/path?query").
std::string OriginForm(const base::Url& u) {
  std::string target = u.EscapedPath();
  if (target.empty()) target = "/";
  if (!u.raw_query.empty() || u.force_query) target += "?" + u.raw_query;
  return target;
}

// Where a request goes: the endpoint, the request target and the proxy's
// credentials when the request goes to the proxy itself.
struct Route {
  Endpoint to;
  std::string target;
  std::string proxy_authorization;  // empty: none sent
};

// Whether `field` can go on the wire as it is: a token for a name, no
// control character but tab in the value. Anything else could split the
// request.
bool ValidField(const HeaderField& field) {
  if (field.name.empty()) return false;
  for (unsigned char c : field.name) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  for (unsigned char c : field.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The request head and body as sent.
std::string FormatRequest(const std::string& method, const base::Url& u, const Route& route,
                          std::string_view body, const std::vector<HeaderField>& fields) {
  std::string request = method + " " + route.target + " HTTP/1.1\r\nHost: " + u.host + "\r\n";
  if (!route.proxy_authorization.empty()) {
    request += "Proxy-Authorization: " + route.proxy_authorization + "\r\n";
  }
  for (const HeaderField& field : fields) request += field.name + ": " + field.value + "\r\n";
  if (!body.empty() || SendsEmptyLength(method)) {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request.append(body);
  return request;
}

// What one exchange gave: the answer and where a redirect points.
struct Exchange {
  Response response;
  std::string location;
};

class HttpClient final : public Client {
 public:
  HttpClient(ClientOptions options, SslCtxPtr ctx)
      : ca_url_(std::move(options.ca_url)),
        certificate_(std::move(options.certificate)),
        proxy_(ProxyFromEnvironment()),
        ctx_(std::move(ctx)) {
    if (certificate_) SSL_CTX_set_cert_cb(ctx_.get(), &HttpClient::ClientCertificate, this);
  }

  const base::Url& ca_url() const override { return ca_url_; }

  void SetTimeout(milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    timeout_ = timeout.count() > 0 ? timeout : milliseconds(0);
  }

  void SetBodyLimit(size_t bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    body_limit_ = bytes;
  }

  base::Result<Response> Do(std::string_view method, const std::string& url,
                            std::string_view body) override {
    return Run(method, url, body, nullptr, /*discard=*/false);
  }

  base::Result<Response> DoDiscard(std::string_view method, const std::string& url,
                                   std::string_view body) override {
    return Run(method, url, body, nullptr, /*discard=*/true);
  }

  base::Status Stream(std::string_view method, const std::string& url, std::string_view body,
                      const StreamHandler& handler) override {
    auto done = Run(method, url, body, &handler, /*discard=*/false);
    if (!done.ok()) return done.error();
    return base::Status::Ok();
  }

 private:
  // Do, DoDiscard when `discard` is set, or Stream when `handler` is given
  // (the response's body is then empty). A handler's error is returned
  // unchanged.
  base::Result<Response> Run(std::string_view method_in, const std::string& url_in,
                             std::string_view body_in, const StreamHandler* handler, bool discard) {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<base::Error> handler_error;
    Sink sink{handler, &handler_error, discard};
    const std::string op = MethodOp(method_in);
    std::string method(method_in);
    std::string url = url_in;
    std::string_view body = body_in;
    const Clock::time_point deadline = timeout_.count() > 0 ? Clock::now() + timeout_ : kNever;
    auto fail = [&op](const std::string& url, const std::string& reason) {
      return base::Error(op + " " + base::Quote(url) + ": " + reason);
    };
    auto timed_out = [&]() {
      return fail(url, fmt::format("request timed out after {} ms", timeout_.count()));
    };

    auto parsed = base::Url::Parse(url);
    if (!parsed.ok()) return fail(url, parsed.error().Text());
    if (handler != nullptr) {
      for (const HeaderField& field : handler->headers) {
        if (!ValidField(field)) return fail(url, "invalid header field " + base::Quote(field.name));
      }
    }
    base::Url target = std::move(parsed).value();
    for (int redirects = 0;; ++redirects) {
      if (Clock::now() >= deadline) return timed_out();
      cert_error_.reset();
      auto exchange = RoundTrip(method, target, body, deadline, sink);
      if (handler_error) return *std::move(handler_error);
      if (!exchange.ok()) {
        if (Clock::now() >= deadline) return timed_out();
        // The certificate callback's own failure says more than the handshake
        // alert it caused.
        if (cert_error_) return fail(url, cert_error_->Text());
        return fail(url, exchange.error().Text());
      }
      if (!IsRedirect(static_cast<int>(exchange->response.status)) || exchange->location.empty()) {
        return std::move(exchange->response);
      }
      auto ref = base::Url::Parse(exchange->location);
      if (!ref.ok()) return fail(url, "invalid redirect: " + ref.error().Text());
      const std::string from_scheme = target.scheme;
      target = target.ResolveReference(*ref);
      target.fragment.clear();
      url = target.ToString();
      // What was asked for over TLS is never fetched without it: a plain
      // answer could come from anybody on the path.
      if (from_scheme == "https" && target.scheme != "https") {
        return fail(url, "refusing redirect from https to " + target.scheme);
      }
      if (redirects == kMaxRedirects) {
        return fail(url, fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      // 307 and 308 repeat the request as it was; the others turn it into a
      // GET without a body (HEAD stays HEAD).
      if (exchange->response.status != 307 && exchange->response.status != 308) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body = {};
      }
    }
  }

  // Where a streamed body goes: the handler, for the final answer only;
  // its error is kept apart from the transport's.
  struct Sink {
    const StreamHandler* handler = nullptr;  // null: the body is kept whole
    std::optional<base::Error>* error = nullptr;
    bool discard = false;  // no handler: keep kDiscardBound bytes, drop the rest
  };

  // Where a request for `u` goes and how it names its target: straight to
  // the server, through a CONNECT tunnel of the proxy (https), or to the
  // proxy itself naming the whole URL (plain http).
  base::Result<Route> RouteFor(const base::Url& u) {
    if (u.scheme != "https" && u.scheme != "http") {
      return base::Error("unsupported protocol scheme " + base::Quote(u.scheme));
    }
    Route route;
    Endpoint& to = route.to;
    to.tls = u.scheme == "https";
    to.host = u.Hostname();
    if (to.host.empty()) return base::Error("no host in URL");
    to.port = to.tls ? 443 : 80;
    if (const std::string port = u.Port(); !port.empty()) {
      to.port = std::atoi(port.c_str());
      if (to.port <= 0 || to.port > 65535) return base::Error("invalid port " + base::Quote(port));
    }
    route.target = OriginForm(u);
    if (!UsesProxy(proxy_, to.host)) return route;
    if (!proxy_endpoint_) {
      auto p = ParseProxy(proxy_.proxy);
      if (!p.ok()) return p.error();
      proxy_endpoint_ = std::move(p).value();
    }
    if (to.tls) {
      to.proxy = &*proxy_endpoint_;
      return route;
    }
    to.host = proxy_endpoint_->host;
    to.port = proxy_endpoint_->port;
    base::Url whole = u;
    whole.fragment.clear();
    route.target = whole.ToString();
    route.proxy_authorization = proxy_endpoint_->authorization;
    return route;
  }

  // Opens a new connection to `to` as conn_, within the connect time-out.
  base::Status Connect(const Endpoint& to, Clock::time_point deadline) {
    conn_.reset();
    const Clock::time_point connect_deadline = std::min(deadline, Clock::now() + kConnectTimeout);
    auto conn = Connection::Open(to, ctx_.get(), connect_deadline);
    if (!conn.ok()) {
      if (Clock::now() >= connect_deadline && connect_deadline < deadline) {
        return base::Error(fmt::format("connect timed out after {} ms", kConnectTimeout.count()));
      }
      return conn.error();
    }
    conn_ = std::move(conn).value();
    conn_to_ = to;
    return base::Status::Ok();
  }

  // Reads the answer's body after `head`; the connection is kept only when
  // the answer left it fit for another request.
  base::Result<Exchange> ReadAnswer(ResponseReader& reader, ResponseHead head,
                                    const std::string& method, const Sink& sink) {
    base::Result<std::string> answer{std::string()};
    bool cut = false;
    const bool final_answer = !IsRedirect(head.status) || head.location.empty();
    if (sink.handler != nullptr && final_answer && sink.handler->on_validators) {
      sink.handler->on_validators(Validators{head.etag, head.last_modified});
    }
    const bool wanted =
        sink.handler != nullptr && final_answer && sink.handler->on_status(head.status);
    // A final answer the stream's caller does not want is dropped as
    // DoDiscard drops it: past its start, the connection goes instead.
    const bool discard = sink.discard || (sink.handler != nullptr && final_answer && !wanted);
    if (discard) {
      std::string kept;
      BodySink to = [&](std::string_view piece) -> base::Status {
        const size_t room = kDiscardBound - kept.size();
        kept.append(piece.substr(0, room));
        if (piece.size() <= room) return base::Status::Ok();
        cut = true;
        return base::Error("answer body cut");  // never shown: stops the reading
      };
      base::Status s =
          reader.ReadBodyTo(head, method == "HEAD", std::numeric_limits<size_t>::max(), to);
      if (s.ok() || cut) {
        kept.reserve(kept.size() + kBodySpare);
        answer = std::move(kept);
      } else {
        answer = s.error();
      }
    } else if (sink.handler == nullptr) {
      answer = reader.ReadBody(head, method == "HEAD", body_limit_);
    } else {
      // The final answer's body, or a redirect's, read and dropped within
      // the limits as Do reads it.
      BodySink to = [&](std::string_view piece) -> base::Status {
        if (!wanted) return base::Status::Ok();
        base::Status s = sink.handler->on_piece(piece);
        if (!s.ok()) *sink.error = s.error();
        return s;
      };
      if (base::Status s = reader.ReadBodyTo(head, method == "HEAD", body_limit_, to); !s.ok()) {
        answer = s.error();
      }
    }
    // A cut body leaves the rest of the answer on the connection.
    if (!answer.ok() || cut || !reader.reusable()) {
      conn_.reset();
    } else {
      last_used_ = Clock::now();
    }
    if (!answer.ok()) return answer.error();
    Exchange exchange;
    exchange.response.status = head.status;
    exchange.response.body = std::move(answer).value();
    exchange.response.cut = cut;
    exchange.location = std::move(head.location);
    return exchange;
  }

  // One request and its answer, on the kept connection when it still
  // serves the same endpoint, else on a new one.
  base::Result<Exchange> RoundTrip(const std::string& method, const base::Url& u,
                                   std::string_view body, Clock::time_point deadline,
                                   const Sink& sink) {
    auto route = RouteFor(u);
    if (!route.ok()) return route.error();
    static const std::vector<HeaderField> kNoFields;
    const std::string request =
        FormatRequest(method, u, *route, body, sink.handler ? sink.handler->headers : kNoFields);

    // A kept connection the server closed while it idled fails at once;
    // the request then goes once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      const bool reused = conn_ && conn_to_ == route->to &&
                          Clock::now() - last_used_ < kIdleConnection && conn_->Idle();
      if (!reused) TREL_RETURN_IF_ERROR(Connect(route->to, deadline));
      const bool may_retry = reused && attempt == 0;
      if (base::Status s = conn_->Write(request, deadline); !s.ok()) {
        conn_.reset();
        if (may_retry) continue;
        return s.error();
      }
      ResponseReader reader(*conn_, deadline);
      auto head = reader.ReadHead();
      if (!head.ok()) {
        conn_.reset();
        if (may_retry && !reader.got_bytes()) continue;
        return head.error();
      }
      return ReadAnswer(reader, std::move(head).value(), method, sink);
    }
  }

  // Runs inside a handshake, on the thread holding mu_, when the server asks
  // for a client certificate.
  static int ClientCertificate(SSL* ssl, void* self_ptr) {
    auto* self = static_cast<HttpClient*>(self_ptr);
    auto pair = self->certificate_();
    if (!pair.ok()) {
      self->cert_error_ = pair.error();
      return 0;
    }
    if (pair->empty()) return 1;
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    if (intermediates == nullptr) return 0;
    for (size_t i = 1; i < pair->chain.size(); ++i) {
      sk_X509_push(intermediates, pair->chain[i].get());
    }
    // Takes its own references to the certificates and the key.
    int ok =
        SSL_use_cert_and_key(ssl, pair->chain.front().get(), pair->key.get(), intermediates, 1);
    sk_X509_free(intermediates);
    if (ok != 1) self->cert_error_ = base::Error("error setting the client certificate");
    return ok == 1 ? 1 : 0;
  }

  const base::Url ca_url_;
  const ClientCertificateFunc certificate_;
  const ProxySettings proxy_;
  const SslCtxPtr ctx_;

  std::mutex mu_;
  // Guarded by mu_, as is everything below.
  std::optional<ProxyEndpoint> proxy_endpoint_;  // parsed on first use
  std::unique_ptr<Connection> conn_;             // before ctx_ goes: declared after it
  Endpoint conn_to_;
  Clock::time_point last_used_;
  std::optional<base::Error> cert_error_;
  milliseconds timeout_{0};
  size_t body_limit_ = kDefaultBodyLimit;
};

}  // namespace

base::Status Client::Stream(std::string_view method, const std::string& url, std::string_view body,
                            const StreamHandler& handler) {
  TREL_ASSIGN_OR_RETURN(Response response, Do(method, url, body));
  if (!handler.on_status(response.status)) return base::Status::Ok();
  // In pieces of the size the network client hands over.
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < response.body.size(); at += kPiece) {
    TREL_RETURN_IF_ERROR(handler.on_piece(std::string_view(response.body).substr(at, kPiece)));
  }
  return base::Status::Ok();
}

base::Result<Response> Client::DoDiscard(std::string_view method, const std::string& url,
                                         std::string_view body) {
  TREL_ASSIGN_OR_RETURN(Response response, Do(method, url, body));
  if (response.body.size() > kDiscardBound) {
    response.body.resize(kDiscardBound);
    response.cut = true;
  }
  return response;
}

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  auto failed = [] {
    return ossl::TakeError(
        {.prefix = "error creating the TLS context", .if_empty = "out of memory"});
  };
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return failed();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Every new connection does a full handshake, so a certificate renewed on
  // disk is presented from the next connection on.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (options.roots) {
    // The context takes the pool over.
    SSL_CTX_set_cert_store(ctx.get(), options.roots.release());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return failed();
  }
  return std::unique_ptr<Client>(new HttpClient(std::move(options), std::move(ctx)));
}

}  // namespace trel::http
