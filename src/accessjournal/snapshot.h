// Who has access to the host as one access data file says: a compact,
// read-only picture of its accounts, sudoers and managed groups, made to be
// compared with another one (see changes.h).
//
// The picture keeps each account once, sorted by user name, with its
// strings in one buffer and its shell and group names interned, so that a
// file of 100,000 accounts takes a few megabytes, not the tens a parsed
// document would; the file itself is read as it streams, never whole.
#ifndef TREL_ACCESSJOURNAL_SNAPSHOT_H_
#define TREL_ACCESSJOURNAL_SNAPSHOT_H_

#include <cstdint>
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

  // Reads an access data file's text as it comes from `in`, with
  // nlohmann's parser. Each profile stands for the account its
  // posixAccounts mark primary, else the first one; a profile without any
  // is left out. Members this reader does not know are skipped. Error:
  // "invalid access data: <parser's message>", or "invalid access data:
  // <member> is not <type>".
  static base::Result<Snapshot> Read(std::istream& in);
  // Reads the file at `path`, not following a symbolic link. nullopt when
  // there is no file. Errors: Read's, "open <path>: <errno text>" and the
  // like.
  static base::Result<std::optional<Snapshot>> ReadFile(const std::string& path);
  // The same from an open descriptor, read from its start in read() calls
  // of `piece_bytes` (the descriptor's offset moves; it stays open). The
  // same snapshots and errors as Read, several times faster: the text is
  // read by a lean reader of its own (json_events.h), and only a text that
  // reader refuses is read again by Read's parser, for the error's words.
  // Errors: Read's, "lseek: <errno text>", "read: <errno text>".
  static constexpr size_t kPieceBytes = 64 * 1024;
  static base::Result<Snapshot> ReadFd(int fd, size_t piece_bytes = kPieceBytes);

  // Profiles as the file lists them, duplicates counted.
  size_t users() const { return users_; }
  size_t sudoers() const { return sudoers_; }

  size_t size() const { return accounts_.size(); }
  // The i-th account in name order (bytewise); its views point into this
  // snapshot.
  Account account(size_t i) const;
  // The managed groups, sorted by name (the first of a repeated name kept).
  const std::vector<Group>& groups() const { return groups_; }

  // Bytes held, for measurements.
  size_t MemoryBytes() const;

 private:
  friend class SnapshotBuilder;
  struct Record {
    uint32_t name_off = 0, name_len = 0;  // the home follows the name in text_
    uint32_t home_len = 0;
    uint32_t uid = 0, gid = 0;
    uint32_t shell = 0;                       // index into names_
    uint32_t groups_off = 0, groups_len = 0;  // into group_refs_
    bool sudo = false;
  };

  std::string text_;                  // names and homes
  std::vector<std::string> names_;    // interned shells and group names
  std::vector<uint32_t> group_refs_;  // per account, indexes into names_
  std::vector<Record> accounts_;
  std::vector<Group> groups_;
  size_t users_ = 0;
  size_t sudoers_ = 0;
};

}  // namespace trel::accessjournal

#endif  // TREL_ACCESSJOURNAL_SNAPSHOT_H_
