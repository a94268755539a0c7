#include "support/raw_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace trel::testing {

// The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
// then reads it back. On failure the result is empty and `*port` is left as it was.
base::UniqueFd ListenLoopback(int* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::UniqueFd();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

namespace {

// Accepts one connection, waking every 50 ms to look at `stop`.
base::UniqueFd Accept(int listener, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0)
      return base::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  return base::UniqueFd();
}

// Reads up to the empty line that ends a request head (a body is not read).
std::string ReadHead(int fd, SSL* ssl = nullptr) {
  // Reading one byte at a time leaves whatever follows the head in the socket. The proxy relies on
  // this, since bytes sent right after the head belong to the tunnel. If the peer closes early or
  // 65536 bytes pass without an empty line, what was read so far is returned.
  std::string head;
  char c;
  while (head.size() < 65536 && (ssl ? SSL_read(ssl, &c, 1) : ::read(fd, &c, 1)) == 1) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

// False when the peer has gone.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// An empty cert_file means plain HTTP. The thread is started last because Serve reads ctx_ and
// listener_ without a lock.
RawServer::RawServer(std::string answer, const std::string& cert_file, const std::string& key_file,
                     Repeat repeat)
    : answer_(std::move(answer)), repeat_(repeat), listener_(ListenLoopback(&port_)) {
  if (!cert_file.empty()) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      // With no listener the thread is not started, and port 0 lets a test see the failure.
      listener_.reset();
      port_ = 0;
    }
  }
  if (listener_) thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string RawServer::Url(const std::string& path) const {
  return (ctx_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

void RawServer::Serve() {
  for (;;) {
    base::UniqueFd conn = Accept(listener_.get(), stop_);
    if (!conn) return;
    ossl::SslPtr ssl;
    if (ctx_) {
      ssl.reset(SSL_new(ctx_.get()));
      // A failed handshake drops this connection without recording a head, and the server goes on
      // to the next one.
      if (!ssl || SSL_set_fd(ssl.get(), conn.get()) != 1 || SSL_accept(ssl.get()) != 1) continue;
    }
    std::string head = ReadHead(conn.get(), ssl.get());
    {
      // The head is stored before the answer goes out, so a client that has its answer will find
      // its request in heads().
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(std::move(head));
    }
    bool sent;
    // The answer is sent at least once. With kForever it is repeated until the peer goes or the
    // server stops, which gives a client a response without end.
    do {
      sent = ssl ? SSL_write(ssl.get(), answer_.data(), static_cast<int>(answer_.size())) > 0
                 : WriteAll(conn.get(), answer_);
    } while (sent && repeat_ == Repeat::kForever && !stop_);
  }
}

TunnelProxy::TunnelProxy(int target_port, int status)
    : target_port_(target_port), status_(status), listener_(ListenLoopback(&port_)) {
  if (listener_) thread_ = std::thread([this] { Serve(); });
}

TunnelProxy::~TunnelProxy() {
  stop_ = true;
  // Serve is the one that adds to relays_, so it must have ended before the vector is walked. The
  // relays see the same stop flag.
  if (thread_.joinable()) thread_.join();
  for (auto& t : relays_) t.join();
}

std::vector<std::string> TunnelProxy::heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

void TunnelProxy::Serve() {
  for (;;) {
    base::UniqueFd conn = Accept(listener_.get(), stop_);
    if (!conn) return;
    std::string head = ReadHead(conn.get());
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(std::move(head));
    }
    if (status_ != 200) {
      WriteAll(conn.get(), "HTTP/1.1 " + std::to_string(status_) +
                               " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      continue;
    }
    // Each tunnel gets its own thread, so a long-lived one does not keep the proxy from accepting
    // others. The lambda is mutable because it moves the descriptor out of its capture.
    relays_.emplace_back([this, c = std::move(conn)]() mutable { Relay(std::move(c)); });
  }
}

void TunnelProxy::Relay(base::UniqueFd client) {
  base::UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(target_port_));
  // When the target cannot be reached, the client's connection is closed without any reply.
  if (::connect(target.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
  WriteAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  while (!stop_) {
    pollfd p[2] = {{client.get(), POLLIN, 0}, {target.get(), POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included; the read then returns 0 or an error and
      // ends the tunnel.
      if (p[i].revents == 0) continue;
      const int from = i == 0 ? client.get() : target.get();
      const int to = i == 0 ? target.get() : client.get();
      ssize_t n = ::read(from, buf, sizeof(buf));
      // The end of either direction closes both sockets, so a half-closed connection is not
      // carried on.
      if (n <= 0) return;
      WriteAll(to, std::string(buf, static_cast<size_t>(n)));
    }
  }
}

}  // namespace trel::testing
