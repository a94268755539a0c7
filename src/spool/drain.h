// Delivering the spool: what the daemon does after each sync.
//
// Records go oldest first. A record leaves the spool when the server answers
// 2xx (delivered) or with a status a retry cannot cure (refused: any status
// but 2xx, 408, 429 and 5xx; logged). A failure to get an answer, or one of
// those curable statuses, stops the drain: that record and every later one
// wait for the next drain, so records keep their order (a session's opening
// goes before its closing). A drain is bounded in records and time.
//
// The file is never rewritten in place: records are read under the shared
// lock, sent without any lock held (logins go on appending meanwhile), and
// the records dealt with are then taken out by rewriting the file
// (temporary file and rename) under the exclusive lock, matching their lines
// exactly, so that appends made during the drain stay. A crash before the
// rewrite leaves every record in place: they are sent again (at least once,
// never lost). So that records are not sent again at every drain, a drain
// sends nothing while the directory cannot be written (a read-only spool),
// nor after a failed rewrite until the file can be rewritten again.
//
// Memory: the file's content as read (at most the spool's byte bound plus
// 1 MiB), a copy for the rewrite, and one map entry per line dealt with (at
// most max_records sent plus max_unreadable dropped); no answer body past
// the sender's bound (ClientSender: http::kDiscardBound).
#ifndef TREL_SPOOL_DRAIN_H_
#define TREL_SPOOL_DRAIN_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "base/temp_files.h"
#include "spool/place.h"
#include "spool/record.h"

namespace trel::spool {

// Whether an answer with `status` may succeed when sent again later: 408,
// 429 and 5xx.
bool Retryable(long status);

// The server's answer to one record: its status and the start of its body
// (quoted in the log of a refused record).
struct Answer {
  long status = 0;
  std::string body;
};

// Sends one record and returns the server's answer, or the failure to get
// one. `budget` is the time it may take at most. The transport's sender is
// spool::ClientSender (spool/drainer/drainer.h), kept apart so that what
// appends to the spool does not link the transport.
using Sender = std::function<base::Result<Answer>(const Record&, std::chrono::milliseconds budget)>;

// A drain sends no new record and reads no further line once max_time has
// passed, and each request is bounded by request_timeout: it ends within
// max_time plus one request.
struct DrainOptions {
  size_t max_records = 1000;  // sent per drain at most
  // Unreadable lines taken out per drain at most; the others wait for the
  // next drains.
  size_t max_unreadable = 10000;
  std::chrono::milliseconds max_time{5000};
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds lock_wait{2000};
  Limits limits;
  std::function<std::chrono::steady_clock::time_point()> steady_now =
      std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Receives one line per refused record, one per drain that dropped
  // unreadable lines ("session spool <dir>: dropped <n> unreadable lines,
  // the first: <reason>"), and one when the file grew past the read cap
  // before the rewrite ("session spool <dir>: <n> bytes of the oldest
  // records dropped (file over <cap>)"). A refused record is dropped for
  // good: LogLevel::kError; the others are kWarning.
  base::LogFunc log;
  // Records the rewrite's temporary file (none: a registry of its own), so
  // that whoever ends the process can remove it mid-drain.
  base::TempFiles* temps = nullptr;
  // Rewrite the file (taking nothing out) before sending anything, and fail
  // as the rewrite does: set after a drain that failed, so that records
  // whose removal failed are not sent again until it can succeed.
  bool rewrite_first = false;
};

struct DrainResult {
  size_t delivered = 0;
  size_t refused = 0;    // answered with a status a retry cannot cure
  size_t malformed = 0;  // lines that are not records, dropped
  size_t waiting = 0;    // records left in the spool
  // The age of the oldest waiting record (from its first attempt); none when
  // nothing waits.
  std::optional<std::chrono::seconds> oldest_age;
  // Why the drain stopped before the end: the failure of a send ("status
  // 503" or the client's error text), "time limit", "record limit", or
  // "records could not be taken out: <Dir::CheckWritable's error>" (then
  // nothing was sent); empty when it went through.
  std::string stopped;
};

// One drain of the spool in directory `dir` (created when missing). Errors:
// Dir::Open's, Dir::Lock's, Dir::OpenFile's, ReadContent's, and
// base::WriteFileAtomic's (the records sent stay in the spool; the Drainer
// sends nothing more until a rewrite succeeds; "... operation canceled" once
// options.temps is abandoned).
base::Result<DrainResult> Drain(const std::string& dir, const Sender& send,
                                const DrainOptions& options = {});

// "session spool <dir>: 3 delivered, 1 refused, 12 waiting, oldest 2h5m0s
// old" (", stopped: <why>" when it stopped early); the summary logged after
// each drain.
std::string Summary(const std::string& dir, const DrainResult& result);

}  // namespace trel::spool

#endif  // TREL_SPOOL_DRAIN_H_
