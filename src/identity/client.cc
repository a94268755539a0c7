#include "identity/client.h"

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "identity/identity.h"
#include "pemutil/certificate.h"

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

base::Result<Defaults> ReadDefaults() {
  const std::string defaults_path = DefaultsFileFunc()();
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
  std::vector<pemutil::Certificate> certs = pemutil::CertificatesFromPem(*roots);
  if (certs.empty()) return X509StorePtr();
  X509StorePtr pool = NewCertPool(certs);
  if (!pool) return base::Error("error loading " + base::Clip(root) + ": out of memory");
  return pool;
}

}  // namespace

base::Result<ServerConfig> LoadServerConfig() {
  TREL_ASSIGN_OR_RETURN(Defaults defaults, ReadDefaults());
  TREL_ASSIGN_OR_RETURN(X509StorePtr roots, LoadRoots(defaults.root));
  return ServerConfig{std::move(defaults.ca_url), std::move(roots)};
}

base::Result<std::unique_ptr<http::Client>> LoadClient() {
  TREL_ASSIGN_OR_RETURN(Defaults defaults, ReadDefaults());

  auto id = LoadDefaultIdentity();
  if (!id.ok()) return id.error();
  if (auto s = id->Validate(); !s.ok()) {
    return base::Error::Wrap("error validating " + IdentityFileFunc()(), s.error());
  }
  if (const std::string kind = id->Kind(); kind != "mTLS") {
    return base::Error("unsupported identity " + base::Clip(kind) +
                       ": only mTLS is currently supported");
  }

  http::ClientOptions options;
  options.ca_url = std::move(defaults.ca_url);
  options.certificate = id->GetClientCertificateFunc();
  TREL_ASSIGN_OR_RETURN(options.roots, LoadRoots(defaults.root));
  return http::NewClient(std::move(options));
}

}  // namespace trel::identity
