// Who has access to the host as one access data file says: a compact,
// read-only picture of its accounts, sudoers and managed groups, made to be
// compared with another one (see changes.h).
//
// The picture keeps each account once, sorted by user name, in 16 bytes and
// its text: name, home and group references packed in blocks, its shell
// and group names interned, so that a file of 100,000 accounts takes about
// 5 MB, not the tens a parsed document would; the file itself is read as it
// streams, never whole. When only the counts of profiles are wanted, no
// account is kept at all.
#ifndef TREL_ACCESSJOURNAL_SNAPSHOT_H_
#define TREL_ACCESSJOURNAL_SNAPSHOT_H_

#include <cstdint>
#include <deque>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::accessjournal {

class Snapshot {
 public:
  // One account as the file grants it. A name in both lists is one account,
  // described by its login profile; a sudoer with no login profile still has
  // an account (its sudoer profile's).
  struct Account {
    std::string_view name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string_view home;
    std::string_view shell;
    bool sudo = false;
    std::vector<std::string_view> groups;  // sorted, without duplicates
  };
  struct Group {
    std::string name;
    uint32_t gid = 0;
  };

  // What a reading keeps.
  enum class Detail {
    kAccounts,  // every account and managed group
    kCounts,    // users() and sudoers() only: size() is 0, groups() empty
  };

  // Reads an access data file's text as it comes from `in`, with
  // nlohmann's parser. Each profile stands for the account its
  // posixAccounts mark primary, else the first one; a profile without any
  // is left out. Members this reader does not know are skipped. Error:
  // "invalid access data: <parser's message>", "invalid access data:
  // <member> is not <type>", or "invalid access data: more than 4 GiB of
  // account text".
  static base::Result<Snapshot> Read(std::istream& in, Detail detail = Detail::kAccounts);
  // Reads the file at `path`, not following a symbolic link. nullopt when
  // there is no file. Errors: Read's, "open <path>: <errno text>" and the
  // like.
  static base::Result<std::optional<Snapshot>> ReadFile(const std::string& path,
                                                        Detail detail = Detail::kAccounts);
  // The same from an open descriptor, read from its start in read() calls
  // of `piece_bytes` (the descriptor's offset moves; it stays open). The
  // same snapshots and errors as Read, several times faster: the text is
  // read by a lean reader of its own (json_events.h), and only a text that
  // reader refuses is read again by Read's parser, for the error's words.
  // Errors: Read's, "lseek: <errno text>", "read: <errno text>".
  static constexpr size_t kPieceBytes = 64 * 1024;
  static base::Result<Snapshot> ReadFd(int fd, Detail detail = Detail::kAccounts,
                                       size_t piece_bytes = kPieceBytes);

  // Profiles as the file lists them, duplicates counted.
  size_t users() const { return users_; }
  size_t sudoers() const { return sudoers_; }

  size_t size() const { return accounts_.size(); }
  // The i-th account in name order (bytewise); its views point into this
  // snapshot.
  Account account(size_t i) const;
  // The managed groups, sorted by name (the first of a repeated name kept).
  const std::vector<Group>& groups() const { return groups_; }

  // Bytes held, for measurements (not counting the allocator's own).
  size_t MemoryBytes() const;

 private:
  friend class SnapshotBuilder;
  // An account. Its text, at `text` in text_: the name and the home, each
  // after its length, then the number of its groups and their indexes into
  // names_ in the groups' name order; every length, number and index a
  // varint (base/varint.h: 7 bits a byte, low ones first, the top bit on
  // all bytes but the last).
  struct Record {
    uint32_t text = 0;  // block index << kBlockBits | offset in the block
    uint32_t uid = 0, gid = 0;
    uint32_t shell = 0;  // index into names_, or'ed with kSudoBit
  };
  static constexpr uint32_t kSudoBit = 0x80000000u;
  // The texts go in blocks of 1 MiB (one longer text alone in its own), so
  // that the snapshot grows without ever holding a copy of itself; up to
  // kMaxBlocks of them.
  static constexpr unsigned kBlockBits = 20;
  static constexpr size_t kBlockBytes = size_t{1} << kBlockBits;
  static constexpr size_t kMaxBlocks = size_t{1} << (32 - kBlockBits);

  const char* Text(const Record& r) const {
    return text_[r.text >> kBlockBits].data() + (r.text & (kBlockBytes - 1));
  }

  std::vector<std::string> text_;   // the accounts' texts, in blocks
  std::vector<std::string> names_;  // interned shells and group names
  // Records in 512-byte pieces: a deque grows without copying itself.
  std::deque<Record> accounts_;
  std::vector<Group> groups_;
  size_t users_ = 0;
  size_t sudoers_ = 0;
};

}  // namespace trel::accessjournal

#endif  // TREL_ACCESSJOURNAL_SNAPSHOT_H_
