/*
 * Runs a TLS server on a thread of its own and generates each answer's body from one repeated
 * block. The constructor opens the listening socket, loads a fresh certificate and starts the
 * thread last; from then on Serve accepts a connection and hands it to Answer before it looks for
 * the next. The stop flag and the two counters are atomic because the test's thread uses them
 * while the server runs. The two memory functions at the end stand apart and read or reset this
 * process's peak through /proc.
 */
#include "http/big_answer_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "support/raw_server.h"

namespace trel::testing {
namespace {

// Called from the constructor's initialiser list, where no error can be returned, so a failure
// ends the process with a message.
base::UniqueFd Listen(int* port) {
  base::UniqueFd fd = ListenLoopback(port);
  if (!fd) {
    std::fprintf(stderr, "big answer server: cannot listen\n");
    std::abort();
  }
  return fd;
}

// Each turn drops the bytes that SSL_write took and offers the rest. False means the connection is
// of no more use and the caller should give up on it.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

BigAnswerServer::BigAnswerServer(const TestCert& root, BigAnswer answer)
    : answer_(answer), ctx_(SSL_CTX_new(TLS_server_method())), listener_(Listen(&port_)) {
  std::signal(SIGPIPE, SIG_IGN);
  const TestCert leaf = root.Issue({.common_name = "server", .ip_addresses = {"127.0.0.1"}});
  if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), leaf.cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key()) != 1) {
    std::fprintf(stderr, "big answer server: cannot set up TLS\n");
    std::abort();
  }
  // Started after the TLS setup, since Serve uses the context and the listener at once.
  thread_ = std::thread([this] { Serve(); });
}

// The join must come before the members go, as the thread still uses them. An idle server sees the
// flag within 50 ms, but a blocked socket call can delay the join until its five-second limit.
BigAnswerServer::~BigAnswerServer() {
  stop_ = true;
  thread_.join();
}

std::string BigAnswerServer::Url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void BigAnswerServer::Serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The short timeout brings the loop back to check stop_ even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    // A client that neither reads nor closes cannot hold the server.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ++connections_;
    Answer(fd.get());
  }
}

void BigAnswerServer::Answer(int fd) {
  ossl::SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  std::string head;
  char c;
  // One byte at a time, up to the blank line that ends the head or 64 KiB.
  while (head.size() < 65536 && SSL_read(ssl.get(), &c, 1) == 1) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  std::string out = fmt::format("HTTP/1.1 {} Answer\r\n", answer_.status);
  out += answer_.chunked ? "Transfer-Encoding: chunked\r\n"
                         : fmt::format("Content-Length: {}\r\n", answer_.body_bytes);
  out += "\r\n";
  if (!WriteAll(ssl.get(), out)) return;
  const std::string piece(64 * 1024, 'x');
  // A body of 300 MiB takes 4800 turns over the same 64 KiB block, so the server's own memory
  // stays small in a test that measures this process.
  for (size_t left = answer_.body_bytes; left > 0 && !stop_;) {
    const size_t n = std::min(left, piece.size());
    const std::string_view part(piece.data(), n);
    // A full piece is framed as the hexadecimal size 10000, the data and a line end.
    if (answer_.chunked) {
      if (!WriteAll(ssl.get(), fmt::format("{:x}\r\n", n)) || !WriteAll(ssl.get(), part) ||
          !WriteAll(ssl.get(), "\r\n")) {
        return;
      }
    } else if (!WriteAll(ssl.get(), part)) {
      return;
    }
    left -= n;
    sent_ += n;
  }
  if (answer_.chunked && !WriteAll(ssl.get(), "0\r\n\r\n")) return;
  SSL_shutdown(ssl.get());
}

size_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152. stoul skips the blanks
    // before the number and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TREL_SANITIZED 1
#endif
#endif

bool ResetPeakMemory() {
#ifdef TREL_SANITIZED
  return false;
#else
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the write, so a refusal by the kernel shows in good() only after the flush.
  clear.flush();
  return clear.good();
#endif
}

}  // namespace trel::testing
