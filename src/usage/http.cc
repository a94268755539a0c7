/*
 * Turns the --http option into a running help server. httpHelpAction checks the address and raises
 * the descriptor limit, then ServeHelp splits the address, binds it and blocks in the server's
 * loop until that stops or fails. Each request goes to htmlHelpHandler, which picks a command by
 * the words of the path and renders its page anew. InstallHttpHelp has to run before helpAction
 * meets --http.
 */
#include "usage/http.h"

#include <sys/resource.h>

#include <iostream>
#include <sstream>

#include "base/path.h"
#include "cli/app.h"
#include "usage/export.h"
#include "usage/help.h"
#include "usage/pages.h"
#include "usage/style.h"

namespace trel::usage {

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Splits "host:port" at the last colon; an empty host means every interface.
bool SplitAddress(std::string_view address, std::string* host, int* port) {
  // The last colon is the separator because an IPv6 host holds colons itself: "[::1]:8080" gives
  // "[::1]" and "8080", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h.empty() ? "0.0.0.0" : std::string(h);
  const std::string_view p = address.substr(colon + 1);
  // Five digits at most keep `value` at 99999 or less, so it cannot overflow. "70000" gets past
  // this test and fails the range check after the loop. Port 0 is accepted.
  if (p.empty() || p.size() > 5) return false;
  int value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

// Each connection holds a descriptor: as many as the system lets this process
// have.
void RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  // Without it the server only holds fewer connections at once.
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

HttpAnswer InternalError(const base::Error& err) {
  return {500, "text/plain; charset=utf-8", err.Text() + "\n"};
}

}  // namespace

HttpAnswer htmlHelpHandler::ServeHTTP(std::string_view target) const {
  const std::string path = base::CleanPath(target);
  if (path == "/") {
    std::ostringstream page;
    // The page is rendered into memory first, so a failure halfway becomes a 500 answer and not a
    // truncated page.
    auto html = htmlHelpPrinter(page, PageLayout::kApp, PageData{.app = &ctx_.app()});
    if (!html.ok()) return InternalError(html.error());
    return {200, std::string(kHtmlType), std::move(page).str()};
  }
  if (path == "/style.css") return {200, "text/css; charset=\"utf-8\"", std::string(StyleSheet())};

  std::vector<std::string> words;
  // Starts behind the leading slash. "/ca/certificate" yields "ca" from position 1 and
  // "certificate" from position 4; start then becomes 16, past the size of 15, and the loop ends.
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    words.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  const cli::Command* found = FindTopic(ctx_.app().commands, words);
  if (found == nullptr) return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  // Copied so that the full help name, such as "trel ca certificate", can be set without touching
  // the running application, which requests only read.
  cli::Command command = *found;
  command.help_name = ctx_.app().help_name;
  for (const std::string& w : words) command.help_name += " " + w;
  auto page = HtmlCommandPage(ctx_, command);
  if (!page.ok()) return InternalError(page.error());
  return {200, std::string(kHtmlType), std::move(page).value()};
}

base::Status ServeHelp(cli::Context& ctx, std::string_view address,
                       const std::function<void(int, std::function<void()>)>& on_listening) {
  std::string host;
  int port = 0;
  if (!SplitAddress(address, &host, &port)) {
    return base::Error("listen tcp " + std::string(address) + ": address is not host:port");
  }
  auto server = HttpServer::Listen(host, port);
  if (!server.ok()) return base::Error::Wrap("listen tcp " + std::string(address), server.error());
  const htmlHelpHandler handler(ctx);
  // The socket already listens here, so clients that connect before Serve runs wait in the
  // system's queue. The stop function holds a plain pointer to the server and must not be called
  // once ServeHelp has returned.
  if (on_listening) on_listening((*server)->port(), [s = server->get()] { s->Stop(); });
  auto served = (*server)->Serve(
      [&handler](std::string_view, std::string_view target) { return handler.ServeHTTP(target); });
  if (!served.ok()) {
    return base::Error::Wrap("serving HTTP on " + std::string(address), served.error());
  }
  return base::Status::Ok();
}

base::Status httpHelpAction(cli::Context& ctx) {
  const std::string address = ctx.String("http");
  if (address.empty()) {
    return base::Error("'" + ctx.HelpName() + " " + ctx.CommandName() +
                       "' requires the '--http' flag");
  }
  ctx.out() << "Serving HTTP on " << address << " ...\n";
  // Serving blocks from here on, so without the flush the message could stay in the buffer for as
  // long as the server runs.
  ctx.out().flush();
  // Has to come before ServeHelp, because the server may derive its connection limit from the soft
  // limit when its loop is built.
  RaiseOpenFileLimit();
  return ServeHelp(ctx, address, nullptr);
}

void InstallHttpHelp() { SetHttpHelpAction(httpHelpAction); }

}  // namespace trel::usage
