// The help web server's HTTP/1.1 server: one thread and one epoll loop
// holding every connection, so idle or half-sent connections cost a buffer
// each and never a thread, and one client cannot hold back another.
//
// Each connection waits at most `idle_timeout` for the first byte of a request
// (the next one on a kept-alive connection), then at most `head_timeout` for
// the rest of its head, which HeadLimits bound; an over-long head is answered
// with 431, a malformed one with 400, an unsupported version with 505, all
// with the connection closed. A complete head gets the handler's answer (with
// no body for HEAD). A request that announces a body is answered and its
// connection closed, the body unread. A response that is not taken within
// `write_timeout` ends its connection. Before closing after an answer the
// server stops sending and reads (and drops) what the client still sends for
// a moment, so the client sees the answer and not a reset.
//
// At `max_connections`, or when the process runs out of descriptors, a new
// connection makes room by closing the one whose time runs out first.
#ifndef TREL_USAGE_HTTP_SERVER_H_
#define TREL_USAGE_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "usage/http_head.h"

namespace trel::usage {

// One answer of a handler.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

using HttpHandler = std::function<HttpAnswer(std::string_view method, std::string_view target)>;

struct HttpServerOptions {
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds head_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  HeadLimits head_limits;
  // 0: the descriptor limit of the process (RLIMIT_NOFILE) less a reserve, at
  // most 4096.
  size_t max_connections = 0;
};

class HttpServer {
 public:
  // Listens on host:port (port 0: a free port the system picks) with the
  // first address of `host` that binds. Errors: the resolver's message, or
  // the failing system call's, e.g. "bind: address already in use".
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port,
                                                          HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on.
  int port() const { return port_; }

  // Serves until Stop(); then closes every connection and returns success.
  // Errors: the failure of epoll or of accepting for a reason other than a
  // lack of descriptors or memory. Calls `handler` on this thread, one request
  // at a time. Call once.
  base::Status Serve(const HttpHandler& handler);

  // Makes Serve return soon; callable from any thread, before or during Serve.
  void Stop();

 private:
  class Loop;
  HttpServer(base::UniqueFd listener, base::UniqueFd wake, int port, HttpServerOptions options)
      : listener_(std::move(listener)), wake_(std::move(wake)), port_(port), options_(options) {}

  base::UniqueFd listener_;
  base::UniqueFd wake_;  // an eventfd that Stop() writes
  // Set by Stop() once it has written wake_: the loop returns, and the
  // server may then be destroyed, only after seeing it, so that Stop()'s use
  // of wake_ happens before its close.
  std::atomic<bool> stop_requested_{false};
  int port_;
  HttpServerOptions options_;
};

}  // namespace trel::usage

#endif  // TREL_USAGE_HTTP_SERVER_H_
