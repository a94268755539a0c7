#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "identity/identity.h"
#include "pemutil/pem.h"

namespace trel::identity {

base::Status Identity::Renew(Renewer& renewer) const {
  const std::string kind = Kind();
  if (kind.empty()) return base::Status::Ok();
  if (kind != "mTLS" && kind != "tTLS")
    return base::Error("unsupported identity type " + base::Clip(type));

  auto current = TLSCertificate();
  if (!current.ok()) return current.error();

  RenewTransport transport;
  transport.certificate = &*current;
  transport.roots = renewer.GetRootCAs();
  transport.min_tls_version = TLS1_2_VERSION;
  auto answer = renewer.Renew(transport);
  if (!answer.ok()) return answer.error();

  std::vector<const pemutil::Certificate*> chain;
  for (const auto& cert : answer->chain) chain.push_back(&cert);
  if (chain.empty()) {
    chain.push_back(answer->server ? &*answer->server : nullptr);
    chain.push_back(answer->ca ? &*answer->ca : nullptr);
  }

  std::string pem;
  for (const pemutil::Certificate* cert : chain) {
    // An answer without a certificate must not replace a working one.
    std::string der = cert != nullptr ? cert->Der() : std::string();
    if (der.empty()) {
      return base::Error::Wrap("error encoding identity certificate",
                               base::Error("renewal answer is missing a certificate"));
    }
    pem += pemutil::EncodePem("CERTIFICATE", der);
  }

  // Replaced atomically: a crash mid-write must leave the old certificate,
  // never a truncated one that the host could no longer authenticate with.
  const std::string path = base::JoinPath({IdentityDirFunc()(), "identity.crt"});
  if (auto s = base::WriteFileAtomic(path, pem, 0600); !s.ok()) {
    return base::Error::Wrap("error writing identity certificate", s.error());
  }
  return base::Status::Ok();
}

}  // namespace trel::identity
