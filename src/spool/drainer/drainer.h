// The daemon's drains of the spool through the identity client: the sender
// that turns a record into a request, and the Drainer that runs a drain after
// each sync. Apart from spool/drain.h so that appending does not link the
// transport.
#ifndef TREL_SPOOL_DRAINER_DRAINER_H_
#define TREL_SPOOL_DRAINER_DRAINER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "http/client.h"
#include "spool/drain.h"

namespace trel::spool {

// Sends through an identity client: the record's path resolved against the
// client's base URL, an empty body, the client's time limit set to the
// budget (the caller restores its own afterwards), the answer's body read
// and dropped past its first http::kDiscardBound bytes (Client::DoDiscard).
Sender ClientSender(http::Client& client);

// The daemon's drains: each Run drains through the given client, logs the
// summary (when the spool was not empty or the drain failed), and keeps the
// outcome for whoever reports the daemon's state. After a failed drain the
// next one runs with rewrite_first. Thread-safe.
class Drainer {
 public:
  struct Status {
    std::chrono::system_clock::time_point at;  // when the drain ended
    base::Result<DrainResult> result = DrainResult{};
  };

  // `restore_timeout` is put back as the client's time limit after a drain.
  // A failed drain logs at LogLevel::kError; a summary at kInfo, or at
  // kWarning when the drain stopped on a failed send.
  Drainer(std::string dir, base::LogFunc log, std::chrono::milliseconds restore_timeout,
          DrainOptions options = {});

  void Run(http::Client& client);
  // The last drain's outcome; none before the first.
  std::optional<Status> Last() const;

 private:
  std::string dir_;
  base::LogFunc log_;
  std::chrono::milliseconds restore_timeout_;
  DrainOptions options_;
  mutable std::mutex mu_;
  std::optional<Status> last_;
};

}  // namespace trel::spool

#endif  // TREL_SPOOL_DRAINER_DRAINER_H_
