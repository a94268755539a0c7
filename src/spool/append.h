// Keeping one session report in the spool: what `trel-ssh-ctl session` does
// with a report the server could not take. A login waits for it, so it costs
// one write(2) in the common case and never waits long for the lock.
#ifndef TREL_SPOOL_APPEND_H_
#define TREL_SPOOL_APPEND_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"
#include "base/temp_files.h"
#include "spool/place.h"
#include "spool/record.h"

namespace trel::spool {

// The longest an append waits for a drain's rewrite to end.
inline constexpr std::chrono::milliseconds kAppendLockWait{200};

struct Appended {
  std::string file;    // the records file
  size_t dropped = 0;  // oldest records dropped to make room (0 almost always)
};

// Appends `record` to the spool in directory `dir` (created when missing,
// see Dir::Open), under the shared lock, as one write(2) with O_APPEND, so
// that concurrent appends never interleave. A torn last line left by a crash
// is ended first (within the same write), so the new record stays whole.
//
// When the record would take the file past either limit, the file is
// rewritten under the exclusive lock (temporary file and rename) keeping the
// newest records that fit within 90% of both limits, then the new one: a
// full spool loses its oldest records in one step rather than one record per
// login. Torn lines go in that rewrite too.
//
// Errors: "session report of <n> bytes is longer than the 4096 bytes a spool
// record may take", Dir::Open's (create set), Dir::Lock's, Dir::OpenFile's,
// "read ...", "write <file>: <errno text>", "write <file>: short write", and
// base::WriteFileAtomic's for the rewrite, whose temporary file is recorded
// in `temps` when given. Thread-safe; safe between processes.
base::Result<Appended> Append(const std::string& dir, const Record& record,
                              const Limits& limits = {},
                              std::chrono::milliseconds lock_wait = kAppendLockWait,
                              base::TempFiles* temps = nullptr);

}  // namespace trel::spool

#endif  // TREL_SPOOL_APPEND_H_
