/*
 * Holds a host's certificate chain against the expected key, host ID, time and trust roots, and
 * reports the first check that fails as a verdict. The checks on the leaf alone come first and the
 * OpenSSL path verification last, so a wrong key or ID is named as such instead of surfacing as a
 * chain error. OpenSSL's error queue is emptied where its calls may have filled it.
 */
#include "identity/certificate_check.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include <fmt/format.h>

#include "ossl/handles.h"

namespace trel::identity {
namespace {

CertificateVerdict Fail(CertificateCheck check, std::string reason) {
  return CertificateVerdict{check, std::move(reason)};
}

// Verifies `chain` up to `roots` at `now`; "" when it does, else OpenSSL's
// reason.
std::string VerifyChain(const std::vector<const crypto::pem::Certificate*>& chain,
                        X509_STORE* roots, CertTime now) {
  // Owns the default store when the caller gives no roots. It sits at function scope because
  // `roots` then borrows it until the verification is over.
  ossl::X509StorePtr system;
  if (roots == nullptr) {
    system.reset(X509_STORE_new());
    if (!system || X509_STORE_set_default_paths(system.get()) != 1) {
      ERR_clear_error();
      return "cannot load the system trust store";
    }
    roots = system.get();
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  if (untrusted == nullptr) return "out of memory";
  // The leaf goes in separately below, so this starts at 1. These certificates can help build a
  // path but are no trust anchors.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]->get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string reason;
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, roots, chain.front()->get(), untrusted) != 1) {
    reason = "cannot set up the verification";
  } else {
    // Sets the moment for every certificate in the path, replacing the system clock. The count is
    // passed unscaled, so CertTime must tick in seconds.
    X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(now.time_since_epoch().count()));
    if (X509_verify_cert(ctx) != 1) {
      reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
  }
  // Both frees accept null, so the failed setup ends here too.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);  // the certificates stay with their owners
  ERR_clear_error();
  return reason;
}

}  // namespace

base::Result<std::string> HostIdOf(const crypto::pem::Certificate& leaf) {
  std::vector<crypto::pem::Certificate> bundle;
  // HostUuid takes a list; giving it the leaf alone keeps an intermediate's names out of the
  // answer.
  bundle.push_back(leaf.Clone());
  TREL_ASSIGN_OR_RETURN(const std::optional<base::Uuid> uuid, crypto::pem::HostUuid(bundle));
  return uuid ? uuid->ToString() : std::string();
}

CertificateVerdict CheckCertificate(const std::vector<const crypto::pem::Certificate*>& chain,
                                    const CertificateExpectations& expect) {
  if (chain.empty() || chain.front() == nullptr || chain.front()->get() == nullptr) {
    return Fail(CertificateCheck::kEmpty, "the answer holds no certificate");
  }
  // VerifyChain dereferences every entry, so a null anywhere in the chain has to stop here.
  for (const crypto::pem::Certificate* cert : chain) {
    if (cert == nullptr || cert->get() == nullptr) {
      return Fail(CertificateCheck::kEmpty, "the answer holds no certificate");
    }
  }
  const crypto::pem::Certificate& leaf = *chain.front();
  auto validity = CertificateValidity(leaf);
  if (!validity.ok()) {
    return Fail(CertificateCheck::kDates,
                "its validity cannot be read: " + validity.error().Text());
  }

  const EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  // EVP_PKEY_eq is negative for keys of different types, hence the test against 1 rather than 0.
  if (expect.key == nullptr || pub == nullptr || EVP_PKEY_eq(pub, expect.key) != 1) {
    ERR_clear_error();
    return Fail(CertificateCheck::kKey, "its public key does not match the host's private key");
  }

  auto host_id = HostIdOf(leaf);
  if (!host_id.ok()) {
    return Fail(CertificateCheck::kHostId, "its host ID cannot be read: " + host_id.error().Text());
  }
  if (*host_id != expect.host_id) {
    if (expect.host_id.empty()) {
      return Fail(
          CertificateCheck::kHostId,
          fmt::format("it names host ID {} while the host's certificate names none", *host_id));
    }
    if (host_id->empty()) {
      return Fail(CertificateCheck::kHostId,
                  "it names no host ID, not the host's " + expect.host_id);
    }
    return Fail(CertificateCheck::kHostId,
                fmt::format("it names host ID {}, not the host's {}", *host_id, expect.host_id));
  }

  // At 12:00:00, a start of 12:01:00 still passes and 12:01:01 does not.
  if (validity->not_before > expect.now + kNotBeforeAllowance) {
    return Fail(CertificateCheck::kNotYetValid,
                "it is not valid before " + FormatRfc3339(validity->not_before));
  }
  // No allowance at this end, though a certificate ending exactly now passes.
  if (validity->not_after < expect.now) {
    return Fail(CertificateCheck::kExpired, "it expired at " + FormatRfc3339(validity->not_after));
  }

  // The leaf's own dates passed above, so a failure here is about the
  // chain. A leaf inside the not-before allowance is verified at its start,
  // where it is valid, rather than be refused by the verifier.
  const CertTime at = std::max(expect.now, validity->not_before);
  // With now at 12:00:00 and a leaf starting at 12:00:40, the whole chain is judged at 12:00:40.
  if (std::string reason = VerifyChain(chain, expect.roots, at); !reason.empty()) {
    return Fail(CertificateCheck::kChain, "it does not chain to the configured root: " + reason);
  }
  return CertificateVerdict{};
}

std::string EarlierEndWarning(CertTime replaced_until, CertTime renewed_until) {
  // Equal ends give no warning.
  if (renewed_until >= replaced_until) return "";
  return fmt::format(
      "renewed identity certificate ends at {}, earlier than the certificate it replaced ({})",
      FormatRfc3339(renewed_until), FormatRfc3339(replaced_until));
}

}  // namespace trel::identity
