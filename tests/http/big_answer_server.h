// A TLS server on 127.0.0.1 whose answers carry a body of any size, made as
// it is sent (never held whole), so that a test can measure what reading a
// huge answer costs the client and nothing else. Each connection gets one
// answer: the request head is read (no body), then the head and body below
// are written until done or until the client goes; the connection then
// closes. Connections are served one after another.
#ifndef TREL_TESTS_HTTP_BIG_ANSWER_SERVER_H_
#define TREL_TESTS_HTTP_BIG_ANSWER_SERVER_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "ossl/handles.h"
#include "support/test_certs.h"

namespace trel::testing {

struct BigAnswer {
  int status = 200;
  size_t body_bytes = 0;
  bool chunked = false;  // else framed by Content-Length
};

class BigAnswerServer {
 public:
  // Serves with a certificate for 127.0.0.1 issued by `root`. Ignores
  // SIGPIPE in the whole process (a write to a client that stopped reading
  // must fail, not kill the test).
  BigAnswerServer(const TestCert& root, BigAnswer answer);
  ~BigAnswerServer();
  BigAnswerServer(const BigAnswerServer&) = delete;
  BigAnswerServer& operator=(const BigAnswerServer&) = delete;

  std::string Url(const std::string& path) const;
  // Answers begun so far (one per connection).
  int connections() const { return connections_; }
  // Body bytes written so far, over all connections.
  size_t body_bytes_sent() const { return sent_; }

 private:
  void Serve();
  void Answer(int fd);

  const BigAnswer answer_;
  ossl::SslCtxPtr ctx_;
  int port_ = 0;  // set by listener_'s initialiser, so declared before it
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// The peak resident memory of this process since the last ResetPeakMemory,
// in bytes (VmHWM of /proc/self/status); 0 when unknown.
size_t PeakMemory();
// Starts a new peak from the current resident memory; false when the kernel
// does not allow it, or in a sanitizer build (its allocator and shadow
// memory make the resident size say nothing about the code measured).
bool ResetPeakMemory();

}  // namespace trel::testing

#endif  // TREL_TESTS_HTTP_BIG_ANSWER_SERVER_H_
