#include "ctl/request.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "base/url.h"
#include "ctl/commands.h"
#include "identity/client.h"
#include "identity/server_renewer.h"
#include "identity/validity.h"

namespace trel::ctl {

namespace {

// An HTTP method is a token (RFC 9110 section 5.6.2).
bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

}  // namespace

base::Status mkRequest(http::Client& client, std::string_view method, const std::string& url,
                       std::string_view body, const identity::Paths& identity,
                       RequestOutcome* outcome) {
  if (!IsToken(method)) {
    return base::Error::Wrap("error creating request",
                             base::Error(fmt::format("invalid method {}", base::Quote(method))));
  }
  if (auto parsed = base::Url::Parse(url); !parsed.ok()) {
    return base::Error::Wrap("error creating request", parsed.error());
  }
  // The client reads the whole answer before returning, so the body is
  // always consumed before the status is judged.
  auto resp = client.Do(method, url, body);
  if (outcome != nullptr) *outcome = {.sent = true, .status = resp.ok() ? resp->status : 0};
  if (!resp.ok()) {
    // Once the certificate has expired, the transport's text (an alert or a
    // broken pipe) hides the cause; the expiry is what the operator needs.
    return base::Error::Wrap(
        "identity client failed to make request to registration server",
        identity::ExplainRequestFailure(resp.error(), std::chrono::system_clock::now(), identity));
  }
  if (resp->status >= 400) {
    return base::Error(fmt::format("{} {} failed: status={}, body={}", method, url, resp->status,
                                   base::Clip(resp->body)));
  }
  return base::Status::Ok();
}

base::Result<std::unique_ptr<http::Client>> Runtime::LoadClient() const {
  return load_client ? load_client() : identity::LoadClient(identity);
}

base::Result<identity::Validity> Runtime::Renew(identity::TimePoint now) const {
  return renew ? renew(now) : identity::RenewDefaultIdentity(identity, now);
}

}  // namespace trel::ctl
