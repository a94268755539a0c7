// The software certificate authority service ("softcas"): signs locally with
// an issuer chain and a signer held in memory, and creates authority keys
// through a key manager.
//
// Issuing operations only read the service and may run concurrently; the
// first CreateCertificateAuthority on a service without a key manager
// creates one, so such calls must not overlap.
#ifndef TREL_CRYPTO_CAS_SOFTCAS_SOFTCAS_H_
#define TREL_CRYPTO_CAS_SOFTCAS_SOFTCAS_H_

#include <functional>
#include <memory>
#include <utility>

#include "base/result.h"
#include "crypto/cas/cas.h"

namespace trel::crypto::cas::softcas {

class SoftCAS final : public CertificateAuthorityService {
 public:
  // Unless `is_creator` is set: errors "softCAS 'CertificateChain' cannot be
  // nil" (no chain and no certificate signer), "softCAS 'signer' cannot be
  // nil" (no signer and no certificate signer).
  static base::Result<std::unique_ptr<SoftCAS>> New(const Options& opts);

  // Signs `*req.tmpl` for its public key with the issuing certificate: unset
  // validity becomes now - backdate .. now + lifetime, the issuer the issuing
  // certificate's subject. Errors: "createCertificateRequest `template`
  // cannot be nil", "createCertificateRequest `lifetime` cannot be 0",
  // "softCAS: the issuer chain is empty", the signing errors.
  base::Result<CreateCertificateResponse> CreateCertificate(
      const CreateCertificateRequest& req) override;
  // As CreateCertificate, but the validity is always now - backdate .. now +
  // lifetime.
  base::Result<RenewCertificateResponse> RenewCertificate(
      const RenewCertificateRequest& req) override;
  // Records nothing: answers the request's certificate and the issuer chain.
  base::Result<RevokeCertificateResponse> RevokeCertificate(
      const RevokeCertificateRequest& req) override;
  // An X.509 v2 revocation list signed by the issuing certificate's key.
  base::Result<CreateCRLResponse> CreateCRL(const CreateCRLRequest& req);
  // A new root (type 1, self-signed) or intermediate (type 2, signed by
  // `parent`) with a key made by the key manager (P-256 unless `create_key`
  // says otherwise).
  base::Result<CreateCertificateAuthorityResponse> CreateCertificateAuthority(
      const CreateCertificateAuthorityRequest& req);

  // The key manager (created by the first CreateCertificateAuthority when
  // none was given).
  const std::shared_ptr<kms::KeyManager>& key_manager() const { return key_manager_; }

 private:
  SoftCAS() = default;
  base::Result<std::pair<Chain, SignerPtr>> GetCertSigner() const;

  Chain chain_;
  SignerPtr signer_;
  CertificateSignerFunc certificate_signer_;
  std::shared_ptr<kms::KeyManager> key_manager_;
};

// Signs with the signature algorithm chosen as the service does: the
// template's; else the signer's, when it reports one; else the parent's when
// the parent has an RSA key and is signed with SHA-256/384/512 RSA or
// RSA-PSS; else the default for the signer's key. `parent` nullptr: the
// template signs itself.
base::Result<crypto::pem::Certificate> CreateCertificate(x509util::Template* tmpl,
                                                         const crypto::pem::Certificate* parent,
                                                         const PublicKeyPtr& public_key,
                                                         const SignerPtr& signer);

// Registers "softcas".
void Register();

}  // namespace trel::crypto::cas::softcas

#endif  // TREL_CRYPTO_CAS_SOFTCAS_SOFTCAS_H_
