/*
 * Signs X.509 certificates and revocation lists in process and creates new root or intermediate
 * authorities. Issuing, renewing, revoking and CRL calls get the issuer chain and signer from
 * GetCertSigner afresh each time; CreateCertificateAuthority instead takes a new key from the key
 * manager and, for an intermediate, the parent given in the request. Certificates then pass
 * through the free CreateCertificate, which settles the signature algorithm and unwraps the keys
 * to EVP_PKEY for x509util. Validity and algorithm are written into the caller's template, so a
 * template carries the values chosen for it after a call.
 */
#include "crypto/cas/softcas/softcas.h"

#include <fmt/format.h>
#include <openssl/x509.h>

namespace trel::crypto::cas::softcas {
namespace {

using Clock = std::chrono::system_clock;

// Covers PKCS #1 v1.5 and PSS with the three SHA-2 sizes. A parent signed in another way, ECDSA
// for instance, gives false, and its algorithm is then not inherited.
bool IsRsaFamily(x509util::SignatureAlgorithm alg) {
  using A = x509util::SignatureAlgorithm;
  switch (alg) {
    case A::kSHA256WithRSA:
    case A::kSHA384WithRSA:
    case A::kSHA512WithRSA:
    case A::kSHA256WithRSAPSS:
    case A::kSHA384WithRSAPSS:
    case A::kSHA512WithRSAPSS: return true;
    default: return false;
  }
}

// Certificates are signed by OpenSSL, which needs the private key itself.
base::Result<EVP_PKEY*> SigningKey(const SignerPtr& signer) {
  // dynamic_cast of a null pointer gives null, so a missing signer and one that is not a
  // PrivateKey end in the same error.
  const auto* key = dynamic_cast<const PrivateKey*>(signer.get());
  if (key == nullptr || key->evp() == nullptr) {
    return base::Error("softCAS: the signer cannot sign certificates");
  }
  // The callers use this pointer without freeing it, so the signer has to stay alive until signing
  // is done.
  return key->evp();
}

base::Result<EVP_PKEY*> PublicEvp(const PublicKeyPtr& key) {
  if (key == nullptr || key->evp() == nullptr) {
    return base::Error("softCAS: unsupported public key for a certificate");
  }
  return key->evp();
}

// The first common name of the subject as UTF-8, or an empty string when there is none or it
// cannot be converted.
std::string CommonName(const crypto::pem::Certificate& cert) {
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The search starts after the given index, so -1 includes entry 0.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return "";
  // Copied by length, not up to a terminator, since an ASN.1 string may contain zero bytes.
  // OpenSSL allocated the buffer, so it is released with OPENSSL_free.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Drops whatever is finer than the resolution of x509util::Time; were that one second, 10.9 s
// would become 10 s.
x509util::Time ToTime(Clock::time_point t) {
  return std::chrono::time_point_cast<x509util::Time::duration>(t);
}

}  // namespace

base::Result<crypto::pem::Certificate> CreateCertificate(x509util::Template* tmpl,
                                                         const crypto::pem::Certificate* parent,
                                                         const PublicKeyPtr& public_key,
                                                         const SignerPtr& signer) {
  // An algorithm already set in the template is kept. A choice made here is stored in the
  // template, so reusing it for another signer keeps the first choice.
  if (tmpl->signature_algorithm == x509util::SignatureAlgorithm::kUnknown) {
    // A signer that implements the getter settles the matter: the parent is not consulted even if
    // the getter reports kUnknown.
    if (const auto* getter = dynamic_cast<const SignatureAlgorithmGetter*>(signer.get())) {
      tmpl->signature_algorithm = getter->SignatureAlgorithm();
    } else if (parent != nullptr) {
      EVP_PKEY* parent_key = X509_get0_pubkey(parent->get());
      const x509util::SignatureAlgorithm parent_alg = x509util::SignatureAlgorithmOf(parent->get());
      // The parent's signature was made by its own issuer and may not suit the parent's key. An EC
      // intermediate under an RSA root has parent_alg kSHA256WithRSA, yet its key cannot make RSA
      // signatures, so both the key type and the algorithm must be RSA.
      if (parent_key != nullptr && EVP_PKEY_get_base_id(parent_key) == EVP_PKEY_RSA &&
          IsRsaFamily(parent_alg)) {
        tmpl->signature_algorithm = parent_alg;
      }
    }
  }
  auto pub = PublicEvp(public_key);
  if (!pub.ok()) return pub.error();
  auto key = SigningKey(signer);
  if (!key.ok()) return key.error();
  return x509util::CreateCertificate(tmpl, parent, *pub, *key);
}

base::Result<std::unique_ptr<SoftCAS>> SoftCAS::New(const Options& opts) {
  // A creator may start without issuer data because CreateCertificateAuthority does not use it.
  // Issuing from such a service fails later, in GetCertSigner.
  if (!opts.is_creator) {
    // A certificate signer callback supplies both chain and signer, so it satisfies this check and
    // the next.
    if (opts.certificate_chain.empty() && !opts.certificate_signer) {
      return base::Error("softCAS 'CertificateChain' cannot be nil");
    }
    if (!opts.signer && !opts.certificate_signer) {
      return base::Error("softCAS 'signer' cannot be nil");
    }
  }
  std::unique_ptr<SoftCAS> cas(new SoftCAS());
  // The service keeps its own clones of the certificates.
  cas->chain_ = CloneChain(opts.certificate_chain);
  cas->signer_ = opts.signer;
  cas->certificate_signer_ = opts.certificate_signer;
  cas->key_manager_ = opts.key_manager;
  return cas;
}

// Gives the caller a pair of its own, which is why the issuing methods may move the chain into
// their response without emptying chain_.
base::Result<std::pair<Chain, SignerPtr>> SoftCAS::GetCertSigner() const {
  std::pair<Chain, SignerPtr> out;
  // The callback takes precedence over the stored chain and signer and runs for each operation, so
  // it can return a different issuer from one call to the next.
  if (certificate_signer_) {
    auto got = certificate_signer_();
    if (!got.ok()) return got.error();
    out = std::move(*got);
  } else {
    out = {CloneChain(chain_), signer_};
  }
  // The first certificate is the issuing one: without it there is nothing
  // to sign with.
  if (out.first.empty()) return base::Error("softCAS: the issuer chain is empty");
  if (!out.second) return base::Error("softCAS 'signer' cannot be nil");
  return out;
}

base::Result<CreateCertificateResponse> SoftCAS::CreateCertificate(
    const CreateCertificateRequest& req) {
  if (req.tmpl == nullptr) return base::Error("createCertificateRequest `template` cannot be nil");
  // Checked even when the template already has both times set.
  if (req.lifetime.count() == 0) {
    return base::Error("createCertificateRequest `lifetime` cannot be 0");
  }
  // Both bounds come from one clock reading. At 12:00 with a backdate of 1 minute and a lifetime
  // of 24 hours, the certificate runs from 11:59 to 12:00 the next day.
  const auto now = Clock::now();
  // A default-constructed time counts as unset. The computed values stay in the template, so a
  // second call with it keeps the first call's window.
  if (req.tmpl->not_before == x509util::Time{}) req.tmpl->not_before = ToTime(now - req.backdate);
  if (req.tmpl->not_after == x509util::Time{}) req.tmpl->not_after = ToTime(now + req.lifetime);
  auto issuer = GetCertSigner();
  if (!issuer.ok()) return issuer.error();
  auto& [chain, signer] = *issuer;
  // The parent pointer refers into `chain`, so the chain may only be moved out once signing is
  // done.
  auto cert = softcas::CreateCertificate(req.tmpl, &chain.front(), req.tmpl->public_key, signer);
  if (!cert.ok()) return cert.error();
  return CreateCertificateResponse{std::move(*cert), std::move(chain)};
}

base::Result<RenewCertificateResponse> SoftCAS::RenewCertificate(
    const RenewCertificateRequest& req) {
  if (req.tmpl == nullptr) return base::Error("createCertificateRequest `template` cannot be nil");
  if (req.lifetime.count() == 0) {
    return base::Error("createCertificateRequest `lifetime` cannot be 0");
  }
  const auto now = Clock::now();
  // Overwrites unconditionally: a template built from the old certificate would otherwise carry
  // its old dates into the new one.
  req.tmpl->not_before = ToTime(now - req.backdate);
  req.tmpl->not_after = ToTime(now + req.lifetime);
  auto issuer = GetCertSigner();
  if (!issuer.ok()) return issuer.error();
  auto& [chain, signer] = *issuer;
  auto cert = softcas::CreateCertificate(req.tmpl, &chain.front(), req.tmpl->public_key, signer);
  if (!cert.ok()) return cert.error();
  return RenewCertificateResponse{std::move(*cert), std::move(chain)};
}

base::Result<RevokeCertificateResponse> SoftCAS::RevokeCertificate(
    const RevokeCertificateRequest& req) {
  // Only the chain is used, but an issuer lacking a signer still makes the call fail.
  auto issuer = GetCertSigner();
  if (!issuer.ok()) return issuer.error();
  RevokeCertificateResponse out;
  // The response gets its own copy; a request without a certificate leaves the field empty.
  if (req.certificate) out.certificate = req.certificate->Clone();
  out.certificate_chain = std::move(issuer->first);
  return out;
}

base::Result<CreateCRLResponse> SoftCAS::CreateCRL(const CreateCRLRequest& req) {
  if (req.revocation_list == nullptr)
    return base::Error("createCRLRequest `revocationList` cannot be nil");
  auto issuer = GetCertSigner();
  if (!issuer.ok()) return issuer.error();
  // Revocation lists bypass the free CreateCertificate, so its choice of signature algorithm does
  // not apply here.
  auto key = SigningKey(issuer->second);
  if (!key.ok()) return key.error();
  auto der = x509util::CreateRevocationList(*req.revocation_list, issuer->first.front(), *key);
  if (!der.ok()) return der.error();
  return CreateCRLResponse{std::move(*der)};
}

base::Result<CreateCertificateAuthorityResponse> SoftCAS::CreateCertificateAuthority(
    const CreateCertificateAuthorityRequest& req) {
  if (req.tmpl == nullptr) {
    return base::Error("createCertificateAuthorityRequest `template` cannot be nil");
  }
  if (req.lifetime.count() == 0) {
    return base::Error("createCertificateAuthorityRequest `lifetime` cannot be 0");
  }
  // The parent is checked before the key is made, so a request with an incomplete parent leaves no
  // unused key in the key manager.
  if (req.type == CertificateAuthorityType::kIntermediate) {
    if (req.parent == nullptr) {
      return base::Error("createCertificateAuthorityRequest `parent` cannot be nil");
    }
    if (!req.parent->certificate) {
      return base::Error("createCertificateAuthorityRequest `parent.template` cannot be nil");
    }
    if (!req.parent->signer) {
      return base::Error("createCertificateAuthorityRequest `parent.signer` cannot be nil");
    }
  }
  // Kept in the member so that later authorities get their keys from the same manager and
  // key_manager() can return it.
  if (!key_manager_) {
    auto km = kms::New(kms::Context{}, kms::Options{});
    if (!km.ok()) return km.error();
    key_manager_ = std::shared_ptr<kms::KeyManager>(std::move(*km));
  }
  kms::CreateKeyRequest key_req;
  if (req.create_key) {
    key_req = *req.create_key;
  } else {
    key_req.signature_algorithm = kms::SignatureAlgorithm::kECDSAWithSHA256;
  }
  auto key = key_manager_->CreateKey(key_req);
  if (!key.ok()) return key.error();
  // CreateKey describes the new key; a signer for it is opened separately, and serves both to
  // self-sign a root and as the signer returned to the caller.
  auto signer = key_manager_->CreateSigner(key->create_signer_request);
  if (!signer.ok()) return signer.error();

  // Read after key creation, so time spent generating the key does not shorten the validity.
  const auto now = Clock::now();
  if (req.tmpl->not_before == x509util::Time{}) req.tmpl->not_before = ToTime(now - req.backdate);
  if (req.tmpl->not_after == x509util::Time{}) req.tmpl->not_after = ToTime(now + req.lifetime);

  // Result needs a starting value; each switch branch replaces it or returns.
  base::Result<crypto::pem::Certificate> cert = base::Error("unset");
  switch (req.type) {
    case CertificateAuthorityType::kRoot:
      // With no parent the template signs itself, so the certified key and the signing key must be
      // the same pair.
      cert = softcas::CreateCertificate(req.tmpl, nullptr, (*signer)->Public(), *signer);
      break;
    case CertificateAuthorityType::kIntermediate:
      // The new key is only certified here; the signature comes from the parent's signer.
      cert = softcas::CreateCertificate(req.tmpl, &*req.parent->certificate, (*signer)->Public(),
                                        req.parent->signer);
      break;
    default:
      return base::Error(
          fmt::format("createCertificateAuthorityRequest `type={}' is invalid or not supported",
                      static_cast<int>(req.type)));
  }
  if (!cert.ok()) return cert.error();

  CreateCertificateAuthorityResponse out;
  if (req.parent != nullptr) {
    if (req.parent->certificate) out.certificate_chain.push_back(req.parent->certificate->Clone());
    for (const auto& c : req.parent->certificate_chain) out.certificate_chain.push_back(c.Clone());
  }
  // Must be read before the certificate is moved on the next line.
  out.name = CommonName(*cert);
  out.certificate = std::move(*cert);
  out.key_name = key->name;
  out.public_key = key->public_key;
  out.private_key = key->private_key;
  out.signer = std::move(*signer);
  return out;
}

void Register() {
  cas::Register(
      kSoftCAS,
      [](const Context&,
         const Options& opts) -> base::Result<std::unique_ptr<CertificateAuthorityService>> {
        auto cas = SoftCAS::New(opts);
        if (!cas.ok()) return cas.error();
        // Converts to the interface pointer, so the registry's users need not know SoftCAS.
        return std::unique_ptr<CertificateAuthorityService>(std::move(*cas));
      });
}

}  // namespace trel::crypto::cas::softcas
