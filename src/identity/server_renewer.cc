/*
 * Renews the host certificate by a POST to the registration server, authenticated with the
 * certificate being replaced. RenewDefaultIdentity loads the server settings and the identity
 * record, checks them, and hands a ServerRenewer to Identity::Renew. That calls back into
 * ServerRenewer::Renew for the exchange, then checks the answer and writes the file. Key pairs and
 * root stores pass between these layers as extra OpenSSL references, so each holder can free its
 * own.
 */
#include "identity/server_renewer.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"
#include "crypto/tls/certificate_json.h"
#include "http/client.h"
#include "identity/client.h"

namespace trel::identity {
namespace {

// The key pair shared with the renewal's client: chain and key are
// reference-counted, so the copy costs nothing and outlives the transport.
TlsCertificate SharePair(const TlsCertificate& pair) {
  TlsCertificate out;
  for (const auto& cert : pair.chain) out.chain.push_back(cert.Clone());
  // The count is raised before out takes the pointer: both handles will free the key, and without
  // the extra reference the second would free it twice.
  if (pair.key && EVP_PKEY_up_ref(pair.key.get()) == 1) out.key.reset(pair.key.get());
  return out;
}

X509StorePtr ShareStore(X509_STORE* store) {
  // A null store stays null, which stands for the system roots.
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return X509StorePtr();
  return X509StorePtr(store);
}

// Whether two paths name the same file; a path that cannot be resolved is
// compared as written.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // This compares the files themselves, so a symbolic link to the target counts as the target. It
  // cannot succeed for a file that does not exist, which leaves the comparison of resolved paths
  // below.
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

ServerRenewer::ServerRenewer(base::Url ca_url, X509StorePtr roots)
    : ca_url_(std::move(ca_url)), roots_(std::move(roots)) {}

base::Result<SignResponse> ServerRenewer::Renew(const RenewTransport& transport) {
  if (transport.certificate == nullptr || transport.certificate->empty()) {
    return base::Error("no client certificate to renew");
  }
  http::ClientOptions options;
  options.ca_url = ca_url_;
  auto pair = std::make_shared<TlsCertificate>(SharePair(*transport.certificate));
  // Each call hands out fresh references and keeps the original, so the callback can serve more
  // than one handshake.
  options.certificate = [pair]() -> base::Result<TlsCertificate> { return SharePair(*pair); };
  options.roots = ShareStore(transport.roots);
  TREL_ASSIGN_OR_RETURN(std::unique_ptr<http::Client> client, http::NewClient(std::move(options)));
  client->SetTimeout(kRenewTimeout);

  base::Url ref;
  ref.path = std::string(kRenewPath);
  const std::string url = client->ResolveReference(ref).ToString();
  TREL_ASSIGN_OR_RETURN(http::Response resp, client->Do("POST", url, ""));
  // Only 200 is accepted; another 2xx status is a failure too. The body is clipped so that a long
  // answer cannot flood the message.
  if (resp.status != 200) {
    return base::Error(
        fmt::format("POST {} failed: status={}, body={}", url, resp.status, base::Clip(resp.body)));
  }
  TREL_ASSIGN_OR_RETURN_WRAP(crypto::tls::RenewalAnswer answer,
                             crypto::tls::DecodeRenewalAnswer(resp.body),
                             "error decoding renewal answer");
  // Nothing is verified here. Identity::Renew uses the chain when it has entries, otherwise crt
  // followed by ca, and checks the result before writing.
  SignResponse out;
  out.server = std::move(answer.crt);
  out.ca = std::move(answer.ca);
  out.chain = std::move(answer.cert_chain);
  return out;
}

base::Result<Validity> RenewDefaultIdentity(const Paths& paths, TimePoint now,
                                            base::TempFiles* temps) {
  TREL_ASSIGN_OR_RETURN(ServerConfig server, LoadServerConfig(paths));
  TREL_ASSIGN_OR_RETURN(const Identity id, LoadDefaultIdentity(paths));
  if (auto s = id.Validate(); !s.ok()) {
    return base::Error::Wrap("error validating " + paths.identity_file, s.error());
  }
  const std::string target = paths.RenewedCertificate();
  // Checked before the server is contacted, so a certificate that the host would not use is never
  // requested. The empty kind is let through because Identity::Renew writes nothing for it.
  if (!id.Kind().empty() && !SameFile(id.certificate, target)) {
    return base::Error(fmt::format("identity certificate {} is not {}, the file a renewal replaces",
                                   id.certificate, target));
  }
  // The renewer owns the roots that Identity::Renew borrows as a raw pointer, so it has to live
  // until that call returns.
  ServerRenewer renewer(std::move(server.ca_url), std::move(server.roots));
  if (base::Status s = id.Renew(renewer, paths, temps); !s.ok())
    return ExplainRequestFailure(s.error(), now, paths);
  // The validity is read back from the file, not taken from the answer, so it describes what is on
  // disk.
  TREL_ASSIGN_OR_RETURN_WRAP(Validity validity, ReadValidity(target),
                             "error reading renewed certificate");
  return validity;
}

}  // namespace trel::identity
