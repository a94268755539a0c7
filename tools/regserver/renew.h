// POST /renew: a host presents its certificate over mutual TLS (empty body)
// and gets a new certificate for the same subject, names and key, issued by
// the server's CA with the software certificate authority's
// RenewCertificate. The answer is the renewal answer record in JSON:
//
//   {"crt": <new certificate>, "ca": <root>, "certChain": [<new>, <root>],
//    "tlsOptions": {...}}
//
// with each certificate a PEM text in a JSON string. 400 when the request
// has a body, 401 without a client certificate, 500 when issuing fails.
#ifndef TREL_TOOLS_REGSERVER_RENEW_H_
#define TREL_TOOLS_REGSERVER_RENEW_H_

#include <httplib.h>
#include <openssl/x509.h>

#include <string>

#include "base/result.h"
#include "regserver/pki.h"

namespace trel::regserver {

inline constexpr char kRenewPath[] = "/renew";

// The answer body for a client certificate `client`; the new certificate
// keeps the old one's validity span, backdated as init backdates it
// (SpanBackdate) and ending that span after the renewal.
base::Result<std::string> RenewAnswer(const Authority& ca, X509* client);

// The answer body when a test gives the certificates itself: the PEM bundle
// at `bundle_file` (read at each request) as "crt" (its first certificate)
// and "certChain" (all of them), with the CA as "ca". Errors:
// crypto::pem::ReadCertificateBundle's.
base::Result<std::string> FixedRenewAnswer(const Authority& ca, const std::string& bundle_file);

// Installs the route. `ca` must outlive the server. With `fixed_answer`
// set (a test knob), every renewal is answered with FixedRenewAnswer of
// that file instead of a certificate issued for the client.
void InstallRenewRoute(httplib::Server& server, const Authority& ca, std::string fixed_answer = "");

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_RENEW_H_
