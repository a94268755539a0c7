// The server line of `trel-ssh-ctl check`: one request with the host's
// identity that shows whether the registration server can be reached and
// takes that identity, before the daemon finds out at its first sync.
#ifndef TREL_CTL_SERVER_PROBE_H_
#define TREL_CTL_SERVER_PROBE_H_

#include <chrono>
#include <string>

#include "http/client.h"

namespace trel::ctl {

// The bound on the probe's request (connect, TLS, answer).
inline constexpr std::chrono::seconds kProbeTimeout{20};

// What the probe found: `found` when ok, else `wrong` and `fix`.
struct ProbeVerdict {
  bool ok = false;
  std::string found;
  std::string wrong;
  std::string fix;
};

// Where the probe's fix lines point.
struct ProbeFiles {
  std::string defaults;     // defaults.json, for "ca-url" and "root"
  std::string certificate;  // the identity certificate presented
};

// Sends GET <ca-url>/1.0/ssh/hosts/<host_id>/users through `client` (which
// presents the host's identity) and reads at most a little of the answer.
// 200 and 404 (no list for the host yet) are ok: "<url> answered <status>
// ...". Otherwise `wrong` is, for an answer, "<url> refused the host's
// identity: status <401|403>: <body>" or "<url> answered status <n>:
// <body>" (the body clipped as base::Clip does), and for no answer the
// client's error text; `fix` says what to look at: the host's enrolment
// for a refusal (status 401 or 403, or a TLS alert from the server), the
// root file for a server certificate that does not verify, the server for
// a 5xx, and "ca-url" and the way to the server otherwise. Sets the
// client's time-out to kProbeTimeout.
ProbeVerdict ProbeServer(http::Client& client, const std::string& host_id, const ProbeFiles& files);

}  // namespace trel::ctl

#endif  // TREL_CTL_SERVER_PROBE_H_
