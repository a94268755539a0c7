// Telling the service manager how the daemon is doing: systemd's notify
// protocol, one datagram a message ("READY=1", "STATUS=...", "WATCHDOG=1",
// "STOPPING=1") to the socket NOTIFY_SOCKET names, a path or, with a leading
// "@", an abstract socket. Without NOTIFY_SOCKET every message is dropped
// and nothing else changes.
//
// Thread-safe: a Notifier is immutable once made, and every message opens a
// socket of its own.
#ifndef TREL_CMD_TREL_SSH_METADATA_NOTIFY_H_
#define TREL_CMD_TREL_SSH_METADATA_NOTIFY_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::metadata_daemon {

class Notifier {
 public:
  // The value of an environment variable, empty when unset.
  using Getenv = std::function<std::string(const char* name)>;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID through `getenv`.
  // The watchdog is on when WATCHDOG_USEC is a positive number of
  // microseconds and WATCHDOG_PID is unset or `pid` (systemd sets it to the
  // process it expects the keep-alives from).
  static Notifier FromEnvironment(const Getenv& getenv, pid_t pid);

  // Whether messages go anywhere.
  bool enabled() const { return !socket_.empty(); }
  // The watchdog's time-out; zero when it is off.
  std::chrono::microseconds watchdog_timeout() const { return watchdog_; }

  // Sends `message` as one datagram; does nothing when not enabled. Errors:
  // "notify <socket>: unsupported address" for a NOTIFY_SOCKET that is
  // neither an absolute path nor "@name" (or too long for a socket
  // address), "socket: <errno text>", "sendto <socket>: <errno text>". Never
  // blocks: a full queue is an error (EAGAIN) rather than a wait.
  base::Status Send(std::string_view message) const;

  base::Status Ready() const { return Send("READY=1"); }
  base::Status Watchdog() const { return Send("WATCHDOG=1"); }
  base::Status Stopping() const { return Send("STOPPING=1"); }
  // "STATUS=<text>", line breaks in `text` turned into blanks (the protocol
  // is line-based).
  base::Status Status(std::string_view text) const;

 private:
  Notifier(std::string socket, std::chrono::microseconds watchdog)
      : socket_(std::move(socket)), watchdog_(watchdog) {}

  std::string socket_;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace trel::metadata_daemon

#endif  // TREL_CMD_TREL_SSH_METADATA_NOTIFY_H_
