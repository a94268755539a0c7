// The one request a command sends to the registration server.
#ifndef TREL_CTL_REQUEST_H_
#define TREL_CTL_REQUEST_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"
#include "identity/identity.h"

namespace trel::ctl {

// What became of a request, for a caller that keeps failed ones for later.
struct RequestOutcome {
  bool sent = false;  // the request was tried (its method and URL were valid)
  long status = 0;    // the answer's status; 0 when no answer came
};

// Sends `method` to `url` (absolute, query included) with `body` through the
// identity client, reads the whole answer, and judges its status: below 400
// is success. Errors: "error creating request: <cause>" (a method that is
// not a token, or a URL that does not parse), "identity client failed to
// make request to registration server: <cause>" (the cause given as
// "identity certificate expired at <time>" once the certificate of the
// identity at `identity` has expired, see identity::ExplainRequestFailure), "<method> <url> failed:
// status=<code>, body=<body>". Prints nothing. `outcome`, when not null,
// receives what became of the request.
base::Status mkRequest(http::Client& client, std::string_view method, const std::string& url,
                       std::string_view body, const identity::Paths& identity,
                       RequestOutcome* outcome = nullptr);

}  // namespace trel::ctl

#endif  // TREL_CTL_REQUEST_H_
