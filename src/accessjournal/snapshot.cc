/*
 * Turns an access data JSON text into a compact Snapshot without building a document: reader
 * events drive SnapshotBuilder, which tracks the container depth, the last member name at each
 * depth and the profile, account or group now open. The events come from ScanJson for a
 * descriptor, or from nlohmann's parser through NlohmannEvents for a stream and for a text
 * ScanJson refuses. A profile's chosen account is packed into text blocks as the profile closes.
 * Finish must run after a successful reading, to sort and merge the records. account() later
 * decodes the packed text in the order Add wrote it.
 */
#include "accessjournal/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <streambuf>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "accessfile/names.h"
#include "accessjournal/json_events.h"
#include "base/unique_fd.h"
#include "base/varint.h"

namespace trel::accessjournal {

namespace {

// The members the builder looks at; any other is kOther.
enum class Member : uint8_t {
  // Also the value of a depth that has had no Key call yet, so an array's own slot matches no
  // known member.
  kOther,
  kLoginProfiles,
  kSudoers,
  kGroups,
  kPosixAccounts,
  kPrimary,
  kUsername,
  kUid,
  kGid,
  kHomeDirectory,
  kShell,
  kName,
};

// An account's groups and the document's share the name the builder knows
// them by; the depth tells them apart.
static_assert(accessfile::names::kAccountGroups == accessfile::names::kGroups);

// Compares exactly, case included, so that later tests cost an enum comparison instead of a string
// one.
Member Classify(std::string_view k) {
  static constexpr std::pair<std::string_view, Member> kNames[] = {
      {accessfile::names::kLoginProfiles, Member::kLoginProfiles},
      {accessfile::names::kSudoers, Member::kSudoers},
      {accessfile::names::kGroups, Member::kGroups},
      {accessfile::names::kPosixAccounts, Member::kPosixAccounts},
      {accessfile::names::kPrimary, Member::kPrimary},
      {accessfile::names::kUsername, Member::kUsername},
      {accessfile::names::kUid, Member::kUid},
      {accessfile::names::kGid, Member::kGid},
      {accessfile::names::kHomeDirectory, Member::kHomeDirectory},
      {accessfile::names::kShell, Member::kShell},
      {accessfile::names::kName, Member::kName},
  };
  for (const auto& [name, member] : kNames) {
    if (k == name) return member;
  }
  return Member::kOther;
}

// With std::equal_to<>, is_transparent lets interned_.find() take a string_view, so looking up a
// name already known builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

// Builds a Snapshot from the reader's events. The document's shape:
//   {"loginProfiles": [profile...], "sudoers": [profile...],
//    "groups": [{"name", "gid"}...] or null}
//   profile: {"name", "posixAccounts": [{"primary", "username", "uid",
//             "gid", "homeDirectory", "shell", "groups": [name...]}...]}
// Depths count open containers: the document's object is 1, a list 2, a
// profile or group 3, posixAccounts 4, an account 5, its groups 6.
class SnapshotBuilder : public JsonEvents {
 public:
  SnapshotBuilder(Snapshot* out, Snapshot::Detail detail)
      : out_(out), accounts_(detail == Snapshot::Detail::kAccounts) {}

  // A null sets nothing: "groups": null leaves the list as empty as if the member were absent.
  bool Null() override { return true; }
  bool Boolean(bool v) override {
    if (InAccount() && key(5) == Member::kPrimary) account_.primary = v;
    return true;
  }
  // The reader passes UINT64_MAX for a negative, fractional or too large number, so one range test
  // refuses them all: 4294967295 is kept, 4294967296 and -1 stop the reading. The test also runs
  // when only counts are wanted.
  bool Number(uint64_t v) override {
    const bool fits = v <= std::numeric_limits<uint32_t>::max();
    if (InAccount()) {
      const Member k = key(5);
      if (k == Member::kUid || k == Member::kGid) {
        if (!fits) return TypeError(k == Member::kUid ? "uid" : "gid");
        (k == Member::kUid ? account_.uid : account_.gid) = static_cast<uint32_t>(v);
      }
    } else if (InGroup() && key(3) == Member::kGid) {
      if (!fits) return TypeError("gid");
      group_.gid = static_cast<uint32_t>(v);
    }
    return true;
  }
  bool String(std::string_view v) override {
    // Counts need no text.
    if (!accounts_) return true;
    // The view dies with the call, so the assignments below copy the text, into room the strings
    // kept from earlier accounts.
    if (InAccount()) {
      const Member k = key(5);
      if (k == Member::kUsername) account_.name = v;
      if (k == Member::kHomeDirectory) account_.home = v;
      if (k == Member::kShell) account_.shell = v;
    } else if (depth_ == 6 && account_open_ && key(5) == Member::kGroups) {
      // Inside the list key(5) still holds the name that opened it, because Open() resets only the
      // new depth's slot.
      account_.groups.emplace_back(v);
    } else if (InGroup() && key(3) == Member::kName) {
      group_.name = v;
    }
    return true;
  }

  bool StartObject() override {
    Open();
    // Tested after Open(), so depth_ is that of the object just opened. An object at depth 3
    // outside the three known lists has section kNone and is passed over.
    if (depth_ == 3 && section_ != Section::kNone) {
      if (section_ == Section::kGroups) {
        group_ = {};
        group_open_ = true;
      } else {
        profile_open_ = true;
        // Forgets the previous profile's choice; otherwise a profile without accounts would be
        // given its neighbour's.
        have_account_ = false;
        chosen_.Clear();
      }
    }
    if (depth_ == 5 && profile_open_ && key(3) == Member::kPosixAccounts) {
      account_.Clear();
      account_open_ = true;
    }
    return true;
  }
  bool EndObject() override {
    if (depth_ == 5 && account_open_) {
      account_open_ = false;
      // The first account is taken provisionally and gives way to the first primary one. With A
      // not primary, then B and C primary: A is taken, B replaces it, and C is ignored because
      // chosen_ is already primary.
      if (!have_account_ || (account_.primary && !chosen_.primary)) {
        // Swapped, not copied: both keep their strings' room for the next.
        std::swap(chosen_, account_);
        have_account_ = true;
      }
    } else if (depth_ == 3 && profile_open_) {
      profile_open_ = false;
      // Counted even when the profile has no account; section_ is still set, since the list around
      // the profile closes later.
      if (section_ == Section::kUsers) ++out_->users_;
      if (section_ == Section::kSudoers) ++out_->sudoers_;
      // False here means the text blocks are full; it stops the reading, and stop_error() gives
      // the reason.
      if (have_account_ && accounts_ && !Add(chosen_, section_ == Section::kSudoers)) return false;
    } else if (depth_ == 3 && group_open_) {
      group_open_ = false;
      if (accounts_) out_->groups_.push_back(Snapshot::Group{std::move(group_.name), group_.gid});
    }
    // Last, because the tests above compare the depth of the container that is closing.
    Close();
    return true;
  }
  bool StartArray() override {
    Open();
    if (depth_ == 2) {
      // key(1) is the document member whose value this list is. A text that starts with an array
      // has kOther there, so nothing in it is taken for a profile.
      const Member k = key(1);
      section_ = k == Member::kLoginProfiles ? Section::kUsers
                 : k == Member::kSudoers     ? Section::kSudoers
                 : k == Member::kGroups      ? Section::kGroups
                                             : Section::kNone;
    }
    return true;
  }
  bool EndArray() override {
    // Without this, an object nested in a later unknown member would also sit at depth 3 and be
    // counted as a profile.
    if (depth_ == 2) section_ = Section::kNone;
    Close();
    return true;
  }
  bool Key(std::string_view k) override {
    // Open() has already made the slot for this depth. The name stays until the next Key at this
    // depth, so it outlasts containers nested in its value.
    keys_[depth_] = Classify(k);
    return true;
  }

  // Why the builder stopped the reading.
  std::string stop_error() const {
    // Empty when the builder did not stop the reading; Read relies on that to choose the parser's
    // message instead.
    return too_large_ ? "more than 4 GiB of account text" : type_error_;
  }

  // Sorts the accounts by name and merges each name's profiles.
  void Finish();

 private:
  enum class Section { kNone, kUsers, kSudoers, kGroups };
  struct Pending {
    bool primary = false;
    std::string name, home, shell;
    uint32_t uid = 0, gid = 0;
    std::vector<std::string> groups;

    // Empties it, keeping the room its strings had.
    void Clear() {
      primary = false;
      name.clear();
      home.clear();
      shell.clear();
      uid = gid = 0;
      groups.clear();
    }
  };

  // keys_ starts with 8 slots and never shrinks, so depths 1, 3 and 5 can be asked for at any
  // moment.
  Member key(size_t depth) const { return keys_[depth]; }
  bool InAccount() const { return depth_ == 5 && account_open_; }
  bool InGroup() const { return depth_ == 3 && group_open_; }
  void Open() {
    ++depth_;
    if (keys_.size() <= depth_) keys_.resize(depth_ + 1);
    // Arrays bring no Key call, so without the reset one would show the name left by an earlier
    // container at the same depth.
    keys_[depth_] = Member::kOther;
  }
  void Close() { --depth_; }
  bool TypeError(const char* member) {
    type_error_ = std::string(member) + " is not an unsigned 32-bit number";
    return false;
  }

  // Gives equal texts one index into names_, in order of first appearance. The map keeps its own
  // copy of the text, since names_ moves its strings when it grows and views of them could dangle.
  uint32_t Intern(std::string_view s) {
    auto it = interned_.find(s);
    if (it != interned_.end()) return it->second;
    const auto index = static_cast<uint32_t>(out_->names_.size());
    out_->names_.emplace_back(s);
    interned_.emplace(std::string(s), index);
    return index;
  }
  // Keeps the account; false when the snapshot's text is full.
  bool Add(const Pending& a, bool sudo) {
    Snapshot::Record r;
    r.uid = a.uid;
    r.gid = a.gid;
    // The top bit carries sudo, so an index must stay below 2^31: shell 3 of a sudoer is stored as
    // 0x80000003.
    r.shell = Intern(a.shell) | (sudo ? Snapshot::kSudoBit : 0);
    // The groups by name, once each.
    refs_.clear();
    for (const std::string& g : a.groups) refs_.push_back(Intern(g));
    const std::vector<std::string>& names = out_->names_;
    std::sort(refs_.begin(), refs_.end(),
              [&names](uint32_t x, uint32_t y) { return names[x] < names[y]; });
    // Equal names share one index, so after the sort duplicates are neighbours and comparing
    // indexes is enough.
    refs_.erase(std::unique(refs_.begin(), refs_.end()), refs_.end());
    // The account's text goes whole into one block: into a new one when the
    // last has no room for it, so that no block ever grows by copying.
    size_t bytes = base::LengthPrefixedBytes(a.name) + base::LengthPrefixedBytes(a.home) +
                   base::Varint32Bytes(static_cast<uint32_t>(refs_.size()));
    // The total must match what the appends below write, for it decides whether the account fits
    // in the block.
    for (uint32_t ref : refs_) bytes += base::Varint32Bytes(ref);
    std::vector<std::string>& blocks = out_->text_;
    if (blocks.empty() ||
        (!blocks.back().empty() && blocks.back().size() + bytes > Snapshot::kBlockBytes)) {
      // A block index has 12 bits in Record::text, so 4096 blocks of 1 MiB are the limit.
      if (blocks.size() == Snapshot::kMaxBlocks) {
        too_large_ = true;
        return false;
      }
      // Reserving up front keeps the appends from reallocating; an account longer than 1 MiB gets
      // a block of its own size.
      blocks.emplace_back().reserve(std::max(bytes, Snapshot::kBlockBytes));
    }
    std::string& text = blocks.back();
    // Taken before the appends, while size() is still the account's start. Block 2 at offset 100
    // gives 2 << 20 | 100 = 2097252. The offset fits its 20 bits because an account joins a used
    // block only if it ends within 1 MiB.
    r.text = static_cast<uint32_t>((blocks.size() - 1) << Snapshot::kBlockBits | text.size());
    base::AppendLengthPrefixed(&text, a.name);
    base::AppendLengthPrefixed(&text, a.home);
    base::AppendVarint32(&text, static_cast<uint32_t>(refs_.size()));
    for (uint32_t ref : refs_) base::AppendVarint32(&text, ref);
    out_->accounts_.push_back(r);
    return true;
  }

  // Not owned; it must outlive the builder. Its private members are written directly, as Snapshot
  // names this class its friend, which is why the class is outside the unnamed namespaces.
  Snapshot* out_;
  const bool accounts_;  // false: counts only
  size_t depth_ = 0;
  // By depth, the last member name read in the container open there.
  std::vector<Member> keys_ = std::vector<Member>(8);
  Section section_ = Section::kNone;
  bool profile_open_ = false, account_open_ = false, group_open_ = false, have_account_ = false;
  // account_ is the one being read, chosen_ the profile's best so far.
  Pending account_, chosen_;
  Snapshot::Group group_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> interned_;
  // Scratch for Add, a member so that its room is reused from one account to the next.
  std::vector<uint32_t> refs_;
  bool too_large_ = false;
  std::string type_error_;
};

// Hands nlohmann's parser's events to a SnapshotBuilder, and keeps the
// parser's message of an invalid text.
class NlohmannEvents : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit NlohmannEvents(SnapshotBuilder* builder) : b_(builder) {}

  bool null() override { return b_->Null(); }
  bool boolean(bool v) override { return b_->Boolean(v); }
  // The parser sends negative integers here, and "-0" as 0, which is accepted. Others become the
  // value that Number refuses for a uid or gid.
  bool number_integer(number_integer_t v) override {
    return b_->Number(v < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return b_->Number(v); }
  // Even 1.0 or 1e3 is no valid uid or gid, and an integer beyond 64 bits arrives here too.
  bool number_float(number_float_t, const string_t&) override {
    return b_->Number(std::numeric_limits<uint64_t>::max());
  }
  bool string(string_t& v) override { return b_->String(v); }
  // JSON text has no binary values; the base class requires the override.
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return b_->StartObject(); }
  bool end_object() override { return b_->EndObject(); }
  bool start_array(std::size_t) override { return b_->StartArray(); }
  bool end_array() override { return b_->EndArray(); }
  bool key(string_t& k) override { return b_->Key(k); }
  // Called for the parser's own errors, not when a handler returns false, so error_ stays empty if
  // the builder stopped the reading.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  SnapshotBuilder* b_;
  std::string error_;
};

void SnapshotBuilder::Finish() {
  Snapshot& s = *out_;
  // Interning is over, so the map's copies of the names are freed before the sort.
  interned_ = {};
  auto name = [&s](const Snapshot::Record& r) {
    const char* p = s.Text(r);
    return base::GetLengthPrefixed(p);
  };
  // Login profiles were added before sudoer profiles, and records of one
  // name stay in the order they were added (their text's offset): the first
  // of a name describes the account, any sudoer profile grants sudo. The
  // offsets make the sort stable without stable_sort's buffer as large as
  // the records.
  std::sort(s.accounts_.begin(), s.accounts_.end(),
            [&](const Snapshot::Record& a, const Snapshot::Record& b) {
              const std::string_view x = name(a), y = name(b);
              return x < y || (x == y && a.text < b.text);
            });
  // Compacts in place: kept never passes i, so no unread record is overwritten. For ann, bob, bob,
  // cat the second bob is folded into slot 1 and cat moves to slot 2, leaving 3.
  size_t kept = 0;
  for (size_t i = 0; i < s.accounts_.size(); ++i) {
    if (kept > 0 && name(s.accounts_[kept - 1]) == name(s.accounts_[i])) {
      // Only the sudo bit is merged; the first record keeps its shell index, ids, home and groups.
      s.accounts_[kept - 1].shell |= s.accounts_[i].shell & Snapshot::kSudoBit;
      continue;
    }
    s.accounts_[kept++] = s.accounts_[i];
  }
  s.accounts_.resize(kept);
  s.accounts_.shrink_to_fit();
  // The last block has reserved at least 1 MiB, however few accounts it holds.
  if (!s.text_.empty()) s.text_.back().shrink_to_fit();
  // Stable, so that of a repeated name the file's first comes first and unique keeps it: dev with
  // gid 10, then dev with gid 20, leaves 10.
  std::stable_sort(
      s.groups_.begin(), s.groups_.end(),
      [](const Snapshot::Group& a, const Snapshot::Group& b) { return a.name < b.name; });
  s.groups_.erase(std::unique(s.groups_.begin(), s.groups_.end(),
                              [](const Snapshot::Group& a, const Snapshot::Group& b) {
                                return a.name == b.name;
                              }),
                  s.groups_.end());
}

base::Result<Snapshot> Snapshot::Read(std::istream& in, Detail detail) {
  Snapshot s;
  SnapshotBuilder builder(&s, detail);
  NlohmannEvents events(&builder);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in, &events);
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("invalid access data: ") + e.what());
  }
  if (!ok) {
    // A false result has two sources: the builder refused a value, or the parser met invalid text.
    return base::Error("invalid access data: " +
                       (builder.stop_error().empty() ? events.error() : builder.stop_error()));
  }
  builder.Finish();
  return s;
}

namespace {

// Reads a descriptor through a small buffer, for the parser's stream.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  int error() const { return error_; }

 protected:
  // Runs when the buffer is used up. The end of the file and a failed read both look like eof to
  // the stream, so the caller must ask error() to tell them apart.
  int_type underflow() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, sizeof(buf_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) return traits_type::eof();
      setg(buf_, buf_, buf_ + n);
      // Converted through to_int_type so that a byte 0xFF is not mistaken for eof.
      return traits_type::to_int_type(buf_[0]);
    }
  }

 private:
  int fd_;
  int error_ = 0;
  char buf_[65536];
};

}  // namespace

base::Result<Snapshot> Snapshot::ReadFd(int fd, Detail detail, size_t piece_bytes) {
  // Needs a seekable descriptor: on a pipe this fails with ESPIPE.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Error::Syscall("lseek", errno);
  {
    // In a scope of its own, so that a half-built snapshot is freed before the second reading
    // starts another.
    Snapshot s;
    SnapshotBuilder builder(&s, detail);
    const JsonScan scan = ScanJson(fd, piece_bytes, builder);
    switch (scan.outcome) {
      case JsonScan::Outcome::kDone: builder.Finish(); return s;
      case JsonScan::Outcome::kStopped:
        // The text was not at fault but a value or the size, and the builder has the words, so no
        // second reading is needed.
        return base::Error("invalid access data: " + builder.stop_error());
      case JsonScan::Outcome::kReadError: return base::Error::Syscall("read", scan.error);
      case JsonScan::Outcome::kInvalid: break;
    }
  }
  // Invalid text: the parser that words the error reads it again, so that
  // the message (and its line and column) is that parser's.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Error::Syscall("lseek", errno);
  // On the heap because the object holds its 64 KiB buffer.
  auto buf = std::make_unique<FdBuf>(fd);
  std::istream in(buf.get());
  // This can also succeed, for instance on a text with a byte order mark, which the first reader
  // leaves to this parser.
  base::Result<Snapshot> s = Read(in, detail);
  // Checked before the result is used: a failed read cuts the text short, and the parser would
  // report that as invalid JSON.
  if (buf->error() != 0) return base::Error::Syscall("read", buf->error());
  return s;
}

base::Result<std::optional<Snapshot>> Snapshot::ReadFile(const std::string& path, Detail detail) {
  // O_NOFOLLOW covers only the last component of the path; links in its directories are still
  // followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    // A missing directory on the way gives ENOENT as well, and so also nullopt.
    if (errno == ENOENT) return std::optional<Snapshot>();
    return base::Error::Path("open", path, errno);
  }
  TREL_ASSIGN_OR_RETURN(Snapshot s, ReadFd(fd.get(), detail));
  return std::optional<Snapshot>(std::move(s));
}

// i must be below size(). Each Get call moves p past what it read, so the reads must keep Add's
// order: name, home, group count, group indexes.
Snapshot::Account Snapshot::account(size_t i) const {
  const Record& r = accounts_[i];
  const char* p = Text(r);
  Account a;
  a.name = base::GetLengthPrefixed(p);
  a.home = base::GetLengthPrefixed(p);
  a.uid = r.uid;
  a.gid = r.gid;
  a.shell = names_[r.shell & ~kSudoBit];
  a.sudo = (r.shell & kSudoBit) != 0;
  const uint32_t groups = base::GetVarint32(p);
  a.groups.reserve(groups);
  // Already sorted and free of duplicates, as Add stored them.
  for (uint32_t k = 0; k < groups; ++k) a.groups.push_back(names_[base::GetVarint32(p)]);
  return a;
}

// Strings count by capacity, since a block may have reserved more than it holds.
size_t Snapshot::MemoryBytes() const {
  size_t n = sizeof(*this) + accounts_.size() * sizeof(Record);
  for (const std::string& block : text_) n += sizeof(block) + block.capacity();
  for (const std::string& s : names_) n += sizeof(s) + s.capacity();
  for (const Group& g : groups_) n += sizeof(g) + g.name.capacity();
  return n;
}

}  // namespace trel::accessjournal
