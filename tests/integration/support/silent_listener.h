// A TCP listener on 127.0.0.1 that takes connections and never answers: the
// kernel completes each client's handshake into the listen queue and nothing
// ever reads from or writes to it. A client waiting for a TLS handshake or an
// HTTP answer from it waits until its own time limit ends the wait.
#ifndef TREL_TESTS_INTEGRATION_SUPPORT_SILENT_LISTENER_H_
#define TREL_TESTS_INTEGRATION_SUPPORT_SILENT_LISTENER_H_

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::itest {

class SilentListener {
 public:
  // Binds an ephemeral port on 127.0.0.1. Errors: the failing system call.
  static base::Result<SilentListener> Open();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string Url() const;

 private:
  SilentListener(base::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}

  base::UniqueFd fd_;  // closed (ending every held connection) on destruction
  int port_;
};

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_SUPPORT_SILENT_LISTENER_H_
