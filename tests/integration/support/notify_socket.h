// A datagram socket standing in for systemd's notify socket: bound to a
// path or, for a name starting with "@", to an abstract address; it keeps
// every message the daemon sends, in order.
//
// Thread-compatible.
#ifndef TREL_TESTS_INTEGRATION_SUPPORT_NOTIFY_SOCKET_H_
#define TREL_TESTS_INTEGRATION_SUPPORT_NOTIFY_SOCKET_H_

#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::itest {

class NotifySocket {
 public:
  // Binds `name` (the value NOTIFY_SOCKET is to have). Errors: the failing
  // system call.
  static base::Result<NotifySocket> Bind(const std::string& name);

  const std::string& name() const { return name_; }
  // Every message received so far (reads what has arrived since the last
  // call, without waiting).
  const std::vector<std::string>& Messages();
  // How many of Messages() equal `message`.
  int Count(const std::string& message);

 private:
  NotifySocket(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  base::UniqueFd fd_;
  std::string name_;
  std::vector<std::string> messages_;
};

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_SUPPORT_NOTIFY_SOCKET_H_
