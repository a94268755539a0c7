/*
 * Keeps a byte stream in an unnamed file and reads it back whole, in pieces, or through a JSON
 * syntax check. Appended bytes wait in pending_ until a large write is due; ForEachPiece and
 * CheckSyntax flush them first, and ReadAll does so through ForEachPiece. Reads go by pread with
 * their own offset, which leaves the descriptor's file position alone, so a reading starts at byte
 * 0 whatever was written before it.
 */
#include "userlist/spill_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <streambuf>

#include "base/file.h"
#include "base/json.h"
#include "userlist/json_outline.h"

namespace trel::userlist {

namespace {

constexpr size_t kPieceBytes = 64 * 1024;

// A read-only stream buffer over a file, from its start, for the syntax
// checker's istream.
class FdReader final : public std::streambuf {
 public:
  FdReader(int fd, size_t max_depth) : fd_(fd), max_depth_(max_depth) {}

  bool failed() const { return failed_; }
  bool too_deep() const { return too_deep_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::pread(fd_, buf_, sizeof(buf_), offset_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) failed_ = true;
    // Once the text was cut at the bound it stays ended, though offset_ already lies past the
    // whole piece.
    if (n <= 0 || too_deep_) return traits_type::eof();
    offset_ += n;
    // The outline: strings stepped over, brackets counted. The text ends
    // before the bracket that goes past the bound.
    for (ssize_t i = 0; i < n; ++i) {
      // With max_depth_ 2, "[[[1" reaches depth 3 at i = 2, so n becomes 2 and the checker sees
      // just "[[".
      if (outline_.Take(buf_[i]) == JsonOutline::Mark::kOpen && outline_.depth() > max_depth_) {
        too_deep_ = true;
        n = i;
        break;
      }
    }
    // The bracket past the bound was the first byte of its piece: the get area would be empty,
    // with no character to return.
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  const size_t max_depth_;
  off_t offset_ = 0;
  bool failed_ = false;
  bool too_deep_ = false;
  // Lives across pieces, so a string or nesting split between two reads is still followed
  // correctly.
  JsonOutline outline_;
  char buf_[kPieceBytes];
};

}  // namespace

base::Result<SpillFile> SpillFile::Create(const std::string& dir) {
  base::Result<base::UniqueFd> fd = base::OpenAnonymousFile(dir);
  if (fd.ok()) return SpillFile(std::move(fd).value(), dir);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string fallback = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  base::Result<base::UniqueFd> other = base::OpenAnonymousFile(fallback);
  // The error for `dir` is reported, not the fallback's.
  if (!other.ok()) return fd.error();
  return SpillFile(std::move(other).value(), fallback);
}

base::Status SpillFile::Append(std::string_view piece) {
  size_ += piece.size();
  // Pieces are gathered into large writes: a write of a TLS record's 16
  // KiB costs a system call's overhead on every few microseconds of work.
  if (pending_.size() + piece.size() > kGatherBytes) TREL_RETURN_IF_ERROR(Flush());
  // pending_ is empty here, as any gathered byte plus a piece this large passes kGatherBytes and
  // was flushed above; writing directly therefore keeps the order.
  if (piece.size() >= kGatherBytes) return WriteOut(piece);
  if (pending_.capacity() < kGatherBytes) pending_.reserve(kGatherBytes);
  pending_.append(piece);
  return base::Status::Ok();
}

base::Status SpillFile::Flush() const {
  if (pending_.empty()) return base::Status::Ok();
  base::Status s = WriteOut(pending_);
  pending_.clear();
  return s;
}

base::Status SpillFile::WriteOut(std::string_view piece) const {
  return base::WriteAll(fd_.get(), piece, "spill file in " + where_);
}

base::Status SpillFile::ForEachPiece(
    const std::function<base::Status(std::string_view)>& fn) const {
  TREL_RETURN_IF_ERROR(Flush());
  std::string buf(kPieceBytes, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Path("read", "spill file in " + where_, errno);
    if (n == 0) return base::Status::Ok();
    offset += n;
    // The view is good only during the call, since the next read overwrites buf.
    TREL_RETURN_IF_ERROR(fn(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

base::Result<std::string> SpillFile::ReadAll() const {
  std::string out;
  out.reserve(size_);
  TREL_RETURN_IF_ERROR(ForEachPiece([&out](std::string_view piece) {
    out.append(piece);
    return base::Status::Ok();
  }));
  return out;
}

base::Status SpillFile::CheckSyntax(size_t max_depth, bool* too_deep) const {
  TREL_RETURN_IF_ERROR(Flush());
  FdReader reader(fd_.get(), max_depth);
  std::istream in(&reader);
  base::Status status = base::CheckJsonSyntax(in);
  // Must come before the status is used: a failed read reaches the checker as end of text and
  // would pass for truncated JSON.
  if (reader.failed()) return base::Error::Path("read", "spill file in " + where_, EIO);
  *too_deep = reader.too_deep();
  // Cut short at the bound, the text reads as truncated: not its error.
  if (*too_deep) return base::Status::Ok();
  return status;
}

}  // namespace trel::userlist
