// Plain-TCP helpers on 127.0.0.1 (ephemeral ports) for what a real HTTP
// server will not do: canned answers byte for byte, and an HTTP proxy that
// opens CONNECT tunnels.
#ifndef TREL_TESTS_SUPPORT_RAW_SERVER_H_
#define TREL_TESTS_SUPPORT_RAW_SERVER_H_

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "ossl/handles.h"

namespace trel::testing {

// A listening socket on 127.0.0.1 at an ephemeral port, which *port
// receives; an empty fd when the socket cannot be made.
base::UniqueFd ListenLoopback(int* port);

// Answers every connection with `answer` after reading a request head (and
// nothing of a body), then closes it; with Repeat::kForever, sends `answer`
// over and over until the client goes or the server is destroyed (plain TCP
// only: a TLS write to a client that has gone would raise SIGPIPE). Records
// each request head. With a certificate and key, speaks TLS (no client
// certificate asked for).
class RawServer {
 public:
  enum class Repeat { kOnce, kForever };

  explicit RawServer(std::string answer, const std::string& cert_file = "",
                     const std::string& key_file = "", Repeat repeat = Repeat::kOnce);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<std::string> heads() const;

 private:
  void Serve();

  const std::string answer_;
  const Repeat repeat_;
  ossl::SslCtxPtr ctx_;
  int port_ = 0;  // set by listener_'s initialiser, so declared before it
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// An HTTP proxy that answers CONNECT with `status` and, for 200, relays the
// tunnel to 127.0.0.1:`target_port` whatever host the request named.
// Records each CONNECT head.
class TunnelProxy {
 public:
  TunnelProxy(int target_port, int status = 200);
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> heads() const;

 private:
  void Serve();
  void Relay(base::UniqueFd client);

  const int target_port_;
  const int status_;
  int port_ = 0;  // set by listener_'s initialiser, so declared before it
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::thread> relays_;
};

}  // namespace trel::testing

#endif  // TREL_TESTS_SUPPORT_RAW_SERVER_H_
