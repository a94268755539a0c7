#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "identity/certificate_check.h"
#include "identity/identity.h"
#include "crypto/pem/pem.h"

namespace trel::identity {

std::string Paths::RenewedCertificate() const {
  return base::JoinPath({identity_dir, "identity.crt"});
}

std::string Paths::PreviousCertificate() const { return RenewedCertificate() + ".previous"; }

base::Status Identity::Renew(Renewer& renewer, const Paths& paths, base::TempFiles* temps) const {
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

  std::vector<const crypto::pem::Certificate*> chain;
  for (const auto& cert : answer->chain) chain.push_back(&cert);
  if (chain.empty()) {
    chain.push_back(answer->server ? &*answer->server : nullptr);
    chain.push_back(answer->ca ? &*answer->ca : nullptr);
  }

  std::string pem;
  for (const crypto::pem::Certificate* cert : chain) {
    // An answer without a certificate must not replace a working one.
    std::string der = cert != nullptr ? cert->Der() : std::string();
    if (der.empty()) {
      return base::Error::Wrap("error encoding identity certificate",
                               base::Error("renewal answer is missing a certificate"));
    }
    pem += crypto::pem::EncodePem("CERTIFICATE", der);
  }

  // Whatever the server sent is held against the certificate it replaces
  // before a byte is written: a certificate for another key or host, or one
  // the host could not use, would cut the host off or make it another host.
  const crypto::pem::Certificate& leaf = current->chain.front();
  CertificateExpectations expect;
  expect.key = current->key.get();
  expect.roots = transport.roots;
  expect.now = ToCertTime(std::chrono::system_clock::now());
  auto host_id = HostIdOf(leaf);
  if (!host_id.ok()) {
    return base::Error::Wrap("error reading the host ID of the current certificate",
                             host_id.error());
  }
  expect.host_id = *host_id;
  if (CertificateVerdict verdict = CheckCertificate(chain, expect); !verdict.ok()) {
    return base::Error("renewed certificate rejected: " + verdict.reason);
  }

  // Replaced atomically: a crash mid-write must leave the old certificate,
  // never a truncated one that the host could no longer authenticate with.
  // The old one is kept beside it until the new one has been used (see
  // ConfirmRenewedCertificate), so that a bad renewal can be undone by hand.
  const std::string path = paths.RenewedCertificate();
  auto old = base::ReadFile(path, base::kPemFileLimit);
  if (old.ok()) {
    if (auto s = base::WriteFileAtomic(paths.PreviousCertificate(), *old, 0600, temps); !s.ok()) {
      return base::Error::Wrap("error keeping the previous identity certificate", s.error());
    }
  } else if (old.error().sys_errno() != ENOENT) {
    return base::Error::Wrap("error keeping the previous identity certificate", old.error());
  }
  if (auto s = base::WriteFileAtomic(path, pem, 0600, temps); !s.ok()) {
    return base::Error::Wrap("error writing identity certificate", s.error());
  }
  return base::Status::Ok();
}

}  // namespace trel::identity

namespace trel::identity {

void ConfirmRenewedCertificate(const Paths& paths, const std::string& presented_leaf_der) {
  if (presented_leaf_der.empty()) return;
  const std::string previous = paths.PreviousCertificate();
  // The common case, no renewal waiting for its first use, costs one lstat.
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0) return;
  auto current = crypto::pem::ReadCertificateBundle(paths.RenewedCertificate());
  if (!current.ok() || current->front().Der() != presented_leaf_der) return;
  (void)::unlink(previous.c_str());
}

}  // namespace trel::identity
