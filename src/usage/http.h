// The help web server: the HTML help pages of the running application and
// their style sheet over HTTP. Only these are served; no file-system path is
// ever built from a request target.
#ifndef TREL_USAGE_HTTP_H_
#define TREL_USAGE_HTTP_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/context.h"
#include "usage/http_server.h"

namespace trel::usage {

// Answers the raw request target (path and query as sent): it is cleaned
// lexically; "/" gives the application page, "/style.css" the style sheet,
// "/A/B" the page of command B looked up through A (unknown words are
// skipped), anything else 404 "404 page not found". Thread-safe: reads the
// running application only.
class htmlHelpHandler {
 public:
  explicit htmlHelpHandler(const cli::Context& ctx) : ctx_(ctx) {}
  HttpAnswer ServeHTTP(std::string_view target) const;

 private:
  const cli::Context& ctx_;
};

// --http ADDR ("host:port", ":port" for every interface): prints "Serving
// HTTP on ADDR ..." and serves until serving fails, e.g. with the address in
// use ("listen tcp ADDR: bind: address already in use"). Error "'<help name>
// help' requires the '--http' flag" for an empty address. The server is
// HttpServer with its default bounds: a request head within 15 s of its first
// byte, 2 s for an idle connection's next request, 32 KiB and 100 fields a
// head. httpHelpAction first raises the process's soft limit of open files to
// its hard limit, so that many connections fit. `on_listening`, when given,
// is called with the bound port and a stop function once the server accepts
// connections (tests use port 0); the stop function may be called from any
// thread and makes ServeHelp return success.
base::Status httpHelpAction(cli::Context& ctx);
base::Status ServeHelp(
    cli::Context& ctx, std::string_view address,
    const std::function<void(int port, std::function<void()> stop)>& on_listening);

// Makes helpAction's --http run httpHelpAction.
void InstallHttpHelp();

}  // namespace trel::usage

#endif  // TREL_USAGE_HTTP_H_
