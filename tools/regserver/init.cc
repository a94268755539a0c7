/*
 * Builds a state directory and later adjusts its defaults file. InitStateDir creates and resolves
 * the directory, generates the CA, server and identity certificates in memory, and only then
 * starts writing them through WritePair, so a generation error leaves existing certificate files
 * as they were. The configuration home comes last because it refers to those files by absolute
 * path. SetCaUrl works separately on a defaults file that already exists.
 */
#include "regserver/init.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/uuid.h"
#include "regserver/pki.h"
#include "regserver/layout.h"

namespace trel::regserver {

namespace {

base::Status WritePair(const crypto::pem::Certificate& cert, const crypto::PrivateKey& key,
                       const std::string& cert_path, const std::string& key_path) {
  // Encoding comes before either write, so a key that cannot be exported leaves both files
  // untouched.
  auto key_pem = KeyToPem(key);
  if (!key_pem.ok()) return key_pem.error();
  // The key first: a certificate on disk without its key would look usable.
  auto written = base::WriteFileAtomic(key_path, *key_pem, 0600);
  // The PEM text is wiped before the write's result is checked, so that it is also cleared when
  // the write failed.
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  TREL_RETURN_IF_ERROR(written);
  return base::WriteFileAtomic(cert_path, CertToPem(cert), 0644);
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

// Resolves symbolic links as well as relative parts. realpath fails on a path that does not exist,
// so the directory has to be created first.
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
  // The CA certificate alone marks a directory as initialised; the other files are not looked at.
  if (!options.force && ::stat(layout.CaCert().c_str(), &st) == 0) {
    return base::Error(
        fmt::format("{} is already initialised (use --force to replace its certificates)", *dir));
  }

  // A new ID is drawn on each run, so running again with `force` also changes the host's identity.
  auto host_id = base::Uuid::NewRandom();
  if (!host_id.ok()) return base::Error::Wrap("error generating host ID", host_id.error());
  const std::string id = host_id->ToString();

  auto key = ParseKeyType(options.key_type);
  if (!key.ok()) return key.error();
  auto ca = NewRootCa("trel-regserver root CA", *key);
  if (!ca.ok()) return base::Error::Wrap("error creating root CA", ca.error());
  // Lifetime and backdate stay at the CertProfile defaults, since `cert_lifetime` applies to the
  // host identity only. The IP address must cover the host in the "ca-url" written below.
  auto server = IssueLeaf(*ca,
                          {.common_name = "localhost",
                           .dns_names = {"localhost"},
                           .ip_addresses = {"127.0.0.1"},
                           .ext_key_usage = "serverAuth"},
                          *key);
  if (!server.ok()) return base::Error::Wrap("error creating server certificate", server.error());
  // The ID appears both as common name and as URI. A lifetime of 5 hours is backdated by 30
  // minutes, one of 24 hours by the full hour.
  auto identity = IssueLeaf(*ca,
                            {.common_name = id,
                             .uris = {"urn:uuid:" + id},
                             .ext_key_usage = "clientAuth",
                             .lifetime = options.cert_lifetime,
                             .backdate = HostBackdate(options.cert_lifetime)},
                            *key);
  if (!identity.ok()) {
    return base::Error::Wrap("error creating identity certificate", identity.error());
  }

  TREL_RETURN_IF_ERROR(WritePair(ca->cert, *ca->key, layout.CaCert(), layout.CaKey()));
  TREL_RETURN_IF_ERROR(
      WritePair(server->cert, *server->key, layout.ServerCert(), layout.ServerKey()));
  TREL_RETURN_IF_ERROR(
      WritePair(identity->cert, *identity->key, layout.IdentityCert(), layout.IdentityKey()));

  TREL_RETURN_IF_ERROR(base::MkdirAll(layout.HomeConfig(), 0700));
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(
      layout.HomeDefaults(),
      DefaultsJson(fmt::format("https://127.0.0.1:{}", options.port), layout.CaCert()), 0644));
  TREL_RETURN_IF_ERROR(base::MkdirAll(layout.HomeIdentityDir(), 0700));
  // Only the certificate is copied into the home. identity.json pairs this copy with the key in
  // the state directory, so a replacement certificate must belong to that same key.
  TREL_RETURN_IF_ERROR(
      base::WriteFileAtomic(layout.HomeIdentityCert(), CertToPem(identity->cert), 0600));
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(
      layout.HomeIdentity(), IdentityJson(layout.HomeIdentityCert(), layout.IdentityKey()), 0644));
  return InitResult{*dir, id};
}

// The ordered document type keeps the members in file order: an existing "ca-url" is changed in
// its place, a missing one is added at the end.
base::Status SetCaUrl(const std::string& path, const std::string& url) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const std::exception& e) {
    return base::Error(fmt::format("error parsing {}: {}", path, e.what()));
  }
  // Indexing by name throws on an array or a number and would turn null into a new object, so
  // other types are refused first.
  if (!doc.is_object()) return base::Error(fmt::format("error parsing {}: not an object", path));
  doc["ca-url"] = url;
  base::JsonWriter w;
  base::WriteJson(w, doc);
  return base::WriteFileAtomic(path, std::move(w).Take() + "\n", 0644);
}

}  // namespace trel::regserver
