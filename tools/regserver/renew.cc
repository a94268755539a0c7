/*
 * Answers a renewal request with JSON holding a new certificate. The handler consumes the request
 * body, takes the peer certificate from the TLS connection and hands over to one of two builders:
 * one has the CA issue from a template of that certificate, the other loads a PEM bundle from
 * disk. Both fill the same answer record and end in the same encoder, so the handler treats their
 * results alike.
 */
#include "regserver/renew.h"

#include <openssl/ssl.h>

#include "crypto/tls/certificate_json.h"
#include "crypto/x509util/x509util.h"
#include "ossl/handles.h"
#include "crypto/pem/certificate.h"

namespace trel::regserver {
namespace {

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

}  // namespace

base::Result<std::string> RenewAnswer(const Authority& ca, X509* client) {
  auto tmpl = crypto::x509util::Template::FromCertificate(client);
  if (!tmpl.ok()) return tmpl.error();
  // The same span and backdate as the certificate being renewed, from now:
  // a short-lived certificate stays short-lived.
  const auto span =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tmpl->not_after - tmpl->not_before);
  crypto::cas::RenewCertificateRequest req;
  // The request points at the template rather than holding it, so `tmpl` has to stay alive until
  // RenewCertificate returns.
  req.tmpl = &*tmpl;
  req.backdate = SpanBackdate(span);
  // Backdate and lifetime together make up the old span: with 24h and a backdate of 1m, the
  // lifetime is 23h59m.
  req.lifetime = span - req.backdate;
  // A span no longer than its own backdate would leave nothing after now, so a day is used
  // instead.
  if (req.lifetime.count() <= 0) req.lifetime = std::chrono::hours(24);
  auto renewed = ca.cas->RenewCertificate(req);
  if (!renewed.ok()) return renewed.error();

  crypto::tls::RenewalAnswer answer;
  answer.crt = renewed->certificate->Clone();
  answer.ca = ca.cert.Clone();
  answer.cert_chain.push_back(renewed->certificate->Clone());
  for (const auto& c : renewed->certificate_chain) answer.cert_chain.push_back(c.Clone());
  crypto::tls::TLSOptions tls;
  tls.min_version = 1.2;
  tls.max_version = 1.3;
  answer.tls_options = tls;
  return crypto::tls::EncodeRenewalAnswer(answer);
}

base::Result<std::string> FixedRenewAnswer(const Authority& ca, const std::string& bundle_file) {
  TREL_ASSIGN_OR_RETURN(std::vector<crypto::pem::Certificate> bundle,
                        crypto::pem::ReadCertificateBundle(bundle_file));
  crypto::tls::RenewalAnswer answer;
  // Cloned before the bundle is moved into the chain below, which leaves nothing for front() to
  // read.
  answer.crt = bundle.front().Clone();
  answer.ca = ca.cert.Clone();
  answer.cert_chain = std::move(bundle);
  return crypto::tls::EncodeRenewalAnswer(answer);
}

void InstallRenewRoute(httplib::Server& server, const Authority& ca, std::string fixed_answer) {
  server.Post(kRenewPath, [&ca, fixed_answer = std::move(fixed_answer)](
                              const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    bool has_body = false;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      // Returning true keeps the reader going to the end of the body; a declared length of 0
      // delivers no bytes and passes.
      if (!reader([&has_body](const char*, size_t n) {
            has_body = has_body || n > 0;
            return true;
          })) {
        return Answer(res, 400, "error reading request body");
      }
    }
    if (has_body) return Answer(res, 400, "a renewal request has an empty body");
    // get1 hands over a reference of its own, which the handle releases; a connection without TLS
    // ends in the 401.
    ossl::X509Ptr client(req.ssl ? SSL_get1_peer_certificate(req.ssl) : nullptr);
    if (!client) return Answer(res, 401, "a renewal needs the client certificate");
    auto body =
        fixed_answer.empty() ? RenewAnswer(ca, client.get()) : FixedRenewAnswer(ca, fixed_answer);
    if (!body.ok()) return Answer(res, 500, "error renewing certificate: " + body.error().Text());
    res.status = 200;
    res.set_content(*body, "application/json");
  });
}

}  // namespace trel::regserver
