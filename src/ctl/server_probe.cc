/*
 * Sends one GET as the host and sorts the outcome into a verdict. Without an answer, the fix is
 * chosen from the client's error text; with one, from the status. The paths in ProbeFiles only go
 * into the fix texts and are not opened here.
 */
#include "ctl/server_probe.h"

#include <fmt/format.h>

#include "base/api_paths.h"
#include "base/ascii.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/url.h"

namespace trel::ctl {

namespace {

std::string ReachFix(const ProbeFiles& files) {
  return fmt::format(
      "check that \"ca-url\" in {} is the registration server's URL and that this host reaches "
      "it (name resolution, firewall, HTTPS_PROXY)",
      files.defaults);
}

// The fix for a request that got no answer, by what the error says.
std::string FailureFix(const std::string& text, const ProbeFiles& files) {
  // Matches the wording of the TLS library's errors, so a message worded otherwise falls through
  // to ReachFix, the general advice.
  if (text.find("SSL certificate problem") != std::string::npos ||
      text.find("no alternative certificate subject name") != std::string::npos) {
    return fmt::format(
        "the server's certificate does not verify against \"root\" of {}: install the service's "
        "root certificate there, or correct \"ca-url\"",
        files.defaults);
  }
  // The server sends an alert when it will not take the client certificate.
  if (text.find("alert") != std::string::npos) {
    return fmt::format(
        "the server refused {} in the TLS handshake: enrol the host with a certificate of the "
        "service's CA",
        files.certificate);
  }
  return ReachFix(files);
}

}  // namespace

ProbeVerdict ProbeServer(http::Client& client, const std::string& host_id,
                         const ProbeFiles& files) {
  base::Url ref;
  ref.path = base::JoinPath({base::api::kPrefix, base::api::kHosts, host_id, base::api::kUsers});
  const std::string url = client.ResolveReference(ref).ToString();
  // Must come before the request, which it bounds; the client keeps this limit afterwards.
  client.SetTimeout(kProbeTimeout);
  base::Result<http::Response> answer = client.DoDiscard("GET", url, "");
  // `ok` starts false, so a path that does not set it has to fill `wrong` and `fix`.
  ProbeVerdict v;
  if (!answer.ok()) {
    v.wrong = base::EscapeControls(answer.error().Text());
    // FailureFix searches the escaped text, which works because its phrases hold no control
    // characters.
    v.fix = FailureFix(v.wrong, files);
    return v;
  }
  const long status = answer->status;
  if (status == 200 || status == 404) {
    v.ok = true;
    v.found = fmt::format("GET {} answered {}{}: reachable, the host's identity accepted", url,
                          status, status == 404 ? " (no user list for the host yet)" : "");
    return v;
  }
  // The server's words, escaped: they reach a terminal.
  const std::string body = base::EscapeControls(base::Clip(base::TrimSpace(answer->body)));
  // Either status proves that the server was reached, so the fix points at the host's registration
  // and not at "ca-url".
  if (status == 401 || status == 403) {
    v.wrong = fmt::format("{} refused the host's identity: status {}: {}", url, status, body);
    v.fix = fmt::format(
        "register the host with this identity (trel-ssh-ctl register), or ask the service's "
        "operators why {} is refused",
        files.certificate);
    return v;
  }
  v.wrong = fmt::format("{} answered status {}: {}", url, status, body);
  // A 503 gets the advice to retry; a status such as 400 gets ReachFix, as "ca-url" may name some
  // other server.
  v.fix =
      status >= 500 ? "the server failed: try again later, or ask its operators" : ReachFix(files);
  return v;
}

}  // namespace trel::ctl
