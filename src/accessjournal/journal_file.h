// The append-only access journal: JSON lines of access changes, for
// auditors (see changes.h for what a line holds).
#ifndef TREL_ACCESSJOURNAL_JOURNAL_FILE_H_
#define TREL_ACCESSJOURNAL_JOURNAL_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::accessjournal {

// The journal's place unless the daemon is told otherwise.
inline constexpr const char* kDefaultJournalFile = "/var/log/trel-ssh/access.jsonl";
// The size beyond which the journal does not grow: it waits for logrotate.
inline constexpr size_t kMaxJournalBytes = size_t{64} << 20;

// Appends `text` (whole lines) to the file at `path`, created with mode 0640
// when missing (the directory must exist), opened for each append with
// O_APPEND so that a rotation that moves it away or truncates it is
// followed at once, and synced to disk before returning. Nothing is written
// when the file would grow beyond `max_bytes`. Not followed when a symbolic
// link. Errors: "access journal <path> is full (<size> of <max> bytes);
// waiting for its rotation", and the system's ("open <path>: <errno
// text>", "write <path>: ...", "fsync <path>: ...").
base::Status AppendToJournal(const std::string& path, std::string_view text,
                             size_t max_bytes = kMaxJournalBytes);

}  // namespace trel::accessjournal

#endif  // TREL_ACCESSJOURNAL_JOURNAL_FILE_H_
