// A copy of a response body on disk while the body streams through the
// sync, so that the rare readings that need the whole text (the parser's
// error wording, bodies of an unusual shape) can have it without the sync
// holding it in memory.
#ifndef TREL_USERLIST_SPILL_FILE_H_
#define TREL_USERLIST_SPILL_FILE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::userlist {

// An unnamed file (base::OpenAnonymousFile): nothing is left behind, even
// after a crash. Not thread-safe.
class SpillFile {
 public:
  // A new, empty file in `dir`: the access file's own directory, on disk
  // rather than in memory, so that the pages can be written back under a
  // memory limit. When `dir` refuses it, in $TMPDIR or /tmp. Errors:
  // base::OpenAnonymousFile's for `dir`.
  static base::Result<SpillFile> Create(const std::string& dir);

  // Appends `piece`. Small pieces are gathered in memory (up to
  // kGatherBytes) and written together, at the latest before the content
  // is read. Error: "write <spill file in dir>: <errno text>", here or from
  // the reading that writes what was gathered.
  base::Status Append(std::string_view piece);

  static constexpr size_t kGatherBytes = 256 * 1024;

  size_t size() const { return size_; }

  // The whole content. Errors: those of reading it back.
  base::Result<std::string> ReadAll() const;

  // Hands the content to `fn` in pieces of 64 KiB, in order; stops at the
  // first error, its own or fn's.
  base::Status ForEachPiece(const std::function<base::Status(std::string_view)>& fn) const;

  // base::CheckJsonSyntax of the content, read in pieces. The checker holds
  // a little for each open bracket, so the check stops at `max_depth` of
  // them: *too_deep turns true and the result is Ok (the text up to there
  // has no error).
  base::Status CheckSyntax(size_t max_depth, bool* too_deep) const;

 private:
  SpillFile(base::UniqueFd fd, std::string where) : fd_(std::move(fd)), where_(std::move(where)) {}

  // Writes what Append gathered; const, as the readings that need the
  // whole content first call it.
  base::Status Flush() const;
  base::Status WriteOut(std::string_view piece) const;

  base::UniqueFd fd_;
  std::string where_;            // for errors: the spill file's directory
  size_t size_ = 0;              // appended, gathered bytes included
  mutable std::string pending_;  // gathered, not yet written
};

}  // namespace trel::userlist

#endif  // TREL_USERLIST_SPILL_FILE_H_
