// One connection of the HTTPS client: TCP to the server (directly or
// through an HTTP proxy's CONNECT tunnel), TLS on top for https, and reads
// and writes bounded by a deadline.
//
// Every wait is a poll() on a non-blocking socket until the deadline given
// to the call; Clock::time_point::max() waits without end. A call that runs
// out fails with "timed out" as its reason; reads and writes check the
// deadline each time round, also when the peer never makes them wait.
//
// Thread-safety: a Connection is used by one thread at a time.
#ifndef TREL_HTTP_CONNECTION_H_
#define TREL_HTTP_CONNECTION_H_

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "http/byte_source.h"
#include "http/proxy.h"
#include "ossl/handles.h"

namespace trel::http {

using ossl::SslPtr;

// Where a connection goes.
struct Endpoint {
  std::string host;  // name or address, without brackets
  int port = 0;
  bool tls = false;
  const ProxyEndpoint* proxy = nullptr;  // null: direct

  bool operator==(const Endpoint& o) const {
    return host == o.host && port == o.port && tls == o.tls &&
           (proxy == nullptr) == (o.proxy == nullptr);
  }
};

class Connection final : public ByteSource {
 public:
  // Connects to `to` and, when `to.tls`, does the TLS handshake with a new
  // SSL of `ctx`: the server's name is sent (SNI) and checked against its
  // certificate. Errors (reasons, without the request's method and URL):
  // "Could not resolve host: <host>", "Could not resolve proxy: <host>",
  // "Failed to connect to <host> port <port> after <n> ms: <errno text>",
  // "CONNECT tunnel failed, response <status>", "SSL certificate problem:
  // <verification error>", "SSL: no alternative certificate subject name
  // matches target host name '<host>'", "TLS handshake with <host> failed:
  // <reason>", "timed out".
  static base::Result<std::unique_ptr<Connection>> Open(const Endpoint& to, SSL_CTX* ctx,
                                                        Clock::time_point deadline);

  // Reads at most `size` bytes; 0 at the end of the stream.
  base::Result<size_t> Read(char* data, size_t size, Clock::time_point deadline) override;
  // Writes all of `data`. A write that finds the connection closed by the
  // server after a TLS alert fails with "TLS write failed: <alert>" (e.g.
  // "tlsv1 alert unknown ca") rather than the broken pipe.
  base::Status Write(std::string_view data, Clock::time_point deadline);

  // Whether nothing has arrived since the last answer: neither the peer's
  // close nor stray bytes, either of which makes the connection unusable.
  bool Idle();

 private:
  explicit Connection(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Status Handshake(SSL_CTX* ctx, const std::string& host, Clock::time_point deadline);
  // The reason of a TLS alert already received, read without waiting; ""
  // when none is there.
  std::string PendingAlert();
  base::Status Tunnel(const Endpoint& to, Clock::time_point deadline);
  // Waits for `events` on the socket; "timed out" at the deadline.
  base::Status Wait(short events, Clock::time_point deadline);
  // Plain socket I/O, used below TLS and for the proxy's answer.
  base::Result<size_t> RawRead(char* data, size_t size, Clock::time_point deadline);
  base::Status RawWrite(std::string_view data, Clock::time_point deadline);

  base::UniqueFd fd_;
  SslPtr ssl_;
};

}  // namespace trel::http

#endif  // TREL_HTTP_CONNECTION_H_
