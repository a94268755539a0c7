#include "regserver/init.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_writer.h"
#include "base/uuid.h"
#include "regserver/certgen.h"
#include "regserver/layout.h"

namespace trel::regserver {

namespace {

base::Status WritePair(const KeyPair& pair, const std::string& cert_path,
                       const std::string& key_path) {
  auto cert = CertToPem(pair.cert.get());
  if (!cert.ok()) return cert.error();
  auto key = KeyToPem(pair.key.get());
  if (!key.ok()) return key.error();
  // The key first: a certificate on disk without its key would look usable.
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(key_path, *key, 0600));
  return base::WriteFileAtomic(cert_path, *cert, 0644);
}

std::string DefaultsJson(const std::string& ca_url, const std::string& root) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ca-url");
  w.String(ca_url);
  w.Key("root");
  w.String(root);
  w.EndObject();
  return std::move(w).Take() + "\n";
}

std::string IdentityJson(const std::string& crt, const std::string& key) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("mTLS");
  w.Key("crt");
  w.String(crt);
  w.Key("key");
  w.String(key);
  w.EndObject();
  return std::move(w).Take() + "\n";
}

base::Result<std::string> AbsolutePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Error::Path("realpath", path, errno);
  return std::string(buf);
}

}  // namespace

base::Result<InitResult> InitStateDir(const InitOptions& options) {
  if (options.dir.empty()) return base::Error("missing state directory");
  if (options.port < 1 || options.port > 65535) {
    return base::Error(fmt::format("invalid port {}", options.port));
  }
  TREL_RETURN_IF_ERROR(base::MkdirAll(options.dir, 0700));
  auto dir = AbsolutePath(options.dir);
  if (!dir.ok()) return dir.error();
  const StateLayout layout(*dir);

  struct stat st {};
  if (!options.force && ::stat(layout.CaCert().c_str(), &st) == 0) {
    return base::Error(
        fmt::format("{} is already initialised (use --force to replace its certificates)", *dir));
  }

  auto host_id = base::Uuid::NewRandom();
  if (!host_id.ok()) return base::Error::Wrap("error generating host ID", host_id.error());
  const std::string id = host_id->ToString();

  auto ca = SelfSigned({.common_name = "trel-regserver root CA", .is_ca = true});
  if (!ca.ok()) return base::Error::Wrap("error creating root CA", ca.error());
  auto server = Issue({.common_name = "localhost",
                       .alt_names = {"DNS:localhost", "IP:127.0.0.1"},
                       .ext_key_usage = "serverAuth"},
                      *ca);
  if (!server.ok()) return base::Error::Wrap("error creating server certificate", server.error());
  auto identity = Issue({.common_name = id,
                         .alt_names = {"URI:urn:uuid:" + id},
                         .ext_key_usage = "clientAuth"},
                        *ca);
  if (!identity.ok()) {
    return base::Error::Wrap("error creating identity certificate", identity.error());
  }

  TREL_RETURN_IF_ERROR(WritePair(*ca, layout.CaCert(), layout.CaKey()));
  TREL_RETURN_IF_ERROR(WritePair(*server, layout.ServerCert(), layout.ServerKey()));
  TREL_RETURN_IF_ERROR(WritePair(*identity, layout.IdentityCert(), layout.IdentityKey()));

  TREL_RETURN_IF_ERROR(base::MkdirAll(layout.HomeConfig(), 0700));
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(
      layout.HomeDefaults(),
      DefaultsJson(fmt::format("https://127.0.0.1:{}", options.port), layout.CaCert()), 0644));
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(
      layout.HomeIdentity(), IdentityJson(layout.IdentityCert(), layout.IdentityKey()), 0644));
  return InitResult{*dir, id};
}

base::Status SetCaUrl(const std::string& path, const std::string& url) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const std::exception& e) {
    return base::Error(fmt::format("error parsing {}: {}", path, e.what()));
  }
  if (!doc.is_object()) return base::Error(fmt::format("error parsing {}: not an object", path));
  doc["ca-url"] = url;
  std::string out;
  try {
    out = doc.dump(2) + "\n";
  } catch (const std::exception& e) {
    return base::Error(fmt::format("error encoding {}: {}", path, e.what()));
  }
  return base::WriteFileAtomic(path, out, 0644);
}

}  // namespace trel::regserver
