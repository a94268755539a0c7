#include "identity/client.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "identity/identity.h"
#include "crypto/pem/certificate.h"

namespace trel::identity {
namespace {

// The part of defaults.json the client needs.
struct DefaultsConfig {
  std::string ca_url;  // "ca-url"
  std::string root;    // "root"
};

base::Result<DefaultsConfig> DecodeDefaults(std::string_view data) {
  DefaultsConfig config;
  TREL_ASSIGN_OR_RETURN(const base::Json doc, base::ParseJson(data));
  TREL_RETURN_IF_ERROR(base::RequireObject(doc, "defaults"));
  TREL_RETURN_IF_ERROR(base::DecodeString(doc, "ca-url", &config.ca_url));
  TREL_RETURN_IF_ERROR(base::DecodeString(doc, "root", &config.root));
  return config;
}

// defaults.json read and checked: the base URL and the root file's path.
struct Defaults {
  base::Url ca_url;
  std::string root;
};

base::Result<Defaults> ReadDefaults(const Paths& paths) {
  const std::string& defaults_path = paths.defaults_file;
  auto data = base::ReadFile(defaults_path, base::kConfigFileLimit);
  if (!data.ok()) return base::Error::Wrap("error reading " + defaults_path, data.error());
  auto config = DecodeDefaults(*data);
  if (!config.ok()) return base::Error::Wrap("error unmarshaling " + defaults_path, config.error());

  auto invalid_defaults = [&defaults_path](base::Error cause) {
    return base::Error::Wrap("error validating " + defaults_path, std::move(cause));
  };
  if (config->ca_url.empty()) {
    return invalid_defaults(base::Error("missing or invalid `ca-url` property"));
  }
  if (config->root.empty())
    return invalid_defaults(base::Error("missing or invalid `root` property"));
  auto ca_url = base::Url::Parse(config->ca_url);
  if (!ca_url.ok()) return invalid_defaults(ca_url.error());
  if (ca_url->scheme.empty()) ca_url->scheme = "https";
  return Defaults{std::move(ca_url).value(), config->root};
}

base::Result<X509StorePtr> LoadRoots(const std::string& root) {
  auto roots = base::ReadFile(root, base::kPemFileLimit);
  if (!roots.ok()) return base::Error::Wrap("error loading " + base::Clip(root), roots.error());
  // A root file without certificates leaves the system store in charge.
  std::vector<crypto::pem::Certificate> certs = crypto::pem::CertificatesFromPem(*roots);
  if (certs.empty()) return X509StorePtr();
  X509StorePtr pool = NewCertPool(certs);
  if (!pool) return base::Error("error loading " + base::Clip(root) + ": out of memory");
  return pool;
}

// The leaf the client certificate callback last handed to a handshake.
class PresentedLeaf {
 public:
  void Set(std::string der) {
    std::lock_guard<std::mutex> lock(mu_);
    der_ = std::move(der);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return der_;
  }

 private:
  mutable std::mutex mu_;
  std::string der_;
};

// The client of LoadClient: the http client, and after each request that
// succeeded with a renewed certificate, the previous one is let go
// (ConfirmRenewedCertificate). The leaf is the one of the latest
// handshake, so a connection kept open from before a renewal, which still
// presents the old certificate, confirms nothing.
class ConfirmingClient final : public http::Client {
 public:
  ConfirmingClient(std::unique_ptr<http::Client> inner, std::shared_ptr<PresentedLeaf> presented,
                   Paths paths)
      : inner_(std::move(inner)), presented_(std::move(presented)), paths_(std::move(paths)) {}

  const base::Url& ca_url() const override { return inner_->ca_url(); }

  base::Result<http::Response> Do(std::string_view method, const std::string& url,
                                  std::string_view body) override {
    auto resp = inner_->Do(method, url, body);
    if (resp.ok() && resp->status / 100 == 2) ConfirmRenewedCertificate(paths_, presented_->Get());
    return resp;
  }

  // Forwarded, not left to the default: that one reads the whole body
  // through Do.
  base::Result<http::Response> DoDiscard(std::string_view method, const std::string& url,
                                         std::string_view body) override {
    auto resp = inner_->DoDiscard(method, url, body);
    if (resp.ok() && resp->status / 100 == 2) ConfirmRenewedCertificate(paths_, presented_->Get());
    return resp;
  }

  base::Status Stream(std::string_view method, const std::string& url, std::string_view body,
                      const http::StreamHandler& handler) override {
    long status = 0;
    http::StreamHandler wrapped = handler;
    wrapped.on_status = [&status, &handler](long s) {
      status = s;
      return handler.on_status ? handler.on_status(s) : true;
    };
    base::Status s = inner_->Stream(method, url, body, wrapped);
    // A 304 answers a conditional request as fully as a 200 answers a plain
    // one: the server took the certificate.
    if (s.ok() && (status / 100 == 2 || status == 304)) {
      ConfirmRenewedCertificate(paths_, presented_->Get());
    }
    return s;
  }

  void SetTimeout(std::chrono::milliseconds timeout) override { inner_->SetTimeout(timeout); }
  void SetBodyLimit(size_t bytes) override { inner_->SetBodyLimit(bytes); }

 private:
  std::unique_ptr<http::Client> inner_;
  std::shared_ptr<PresentedLeaf> presented_;
  const Paths paths_;
};

}  // namespace

base::Result<ServerConfig> LoadServerConfig(const Paths& paths) {
  TREL_ASSIGN_OR_RETURN(Defaults defaults, ReadDefaults(paths));
  TREL_ASSIGN_OR_RETURN(X509StorePtr roots, LoadRoots(defaults.root));
  return ServerConfig{std::move(defaults.ca_url), std::move(roots)};
}

base::Result<std::unique_ptr<http::Client>> LoadClient(const Paths& paths) {
  TREL_ASSIGN_OR_RETURN(Defaults defaults, ReadDefaults(paths));

  auto id = LoadDefaultIdentity(paths);
  if (!id.ok()) return id.error();
  if (auto s = id->Validate(); !s.ok()) {
    return base::Error::Wrap("error validating " + paths.identity_file, s.error());
  }
  if (const std::string kind = id->Kind(); kind != "mTLS") {
    return base::Error("unsupported identity " + base::Clip(kind) +
                       ": only mTLS is currently supported");
  }

  http::ClientOptions options;
  options.ca_url = std::move(defaults.ca_url);
  auto presented = std::make_shared<PresentedLeaf>();
  options.certificate = [load = id->GetClientCertificateFunc(),
                         presented]() -> base::Result<http::TlsCertificate> {
    auto pair = load();
    if (pair.ok() && !pair->empty()) presented->Set(pair->chain.front().Der());
    return pair;
  };
  TREL_ASSIGN_OR_RETURN(options.roots, LoadRoots(defaults.root));
  TREL_ASSIGN_OR_RETURN(std::unique_ptr<http::Client> client, http::NewClient(std::move(options)));
  return std::unique_ptr<http::Client>(
      std::make_unique<ConfirmingClient>(std::move(client), std::move(presented), paths));
}

}  // namespace trel::identity
