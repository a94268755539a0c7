// Telling the service manager how the daemon is doing: systemd's notify
// protocol, one datagram a message ("READY=1", "STATUS=...", "WATCHDOG=1",
// "STOPPING=1") to the socket NOTIFY_SOCKET names, a path or, with a leading
// "@", an abstract socket. Without NOTIFY_SOCKET every message is dropped
// and nothing else changes.
//
// Thread-safe: a Notifier is immutable once made, and every message opens a
// socket of its own.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_NOTIFY_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_NOTIFY_H_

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

  // The shortest and the longest time between keep-alives. A time-out too
  // short to be met is not met faster by a flood of datagrams; a long one
  // gains nothing from rare keep-alives, and the longest keeps every later
  // computation with the interval far from overflowing.
  static constexpr std::chrono::seconds kMinWatchdogInterval{1};
  static constexpr std::chrono::hours kMaxWatchdogInterval{1};

  // Whether messages go anywhere.
  bool enabled() const { return !socket_.empty(); }
  // The watchdog's time-out; zero when it is off.
  std::chrono::microseconds watchdog_timeout() const { return watchdog_; }
  // The time between keep-alives: half the time-out, as systemd advises (one
  // late keep-alive is not yet a restart), held between the bounds above;
  // zero when the watchdog is off.
  std::chrono::microseconds watchdog_interval() const;
  // What to log once about a WATCHDOG_USEC meant for this process that
  // cannot be used as it is; empty when there is nothing to say:
  //   "ignoring WATCHDOG_USEC=<value>: not a positive number of microseconds"
  //     (the watchdog is off), or
  //   "watchdog time-out <duration> is too short; sending a keep-alive every 1s".
  // The value is shown with control characters escaped.
  const std::string& watchdog_note() const { return note_; }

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
  Notifier(std::string socket, std::chrono::microseconds watchdog, std::string note)
      : socket_(std::move(socket)), watchdog_(watchdog), note_(std::move(note)) {}

  std::string socket_;
  std::chrono::microseconds watchdog_{0};
  std::string note_;
};

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_NOTIFY_H_
