/*
 * Turns the identity record on disk into what a TLS connection needs: a key pair, a callback
 * supplying one, and a pool of trusted roots. LoadIdentity only decodes the JSON strings; nothing
 * they name is opened until a method asks for it. Validate, TLSCertificate and Renew branch on
 * Kind, which folds the spelling of the type, while the callback and GetCertPool go by the paths
 * alone. Validate is not called by the loaders, so a caller that wants its messages runs it after
 * loading.
 */
#include "identity/identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <cctype>
#include <chrono>
#include <ctime>

#include "base/ascii.h"
#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"

namespace trel::identity {
namespace {

// The spellings Kind returns. Identity::Renew compares Kind's result with the same two literals,
// so a change here has to be made there too.
constexpr std::string_view kMutualTls = "mTLS";
constexpr std::string_view kTunnelTls = "tTLS";

base::Error Unsupported(const std::string& type) {
  return base::Error("unsupported identity type " + base::Clip(type));
}

}  // namespace

base::Result<Identity> LoadIdentity(const std::string& path) {
  auto data = base::ReadFile(path, base::kConfigFileLimit);
  if (!data.ok()) return base::Error::Wrap("error reading " + path, data.error());

  auto unmarshal_error = [&path](base::Error cause) {
    return base::Error::Wrap("error unmarshaling " + path, std::move(cause));
  };
  auto doc = base::ParseJson(*data);
  if (!doc.ok()) return unmarshal_error(doc.error());
  // The callers expect a record whenever no error is returned.
  if (doc->is_null()) return unmarshal_error(base::Error("no identity record"));
  if (auto s = base::RequireObject(*doc, "identity"); !s.ok()) return unmarshal_error(s.error());

  Identity id;
  // Maps each JSON key to the member it fills. The pointers lead into the local id, which
  // therefore has to stay in place until the loop is done.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"type", &id.type}, {"crt", &id.certificate}, {"key", &id.key},
      {"host", &id.host}, {"root", &id.root},
  };
  for (const auto& [key, out] : fields) {
    if (auto s = base::DecodeString(*doc, key, out); !s.ok()) return unmarshal_error(s.error());
  }
  return id;
}

base::Result<Identity> LoadDefaultIdentity(const Paths& paths) {
  return LoadIdentity(paths.identity_file);
}

// The match ignores ASCII case, so "MTLS" and "mtls" both give "mTLS". An unsupported type comes
// back unfolded, which lets it fall through the callers' comparisons to their error.
std::string Identity::Kind() const {
  const std::string lower = base::AsciiLower(type);
  if (lower.empty()) return "";
  if (lower == "mtls") return std::string(kMutualTls);
  if (lower == "ttls") return std::string(kTunnelTls);
  return type;
}

base::Status fileExists(const std::string& path) {
  auto st = base::Stat(path);
  if (!st.ok()) return base::Error::Wrap("error reading " + base::Clip(path), st.error());
  if (S_ISDIR(st->st_mode))
    return base::Error("error reading " + base::Clip(path) + ": file is a directory");
  return base::Status::Ok();
}

// For mTLS the certificate and key are both required. For tTLS only the host is: a certificate is
// optional, but once one is named the key becomes required too.
base::Status Identity::Validate() const {
  const std::string kind = Kind();
  if (kind.empty()) return base::Status::Ok();
  if (kind == kMutualTls) {
    if (certificate.empty()) return base::Error("identity.crt cannot be empty");
    if (key.empty()) return base::Error("identity.key cannot be empty");
    TREL_RETURN_IF_ERROR(fileExists(certificate));
    TREL_RETURN_IF_ERROR(fileExists(key));
    return base::Status::Ok();
  }
  if (kind == kTunnelTls) {
    if (host.empty()) return base::Error("tunnel.host cannot be empty");
    if (!certificate.empty()) {
      TREL_RETURN_IF_ERROR(fileExists(certificate));
      if (key.empty()) return base::Error("tunnel.key cannot be empty");
      TREL_RETURN_IF_ERROR(fileExists(key));
    }
    if (!root.empty()) TREL_RETURN_IF_ERROR(fileExists(root));
    return base::Status::Ok();
  }
  return Unsupported(type);
}

base::Result<TlsCertificate> Identity::TLSCertificate() const {
  const std::string kind = Kind();
  // The empty kind succeeds with an empty pair, so success alone does not mean there is a
  // certificate to present.
  if (kind.empty()) return TlsCertificate{};
  if (kind != kMutualTls && kind != kTunnelTls) return Unsupported(type);

  auto pair = LoadX509KeyPair(certificate, key);
  if (!pair.ok()) return base::Error::Wrap("error creating identity certificate", pair.error());

  // Whole seconds, as certificate times are.
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The front element exists here, since LoadX509KeyPair fails when the file holds no certificate
  // block.
  X509* leaf = pair->chain.front().get();
  // One minute of allowance for a clock running behind the issuer's.
  if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf), now + 60) > 0) {
    return base::Error("certificate is not yet valid");
  }
  // There is no allowance at this end. With now at 1000, a notAfter of 1000 still passes and 999
  // is expired; above, a notBefore of 1060 passes and 1061 is refused.
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf), now) < 0) {
    return base::Error("certificate is already expired");
  }
  return std::move(pair).value();
}

ClientCertificateFunc Identity::GetClientCertificateFunc() const {
  // The record is captured by value so the callback can outlive this Identity. Reading the files
  // at each call lets a renewed certificate be presented without making a new client.
  return [id = *this]() -> base::Result<TlsCertificate> {
    auto pair = LoadX509KeyPair(id.certificate, id.key);
    if (!pair.ok()) return base::Error::Wrap("error loading identity certificate", pair.error());
    return std::move(pair).value();
  };
}

X509StorePtr NewCertPool(const std::vector<crypto::pem::Certificate>& certs) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  // Without this flag OpenSSL keeps looking for a self-signed root, and a chain ending at an
  // intermediate in the pool would fail to verify.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The store takes its own reference to each certificate, so certs may be destroyed afterwards.
  for (const auto& cert : certs) X509_STORE_add_cert(store.get(), cert.get());
  return store;
}

base::Result<X509StorePtr> Identity::GetCertPool() const {
  if (root.empty()) return X509StorePtr();
  auto data = base::ReadFile(root, base::kPemFileLimit);
  if (!data.ok()) return base::Error::Wrap("error reading identity root", data.error());
  std::vector<crypto::pem::Certificate> certs = crypto::pem::CertificatesFromPem(*data);
  // A file without certificates is an error rather than an empty pool, which would trust no server
  // and show up only later as failed handshakes.
  if (certs.empty()) {
    return base::Error("error pasing identity root: " + base::Clip(root) +
                       " does not contain any certificate");
  }
  X509StorePtr pool = NewCertPool(certs);
  if (!pool) return base::Error("error creating identity root pool");
  return pool;
}

}  // namespace trel::identity
