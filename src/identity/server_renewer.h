// Renewal of the host's certificate by the registration server: the
// Renewer that asks the server's renewal route, and the renewal of the
// default identity that the command and the daemon run.
#ifndef TREL_IDENTITY_SERVER_RENEWER_H_
#define TREL_IDENTITY_SERVER_RENEWER_H_

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "identity/identity.h"
#include "identity/validity.h"
#include "ossl/handles.h"

namespace trel::identity {

// The renewal route, an absolute path resolved against the base URL.
inline constexpr std::string_view kRenewPath = "/renew";
// The bound on one renewal request (connect, TLS, request and answer).
inline constexpr std::chrono::seconds kRenewTimeout{60};

// Posts an empty body to kRenewPath resolved against `ca_url`, over a new
// http::Client that presents the transport's key pair and trusts the
// transport's roots, and decodes the answer {"crt", "ca", "certChain",
// "tlsOptions"} read with the client's default body limit.
//
// Thread-compatible: one renewal at a time.
class ServerRenewer final : public Renewer {
 public:
  // `roots` null: the system store.
  ServerRenewer(base::Url ca_url, X509StorePtr roots);

  // The pool given at construction (owned by the renewer); null for the
  // system store.
  X509_STORE* GetRootCAs() override { return roots_.get(); }

  // Errors: "no client certificate to renew" (an empty transport), the
  // client's transport failure (`Post "<url>": <reason>`), "POST <url>
  // failed: status=<code>, body=<body>" for a status other than 200, "error
  // decoding renewal answer: <decoder error>".
  base::Result<SignResponse> Renew(const RenewTransport& transport) override;

 private:
  base::Url ca_url_;
  X509StorePtr roots_;
};

// Renews the certificate of the default identity through the registration
// server of defaults.json, checks and writes it as Identity::Renew does
// (trusting the root file of defaults.json; paths.RenewedCertificate()
// replaced atomically, the previous one kept beside it; the key file is not
// touched) and returns the new certificate's validity. Temporary files are
// recorded in `temps` while they exist, when given.
//
// Errors: LoadServerConfig's; LoadDefaultIdentity's; "error validating
// <identity file>: <Validate error>"; "identity certificate <crt> is not
// <dir>/identity.crt, the file a renewal replaces" when the record names
// another file (a renewal would go unused); Identity::Renew's, with any of
// them given as "identity certificate expired at <RFC 3339 time>" once the
// current certificate has expired at `now` ("renewed certificate rejected:
// ..." among them); "error reading renewed certificate: <cause>".
base::Result<Validity> RenewDefaultIdentity(const Paths& paths, TimePoint now,
                                            base::TempFiles* temps = nullptr);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_SERVER_RENEWER_H_
