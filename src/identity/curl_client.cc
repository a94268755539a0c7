#include "identity/curl_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::identity {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The standard client's limits: 30 s to connect (TCP and TLS), idle
// connections dropped after 90 s, at most 10 redirects.
constexpr milliseconds kConnectTimeout{30000};
constexpr long kIdleConnectionSeconds = 90;
constexpr int kMaxRedirects = 10;

// Loopback targets are never proxied.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "PUT" -> "Put", as request failures name the method.
std::string MethodOp(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that announce an empty body with "Content-Length: 0".
bool SendsEmptyLength(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH";
}

// Where a response body goes: the string, and the handle that receives it.
struct BodySink {
  CURL* easy = nullptr;
  std::string* out = nullptr;
};

// Bodies announced up to this size get their room at once.
constexpr curl_off_t kMaxBodyReserve = curl_off_t{256} << 20;

size_t AppendBody(char* data, size_t size, size_t count, void* sink_data) {
  auto* sink = static_cast<BodySink*>(sink_data);
  if (sink->out->empty()) {
    // Growing a large body step by step would copy it again at each step
    // and briefly hold two copies.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && length <= kMaxBodyReserve) {
      sink->out->reserve(static_cast<size_t>(length));
    }
  }
  sink->out->append(data, size * count);
  return size * count;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(CurlClientOptions options)
      : ca_url_(std::move(options.ca_url)),
        certificate_(std::move(options.certificate)),
        roots_(std::move(options.roots)),
        proxy_(ProxyFromEnvironment()) {
    GlobalInit();
    easy_.reset(curl_easy_init());
    if (easy_) Configure();
  }

  ~CurlClient() override {
    // Its connections hold SSL_CTXs whose callbacks point at this object.
    easy_.reset();
  }

  const base::Url& ca_url() const override { return ca_url_; }

  void SetTimeout(milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    timeout_ = timeout.count() > 0 ? timeout : milliseconds(0);
  }

  base::Result<Response> Do(std::string_view method_in, const std::string& url_in,
                            std::string_view body_in) override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string op = MethodOp(method_in);
    if (!easy_) return base::Error(op + " " + base::Quote(url_in) + ": curl_easy_init failed");

    std::string method(method_in);
    std::string url = url_in;
    std::string_view body = body_in;
    const std::optional<Clock::time_point> deadline =
        timeout_.count() > 0 ? std::optional(Clock::now() + timeout_) : std::nullopt;
    auto fail = [&op](const std::string& url, const std::string& reason) {
      return base::Error(op + " " + base::Quote(url) + ": " + reason);
    };
    auto timed_out = [&]() {
      return fail(url, fmt::format("request timed out after {} ms", timeout_.count()));
    };

    for (int redirects = 0;; ++redirects) {
      milliseconds remaining{0};
      if (deadline) {
        remaining = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
        if (remaining.count() <= 0) return timed_out();
      }
      Response response;
      SlistPtr headers;
      Prepare(method, url, body, remaining, &response.body, &headers);

      error_buffer_[0] = '\0';
      cert_error_.reset();
      const Clock::time_point started = Clock::now();
      CURLcode code = curl_easy_perform(easy_.get());
      if (code != CURLE_OK) {
        if (code == CURLE_OPERATION_TIMEDOUT && deadline &&
            IsOverallTimeout(remaining, Clock::now() - started)) {
          return timed_out();
        }
        // The identity callback's own failure says more than the handshake
        // alert it caused.
        if (cert_error_) return fail(url, cert_error_->Text());
        return fail(url, error_buffer_[0] != '\0' ? std::string(error_buffer_.data())
                                                  : std::string(curl_easy_strerror(code)));
      }
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &response.status);

      const char* location = nullptr;
      curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
      if (!IsRedirect(response.status) || location == nullptr) return response;
      if (redirects == kMaxRedirects) {
        return fail(location, fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      // 307 and 308 repeat the request as it was; the others turn it into a
      // GET without a body (HEAD stays HEAD).
      if (response.status != 307 && response.status != 308) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body = {};
      }
      url = location;
    }
  }

 private:
  // Options that hold for every request of the handle.
  void Configure() {
    CURL* c = easy_.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed in Do
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);

    // The proxy is fixed here rather than left to libcurl's own lookup, which
    // prefers https_proxy over HTTPS_PROXY and would proxy loopback targets.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_.proxy.c_str());  // "" disables
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());

    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Every new connection does a full handshake, so a certificate renewed
    // on disk is presented from the next connection on.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (roots_) {
      // Our pool replaces the store in the SSL context; keep libcurl from
      // loading the system bundle into a store that is thrown away.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::SslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
  }

  // Options of one request; earlier requests' settings are all overwritten.
  void Prepare(const std::string& method, const std::string& url, std::string_view body,
               milliseconds remaining, std::string* out, SlistPtr* headers) {
    CURL* c = easy_.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    body_sink_ = BodySink{c, out};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_sink_);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));

    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // resets body and method settings
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    std::string_view sent = "GET";  // what libcurl sends unless told otherwise
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      sent = "HEAD";
    } else if (!body.empty() || SendsEmptyLength(method)) {
      sent = "POST";
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      // No form content type and no "Expect: 100-continue": the body goes
      // as it is, announced by its Content-Length alone.
      curl_slist* list = curl_slist_append(nullptr, "Content-Type:");
      if (list != nullptr) {
        curl_slist* more = curl_slist_append(list, "Expect:");
        if (more != nullptr) list = more;
      }
      headers->reset(list);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    }
    if (method != sent) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // Whether a time-out came from the request limit rather than from the
  // connect limit, which is the shorter one only when more than it remained.
  static bool IsOverallTimeout(milliseconds remaining, Clock::duration elapsed) {
    if (remaining <= kConnectTimeout) return true;
    return elapsed + milliseconds(50) >= remaining;
  }

  static CURLcode SslContext(CURL*, void* ssl_ctx, void* self_ptr) {
    auto* self = static_cast<CurlClient*>(self_ptr);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
    if (self->roots_) {
      X509_STORE_up_ref(self->roots_.get());
      SSL_CTX_set_cert_store(ctx, self->roots_.get());
    }
    if (self->certificate_) SSL_CTX_set_cert_cb(ctx, &CurlClient::ClientCertificate, self);
    return CURLE_OK;
  }

  // Runs inside curl_easy_perform, on the thread holding mu_, when the
  // server asks for a client certificate.
  static int ClientCertificate(SSL* ssl, void* self_ptr) {
    auto* self = static_cast<CurlClient*>(self_ptr);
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
    int ok = SSL_use_cert_and_key(ssl, pair->chain.front().get(), pair->key.get(), intermediates,
                                  1);
    sk_X509_free(intermediates);
    if (ok != 1) self->cert_error_ = base::Error("error setting the client certificate");
    return ok == 1 ? 1 : 0;
  }

  const base::Url ca_url_;
  const ClientCertificateFunc certificate_;
  const X509StorePtr roots_;
  const ProxySettings proxy_;

  std::mutex mu_;
  CurlPtr easy_;  // guarded by mu_, as is everything below
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  BodySink body_sink_;
  std::optional<base::Error> cert_error_;
  milliseconds timeout_{0};
};

}  // namespace

ProxySettings ProxyFromEnvironment() {
  ProxySettings s;
  s.proxy = Getenv("HTTPS_PROXY");
  if (s.proxy.empty()) s.proxy = Getenv("https_proxy");
  s.no_proxy = Getenv("NO_PROXY");
  if (s.no_proxy.empty()) s.no_proxy = Getenv("no_proxy");
  if (s.no_proxy != "*") {
    if (!s.no_proxy.empty()) s.no_proxy += ",";
    s.no_proxy += kLoopbackHosts;
  }
  return s;
}

std::unique_ptr<Client> NewCurlClient(CurlClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace trel::identity
