// Building and writing the lookup index (format.h) from one sync's accounts
// and groups, under the rules that keep the host's own accounts first.
#ifndef TREL_NSSINDEX_WRITER_H_
#define TREL_NSSINDEX_WRITER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "base/temp_files.h"
#include "base/unique_fd.h"
#include "nssindex/format.h"

namespace trel::nssindex {

// Where the daemon writes the index unless told otherwise (the unit's
// StateDirectory=), and the variable that moves it for the module.
inline constexpr char kDefaultIndexFile[] = TREL_NSS_DEFAULT_FILE;
inline constexpr char kIndexFileVariable[] = TREL_NSS_FILE_VARIABLE;

// One account as the access data file gives it.
struct Account {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
  std::vector<std::string> groups;  // names of the groups the user names
  bool sudoer = false;              // listed among the sudoers
};

// What building an index adds for each account besides its strings, near
// enough and on the safe side: its share of the tables the build makes
// (about 100 bytes at most) and of the index's records.
inline constexpr size_t kIndexBytesPerAccount = 128;

// The accounts of one sync, kept compactly until the index is built: each
// account is one record (IDs, flag, lengths and the numbers of its groups,
// each in as few bytes as it needs) followed by its strings, packed into
// large blocks, and each group name is kept once however many accounts
// name it. Adding an account allocates nothing but, now and then, a new
// block; nothing moves once added, so the views it hands out stay valid
// until clear, ReleaseBefore or destruction. The GECOS field is kept as the
// index serves it (see Add). Not thread-safe.
class AccountList {
 public:
  // A record's place in the list.
  using Ref = const uint8_t*;
  // An account as added; its views point into the list.
  struct View {
    std::string_view name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string_view gecos;  // already cleaned (see Add)
    std::string_view home;
    std::string_view shell;
    bool sudoer = false;
    Ref groups = nullptr;  // group_count group numbers, read with NextGroup
    uint32_t group_count = 0;
    Ref end = nullptr;  // just past the record
  };

  AccountList() = default;
  AccountList(AccountList&&) noexcept = default;
  AccountList& operator=(AccountList&&) noexcept = default;
  AccountList(const AccountList&) = delete;
  AccountList& operator=(const AccountList&) = delete;

  // Appends an account. The GECOS field keeps at most its first 256 bytes,
  // and the characters that would break a passwd line or its
  // comma-separated subfields (':', ',', control characters) become spaces.
  // Throws std::bad_alloc when memory runs out.
  void Add(std::string_view name, uint32_t uid, uint32_t gid, std::string_view gecos,
           std::string_view home, std::string_view shell, const std::vector<std::string>& groups,
           bool sudoer);
  void Add(const Account& a) {
    Add(a.name, a.uid, a.gid, a.gecos, a.home, a.shell, a.groups, a.sudoer);
  }

  size_t size() const { return count_; }
  // What the list holds: its records with their strings, and the group
  // names (near enough: a block's unused tail is not counted).
  size_t bytes() const { return bytes_; }
  // Forgets every account and gives the memory back.
  void clear() { *this = AccountList(); }

  // Calls fn(Ref, const View&) for each account, in the order added.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Block& b : blocks_) {
      for (Ref r = b.bytes.get(), end = r + b.used; r != end;) {
        const View v = Get(r);
        fn(r, v);
        r = v.end;
      }
    }
  }
  static View Get(Ref r);
  // The group number at `p`, moving `p` to the next one.
  static uint32_t NextGroup(Ref& p);
  // The name of a group number, below group_names().
  std::string_view GroupName(uint32_t n) const { return group_names_[n]; }
  size_t group_names() const { return group_names_.size(); }

  // Gives back the blocks wholly before the one holding `r`, for a reader
  // done with every account added before it; views into them, and Refs of
  // those accounts, are invalid afterwards. size() and bytes() do not change.
  void ReleaseBefore(Ref r);

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  uint32_t Intern(std::string_view name);

  std::vector<Block> blocks_;
  std::deque<std::string> group_names_;  // stable: group_ids_ views them
  std::unordered_map<std::string_view, uint32_t> group_ids_;
  size_t released_ = 0;  // blocks_ before it were given back
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// A managed group as the access data file gives it.
struct ManagedGroup {
  std::string name;
  uint32_t gid = 0;
};

// The group the shipped sudoers rule grants sudo to (%trel-sudo). Its
// members are the served accounts listed among the sudoers, and nobody else:
// naming it in an account's groups grants nothing.
struct SudoGroup {
  std::string name;  // empty: none
  uint32_t gid = 0;
};

// The daemon's defaults. The GID is a regular one (login.defs' GID_MIN and
// GID_MAX are 1000 and 60000 on Debian) at the top of that range, which
// groupadd, taking the next GID after the highest in use, reaches last; it
// stays below Debian's reserved 60000-64999 and systemd's dynamic range.
inline constexpr char kDefaultSudoGroup[] = "trel-sudo";
inline constexpr uint32_t kDefaultSudoGid = 59999;

// The administrator's say over what is served (the daemon's options, named
// after SSSD's): homes, shells and the range of IDs.
struct HostRules {
  // Every home is this template, whatever the server gives; empty: the
  // server's value. "%u" stands for the user name, "%U" for the UID, "%%"
  // for '%' (see HomeTemplateError).
  std::string override_homedir;
  // The template that replaces a home the index refuses (not an absolute
  // path, a local account's home, a system directory); empty: such an
  // account is left out.
  std::string fallback_homedir;
  // The shells served as they are; empty: any absolute path. Any other
  // shell is replaced by shell_fallback.
  std::vector<std::string> allowed_shells;
  std::string shell_fallback = "/usr/sbin/nologin";
  // The served range of UIDs and GIDs; 0: login.defs' UID_MIN and GID_MIN
  // (min_id), UID_MAX and GID_MAX (max_id).
  uint32_t min_id = 0;
  uint32_t max_id = 0;
};

// Whether `text` is a home directory template: an absolute path whose '%'
// are each followed by 'u', 'U' or '%'. Returns the error, or empty when it
// is: "must be an absolute path", "unknown %<c> (only %u, %U and %%)".
std::string HomeTemplateError(std::string_view text);
// The template with its %u, %U and %% replaced.
std::string ExpandHome(std::string_view templ, std::string_view name, uint32_t uid);

// The host's own accounts, and its administrator's rules: nothing the index
// serves may shadow them.
struct HostAccounts {
  std::set<std::string, std::less<>> user_names;
  std::set<uint32_t> uids;
  std::set<std::string, std::less<>> group_names;
  std::set<uint32_t> gids;
  std::set<std::string, std::less<>> homes;  // of the passwd file, as NormalHome gives them
  // The lowest and highest IDs served: login.defs' UID_MIN, GID_MIN,
  // UID_MAX and GID_MAX, or the administrator's range (ApplyRules).
  uint32_t uid_min = 1000;
  uint32_t gid_min = 1000;
  uint32_t uid_max = 4294967293u;
  uint32_t gid_max = 4294967293u;
  HostRules rules;
};

// Makes `rules` the host's: its range replaces login.defs' where given.
void ApplyRules(const HostRules& rules, HostAccounts* host);

// Whether an ID is one no served account or group may have whatever the
// range: 0, 65534 (nobody) and 65535 (the 16-bit -1), 4294967294 and
// 4294967295 (the 32-bit -2 and -1), and the ranges systemd keeps for its
// own users: 60001-60577 (systemd-homed, and host users bound into
// containers) and 61184-65519 (DynamicUser=).
bool ReservedId(uint32_t id);

// `home` with repeated slashes, "." components and a trailing slash gone
// ("//root/./" is "/root").
std::string NormalHome(std::string_view home);

// Where the host's account files are; a seam for tests.
struct HostPaths {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
  std::string login_defs = "/etc/login.defs";
};

// Reads the names and IDs of the passwd and group files, the homes of the
// passwd file, and UID_MIN, GID_MIN (1000 each when the file or the key is
// missing, or its value is not a number), UID_MAX and GID_MAX (60000 each,
// shadow's defaults) of login.defs. Lines that are blank or start with '#' are
// skipped. Errors: base::ReadFile's for passwd and group (a host without
// them cannot be told apart from one whose accounts the index would shadow).
base::Result<HostAccounts> ReadHostAccounts(const HostPaths& paths);

// Whether `name` can be served as a user or group name, by the rule of
// Debian's useradd and groupadd (shadow): 1 to 32 bytes of ASCII letters,
// digits, '_', '.' and '-', not starting with '-', optionally ending in
// '$'; not all digits, not "." or "..". So no '+' or '@' (the compat and
// netgroup forms of passwd lines), no look-alike letters of other scripts.
bool ValidName(std::string_view name);

// An entry the index does not hold, and why ("name of a local user", ...).
struct LeftOut {
  std::string name;  // "alice", or "group sudo"
  std::string reason;
};

// What an index's header records besides its layout.
struct IndexStamp {
  // Seconds since the epoch after which the index must not be served; 0:
  // it does not expire.
  uint64_t not_after = 0;
  // The hash tables' key; unset: drawn at random (getrandom) for each index.
  std::optional<uint64_t> hash_seed;
};

struct Index {
  // The whole file, held by `data`.
  std::string_view bytes() const { return {data.get(), size}; }
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t users = 0;   // accounts served
  size_t groups = 0;  // groups served, private groups included
  std::vector<LeftOut> left_out;
  // Names given more than once ("\"alice\"", quoted as LeftOutSummary
  // quotes them), then UIDs of more than one name ("uid 3005 (\"a\",
  // \"b\")"), in the order of the list and of the UIDs.
  std::vector<std::string> duplicates;
  // The UIDs of the sudo group's members, ascending: the sudoers served
  // (none when the sudo group is not).
  std::vector<uint32_t> sudoer_uids;
};

// The index of `accounts` (a name's first user entry, else its first sudoer
// entry) and `groups`. A name whose user entries disagree (UID, GID, home or
// shell) is left out ("entries of this name disagree"), and so are all the
// names of a UID that more than one name has ("uid of another user"): a
// conflict is not settled by the lists' order. An account or group is left
// out when its name is not valid or the host has it, when an ID is below the
// host's minimum, above its maximum, reserved (ReservedId) or the host's, or
// when it repeats an ID served already; an account also when its home (the
// server's, or host.rules.override_homedir's) is not an absolute path
// without "..", is a local account's home or a system directory ("/",
// "/root", "/etc", "/usr", ...), and no fallback_homedir replaces it; or
// when its shell is not an absolute path without white space (unless
// allowed_shells is set: a shell not in it is replaced by shell_fallback).
// Each served account whose GID no served group has gets a private group
// named after it, unless the name is taken. An account is a member of each
// served managed group it names; names of other groups grant nothing.
//
// The sudo group, when `sudo` names one, is served with the served accounts
// that have `sudoer` set as members: a sudoer entry of the served entry's
// name whose UID is another (even beside one of the same UID) gives no sudo. It is left
// out, and nobody is a member, when its name is not valid, its name or GID
// is the host's, its GID is outside the range or reserved, or a managed
// group or a served account's primary group has its name or GID. A managed
// group of its name, or of kDefaultSudoGroup's whatever `sudo` is (none
// included), is left out as well, and no private group takes either name,
// so the name never means anything but the sudoers. The UIDs of its members
// are Index::sudoer_uids, for the sudoers rules.
//
// The header records `stamp`, and as the lowest IDs served the host's
// uid_min and gid_min (1 when they are 0: uid 0 and gid 0 are never served).
//
// Fails only when the index would exceed 4 GiB: "lookup index exceeds 4
// GiB".
//
// The list is consumed: its memory is given back as soon as the strings
// are copied, before the tables are written, so that both are not held at
// once.
base::Result<Index> BuildIndex(AccountList accounts, const std::vector<ManagedGroup>& groups,
                               const HostAccounts& host, const SudoGroup& sudo = {},
                               const IndexStamp& stamp = {});
// The same, of accounts not yet packed into an AccountList.
base::Result<Index> BuildIndex(const std::vector<Account>& accounts,
                               const std::vector<ManagedGroup>& groups, const HostAccounts& host,
                               const SudoGroup& sudo = {}, const IndexStamp& stamp = {});

// The log line for what was left out: "lookup index leaves out <n>
// entries: "<name>" (<reason>), ..." naming (names quoted and escaped) the first five, then "and
// <k> more"; empty when nothing was.
std::string LeftOutSummary(const std::vector<LeftOut>& left_out);
// A digest of every entry left out (name and reason, in any order), equal
// for equal sets: to tell a sync that leaves out what the last one did from
// one that leaves out something else. 0 for none.
uint64_t LeftOutDigest(const std::vector<LeftOut>& left_out);

// The log line for Index::duplicates: "duplicate users in the lists: " then
// the first 100, ", "-separated, then "and <k> more"; empty when none.
std::string DuplicateSummary(const std::vector<std::string>& duplicates);

// A replacement of the index file that is written but not yet in place, so
// that it can be put in place right after the access data file. Its data
// is on its way to the disk meanwhile; Commit syncs it before the rename.
// Destroying it before Commit removes the temporary file. The replacement
// is base::FileReplacement's: a new index gets mode 0644, an index being
// replaced keeps its mode and owner, and nothing at the path is followed.
class PendingFile {
 public:
  // Writes `bytes` to a temporary file beside `path` and starts sending it
  // to the disk. `temps` records it while it exists, when given. Errors:
  // "stat <path>: <errno text>", "open <temp>: <errno text>", "write <temp>:
  // <errno text>".
  static base::Result<PendingFile> Write(const std::string& path, std::string_view bytes,
                                         base::TempFiles* temps);
  // The same, of bytes that `produce` hands to the writer it is given, in
  // order and in pieces, so that they need not be held whole; its error,
  // if any, is returned as it is.
  static base::Result<PendingFile> Write(
      const std::string& path,
      const std::function<base::Status(const base::PieceWriter& write)>& produce,
      base::TempFiles* temps);

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Syncs the file, renames it into place and syncs its directory. When
  // the file it replaces is a lookup index of this version, sets that
  // file's `replaced` word once the path names the new file (through a
  // descriptor opened before the rename), so that processes mapping it turn
  // to the new one; that step is best effort and reports nothing. Errors:
  // base::FileReplacement::Commit's ("fsync <temp>: <errno text>", "rename
  // <temp> <path>: <errno text>", ...).
  base::Status Commit();

 private:
  explicit PendingFile(base::FileReplacement file);

  base::FileReplacement file_;
};

// An index written, not yet in place, and what it holds.
struct WrittenIndex {
  PendingFile file;
  size_t users = 0;  // as Index counts them
  size_t groups = 0;
  std::vector<LeftOut> left_out;
  std::vector<std::string> duplicates;  // as Index holds them
  std::vector<uint32_t> sudoer_uids;    // as Index has them
};

// BuildIndex's index, written to a PendingFile beside `path` as it is made
// rather than held whole in memory first (only its string area is), with
// the same bytes. Errors: BuildIndex's, then PendingFile::Write's.
base::Result<WrittenIndex> WriteIndex(AccountList accounts, const std::vector<ManagedGroup>& groups,
                                      const HostAccounts& host, const SudoGroup& sudo,
                                      const std::string& path, base::TempFiles* temps,
                                      const IndexStamp& stamp = {});

// Removes the index at `path`, and sets the `replaced` word of the file
// removed when it is a lookup index of this version, so that processes
// mapping it stop serving it at their next lookup (they then find none).
// A missing file is not an error. Error: "unlink <path>: <errno text>".
base::Status RemoveIndex(const std::string& path);

// The not_after of the index at `path` (0: it does not expire), read from
// its header. Errors: "open <path>: <errno text>", "read <path>: <errno
// text>", "<path>: not a lookup index of this version" (not a regular file,
// a short header, another magic or version, or a size other than the
// header's).
base::Result<uint64_t> IndexNotAfter(const std::string& path);

// A copy of the index at `path` whose header has `not_after` (and
// `replaced` 0), written beside it as a PendingFile: the same entries,
// served for longer, without the accounts that made them. Errors:
// IndexNotAfter's, then PendingFile::Write's.
base::Result<PendingFile> RenewIndex(const std::string& path, uint64_t not_after,
                                     base::TempFiles* temps);

}  // namespace trel::nssindex

#endif  // TREL_NSSINDEX_WRITER_H_
