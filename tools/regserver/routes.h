// The HTTP routes of the development registration server.
//
//   PUT    /1.0/ssh/hosts/{id}?hostname=&bastion=&is-bastion=&tags=
//          registers the host (hostname required, tags "k=v" joined by ",")
//   DELETE /1.0/ssh/hosts/{id}                      404 when not registered
//   PUT    /ssh/sessions, /1.0/ssh/sessions         opens a session report
//   DELETE /ssh/sessions, /1.0/ssh/sessions         closes it; 404 when not open
//   PUT    /1.0/ssh/sessions/substitute             the same for sessions with a
//   DELETE /1.0/ssh/sessions/substitute             remote user (remote_user required)
//   GET    /1.0/ssh/hosts/{id}/users                hosts/{id}/users.json; 404 when absent
//   GET    /1.0/ssh/hosts/{id}/sudoers              hosts/{id}/sudoers.json; 404 when absent
//
// The two lists carry a strong ETag, a hash of the body (see BodyEtag); a
// request whose If-None-Match names it (or is "*") gets 304 without a body.
//
// Session reports need the query keys host, user, timestamp, boot_id and
// session_id, each once (host may be empty when closing). {id} is a UUID in
// any of the accepted text forms; it is stored in canonical form. Successful
// changes answer 204; errors answer a plain-text reason: 400 for bad input,
// 404 as above, 500 when the inventory cannot be written.
#ifndef TREL_TOOLS_REGSERVER_ROUTES_H_
#define TREL_TOOLS_REGSERVER_ROUTES_H_

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "regserver/inventory.h"
#include "regserver/layout.h"
#include "regserver/request_log.h"
#include "regserver/request_stats.h"

namespace trel::regserver {

// A test knob: answer `status` with the body "forced status <status>" to
// every request whose path starts with `path_prefix` (every path when empty),
// without touching the inventory.
struct ForcedStatus {
  int status = 0;
  std::string path_prefix;
};

// Parses "CODE" or "CODE:PATH-PREFIX"; CODE is 100 to 599.
base::Result<ForcedStatus> ParseForcedStatus(std::string_view text);

struct RouteOptions {
  std::vector<ForcedStatus> forced;  // first match wins
  // A test knob: the body of every forced answer instead of "forced status
  // <status>", bytes as given (control characters included).
  std::optional<std::string> forced_body;
  // A test knob: wait this long before handling each request.
  std::chrono::milliseconds delay{0};
  // false: the lists go out without an ETag and If-None-Match is ignored
  // (every GET is a full 200), as from a server without validators.
  bool etags = true;
};

// The entity tag of a list's body: the first 128 bits of its SHA-256 in
// hex, quoted ("\"...\""); empty only when the digest cannot be computed.
std::string BodyEtag(std::string_view body);

// Whether an If-None-Match value (a list of entity tags, or "*") lets
// `etag` through: false when any tag in it matches, compared weakly.
bool NoneMatch(std::string_view if_none_match, std::string_view etag);

// Installs the routes, the test knobs, the request logging and the
// measurement log on `server`. `inventory`, `layout`, `log` and `stats` (the
// last two may be null) must outlive the server.
void InstallRoutes(httplib::Server& server, Inventory& inventory, const StateLayout& layout,
                   const RouteOptions& options, RequestLog* log, RequestStats* stats = nullptr);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_ROUTES_H_
