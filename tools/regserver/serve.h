// `trel-regserver serve`: runs the HTTPS server over a state directory made
// by `init` until SIGINT or SIGTERM.
#ifndef TREL_TOOLS_REGSERVER_SERVE_H_
#define TREL_TOOLS_REGSERVER_SERVE_H_

#include <string>

#include "base/result.h"
#include "regserver/routes.h"

namespace trel::regserver {

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;      // 0: an ephemeral port
};

// Parses "HOST:PORT" or "[V6]:PORT" with PORT 0 to 65535.
base::Result<ListenAddress> ParseListenAddress(std::string_view text);

struct ServeOptions {
  std::string state_dir;
  ListenAddress listen{"127.0.0.1", 8443};
  // When set, receives the port really listened on ("PORT\n") once the server
  // accepts connections; removed again at a clean stop.
  std::string port_file;
  RouteOptions routes;
  // When set, the measurement log (see RequestStats) is appended to this file.
  std::string stats_file;
  // Threads answering requests; 0 for the server library's default. A
  // thread stays with a connection while the client keeps it open, up to
  // the keep-alive timeout (5 s) after its last request, so many clients
  // that keep their connections need many threads.
  int threads = 0;
  // A test knob: answer POST /renew with the certificates of this PEM file
  // (see FixedRenewAnswer) instead of renewing the client's.
  std::string renew_answer;
};

// Serves HTTPS with the state directory's server certificate, accepting only
// clients whose certificate chains to its ca.crt (TLS 1.2 or later). Once
// bound, and before the port file is written and "listening on HOST:PORT" is
// printed, the "ca-url" of home/config/defaults.json (when that file exists)
// is rewritten with the address really listened on, so the configuration
// home always points at the running server.
//
// Blocks until SIGINT or SIGTERM, which it takes with sigwait (the caller
// must not have other threads that expect those signals), then stops the
// server and returns success. Errors: missing or unusable certificate files,
// unreadable inventory, failure to bind.
base::Status Serve(const ServeOptions& options);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_SERVE_H_
