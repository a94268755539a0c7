// The append-only access journal: JSON lines of access changes, for
// auditors (see changes.h for what a line holds).
#ifndef TREL_ACCESSJOURNAL_JOURNAL_FILE_H_
#define TREL_ACCESSJOURNAL_JOURNAL_FILE_H_

#include <cstddef>
#include <functional>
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
// followed at once, and synced to disk before returning.
//
// Whole records or none: a write that fails part-way (a full disk) is cut
// back to the size the file had before it, and a file whose last line has
// no newline (torn by a crash, or by an editor) gets one before the new
// lines, so every record stays a line of its own. Nothing is written when
// the file would grow beyond `max_bytes`. Only a regular file of one link
// is taken; the open never waits (O_NONBLOCK: a FIFO is refused at once).
//
// Errors: "access journal <path> is full (<size> of <max> bytes); waiting
// for its rotation"; "refusing access journal <path>: " then "it is a
// symbolic link", "not a regular file" or "it has <n> hard links"; and the
// system's ("open <path>: <errno text>", "read <path>: ...", "write <path>:
// ...", the latter wrapping "ftruncate <path>: ..." when the cut fails
// too, "fsync <path>: ...").
base::Status AppendToJournal(const std::string& path, std::string_view text,
                             size_t max_bytes = kMaxJournalBytes);

// AppendToJournal of the text `make` gives once the file is open and its
// size known: `room` is what is left before `max_bytes` (after the newline
// a torn last line needs), so that a caller can fit its records in it.
// Empty text writes nothing; a longer one is refused as full.
base::Status AppendToJournalWith(const std::string& path,
                                 const std::function<std::string(size_t room)>& make,
                                 size_t max_bytes = kMaxJournalBytes);

}  // namespace trel::accessjournal

#endif  // TREL_ACCESSJOURNAL_JOURNAL_FILE_H_
