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

#include "accessjournal/json_events.h"
#include "base/unique_fd.h"

namespace trel::accessjournal {

// Builds a Snapshot from the parser's events. The document's shape:
//   {"loginProfiles": [profile...], "sudoers": [profile...],
//    "groups": [{"name", "gid"}...] or null}
//   profile: {"name", "posixAccounts": [{"primary", "username", "uid",
//             "gid", "homeDirectory", "shell", "groups": [name...]}...]}
// Depths count open containers: the document's object is 1, a list 2, a
// profile or group 3, posixAccounts 4, an account 5, its groups 6.
class SnapshotBuilder : public JsonEvents {
 public:
  explicit SnapshotBuilder(Snapshot* out) : out_(out) {}

  bool Null() override { return true; }
  bool Boolean(bool v) override {
    if (InAccount() && key(5) == "primary") account_.primary = v;
    return true;
  }
  bool Number(uint64_t v) override {
    const bool fits = v <= std::numeric_limits<uint32_t>::max();
    if (InAccount()) {
      const std::string& k = key(5);
      if (k == "uid" || k == "gid") {
        if (!fits) return TypeError(k, "an unsigned 32-bit number");
        (k == "uid" ? account_.uid : account_.gid) = static_cast<uint32_t>(v);
      }
    } else if (InGroup() && key(3) == "gid") {
      if (!fits) return TypeError("gid", "an unsigned 32-bit number");
      group_.gid = static_cast<uint32_t>(v);
    }
    return true;
  }
  bool String(std::string_view v) override {
    if (InAccount()) {
      const std::string& k = key(5);
      if (k == "username") account_.name = v;
      if (k == "homeDirectory") account_.home = v;
      if (k == "shell") account_.shell = v;
    } else if (depth_ == 6 && account_open_ && key(5) == "groups") {
      account_.groups.emplace_back(v);
    } else if (InGroup() && key(3) == "name") {
      group_.name = v;
    }
    return true;
  }

  bool StartObject() override {
    Open();
    if (depth_ == 3 && section_ != Section::kNone) {
      if (section_ == Section::kGroups) {
        group_ = {};
        group_open_ = true;
      } else {
        profile_open_ = true;
        have_account_ = false;
        chosen_.Clear();
      }
    }
    if (depth_ == 5 && profile_open_ && key(3) == "posixAccounts") {
      account_.Clear();
      account_open_ = true;
    }
    return true;
  }
  bool EndObject() override {
    if (depth_ == 5 && account_open_) {
      account_open_ = false;
      if (!have_account_ || (account_.primary && !chosen_.primary)) {
        // Swapped, not copied: both keep their strings' room for the next.
        std::swap(chosen_, account_);
        have_account_ = true;
      }
    } else if (depth_ == 3 && profile_open_) {
      profile_open_ = false;
      if (section_ == Section::kUsers) ++out_->users_;
      if (section_ == Section::kSudoers) ++out_->sudoers_;
      if (have_account_) Add(chosen_, section_ == Section::kSudoers);
    } else if (depth_ == 3 && group_open_) {
      group_open_ = false;
      out_->groups_.push_back(Snapshot::Group{std::move(group_.name), group_.gid});
    }
    Close();
    return true;
  }
  bool StartArray() override {
    Open();
    if (depth_ == 2) {
      const std::string& k = key(1);
      section_ = k == "loginProfiles" ? Section::kUsers
                 : k == "sudoers"     ? Section::kSudoers
                 : k == "groups"      ? Section::kGroups
                                      : Section::kNone;
    }
    return true;
  }
  bool EndArray() override {
    if (depth_ == 2) section_ = Section::kNone;
    Close();
    return true;
  }
  bool Key(std::string_view k) override {
    keys_[depth_] = k;
    return true;
  }

  const std::string& type_error() const { return type_error_; }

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

  const std::string& key(size_t depth) const { return keys_[depth]; }
  bool InAccount() const { return depth_ == 5 && account_open_; }
  bool InGroup() const { return depth_ == 3 && group_open_; }
  void Open() {
    ++depth_;
    if (keys_.size() <= depth_) keys_.resize(depth_ + 1);
    keys_[depth_].clear();
  }
  void Close() { --depth_; }
  bool TypeError(const std::string& member, const char* type) {
    type_error_ = member + " is not " + type;
    return false;
  }

  uint32_t Append(const std::string& s) {
    const size_t off = out_->text_.size();
    out_->text_ += s;
    return static_cast<uint32_t>(off);
  }
  uint32_t Intern(const std::string& s) {
    auto [it, added] = interned_.try_emplace(s, static_cast<uint32_t>(out_->names_.size()));
    if (added) out_->names_.push_back(s);
    return it->second;
  }
  void Add(const Pending& a, bool sudo) {
    Snapshot::Record r;
    r.name_off = Append(a.name);
    r.name_len = static_cast<uint32_t>(a.name.size());
    Append(a.home);
    r.home_len = static_cast<uint32_t>(a.home.size());
    r.uid = a.uid;
    r.gid = a.gid;
    r.shell = Intern(a.shell);
    r.groups_off = static_cast<uint32_t>(out_->group_refs_.size());
    for (const std::string& g : a.groups) out_->group_refs_.push_back(Intern(g));
    r.groups_len = static_cast<uint32_t>(a.groups.size());
    r.sudo = sudo;
    out_->accounts_.push_back(r);
  }

  Snapshot* out_;
  size_t depth_ = 0;
  std::vector<std::string> keys_ = std::vector<std::string>(8);
  Section section_ = Section::kNone;
  bool profile_open_ = false, account_open_ = false, group_open_ = false, have_account_ = false;
  Pending account_, chosen_;
  Snapshot::Group group_;
  std::unordered_map<std::string, uint32_t> interned_;
  std::string type_error_;
};

// Hands nlohmann's parser's events to a SnapshotBuilder, and keeps the
// parser's message of an invalid text.
class NlohmannEvents : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit NlohmannEvents(SnapshotBuilder* builder) : b_(builder) {}

  bool null() override { return b_->Null(); }
  bool boolean(bool v) override { return b_->Boolean(v); }
  bool number_integer(number_integer_t v) override {
    return b_->Number(v < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return b_->Number(v); }
  bool number_float(number_float_t, const string_t&) override {
    return b_->Number(std::numeric_limits<uint64_t>::max());
  }
  bool string(string_t& v) override { return b_->String(v); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return b_->StartObject(); }
  bool end_object() override { return b_->EndObject(); }
  bool start_array(std::size_t) override { return b_->StartArray(); }
  bool end_array() override { return b_->EndArray(); }
  bool key(string_t& k) override { return b_->Key(k); }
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
  interned_ = {};
  auto name = [&s](const Snapshot::Record& r) {
    return std::string_view(s.text_).substr(r.name_off, r.name_len);
  };
  // Login profiles were added before sudoer profiles, and the sort keeps
  // that order within a name: the first of a name describes the account,
  // any sudoer profile grants sudo.
  std::stable_sort(
      s.accounts_.begin(), s.accounts_.end(),
      [&](const Snapshot::Record& a, const Snapshot::Record& b) { return name(a) < name(b); });
  size_t kept = 0;
  for (size_t i = 0; i < s.accounts_.size(); ++i) {
    if (kept > 0 && name(s.accounts_[kept - 1]) == name(s.accounts_[i])) {
      s.accounts_[kept - 1].sudo = s.accounts_[kept - 1].sudo || s.accounts_[i].sudo;
      continue;
    }
    s.accounts_[kept++] = s.accounts_[i];
  }
  s.accounts_.resize(kept);
  s.accounts_.shrink_to_fit();
  s.text_.shrink_to_fit();
  s.group_refs_.shrink_to_fit();
  // Each account's groups by name, once each.
  for (Snapshot::Record& r : s.accounts_) {
    auto first = s.group_refs_.begin() + r.groups_off;
    auto last = first + r.groups_len;
    std::sort(first, last, [&s](uint32_t a, uint32_t b) { return s.names_[a] < s.names_[b]; });
    r.groups_len = static_cast<uint32_t>(std::unique(first, last) - first);
  }
  std::stable_sort(
      s.groups_.begin(), s.groups_.end(),
      [](const Snapshot::Group& a, const Snapshot::Group& b) { return a.name < b.name; });
  s.groups_.erase(std::unique(s.groups_.begin(), s.groups_.end(),
                              [](const Snapshot::Group& a, const Snapshot::Group& b) {
                                return a.name == b.name;
                              }),
                  s.groups_.end());
}

base::Result<Snapshot> Snapshot::Read(std::istream& in) {
  Snapshot s;
  SnapshotBuilder builder(&s);
  NlohmannEvents events(&builder);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in, &events);
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("invalid access data: ") + e.what());
  }
  if (!ok) {
    return base::Error("invalid access data: " +
                       (builder.type_error().empty() ? events.error() : builder.type_error()));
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
  int_type underflow() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, sizeof(buf_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) return traits_type::eof();
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(buf_[0]);
    }
  }

 private:
  int fd_;
  int error_ = 0;
  char buf_[65536];
};

}  // namespace

base::Result<Snapshot> Snapshot::ReadFd(int fd, size_t piece_bytes) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Error::Syscall("lseek", errno);
  {
    Snapshot s;
    SnapshotBuilder builder(&s);
    const JsonScan scan = ScanJson(fd, piece_bytes, builder);
    switch (scan.outcome) {
      case JsonScan::Outcome::kDone: builder.Finish(); return s;
      case JsonScan::Outcome::kStopped:
        return base::Error("invalid access data: " + builder.type_error());
      case JsonScan::Outcome::kReadError: return base::Error::Syscall("read", scan.error);
      case JsonScan::Outcome::kInvalid: break;
    }
  }
  // Invalid text: the parser that words the error reads it again, so that
  // the message (and its line and column) is that parser's.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Error::Syscall("lseek", errno);
  auto buf = std::make_unique<FdBuf>(fd);
  std::istream in(buf.get());
  base::Result<Snapshot> s = Read(in);
  if (buf->error() != 0) return base::Error::Syscall("read", buf->error());
  return s;
}

base::Result<std::optional<Snapshot>> Snapshot::ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Snapshot>();
    return base::Error::Path("open", path, errno);
  }
  TREL_ASSIGN_OR_RETURN(Snapshot s, ReadFd(fd.get()));
  return std::optional<Snapshot>(std::move(s));
}

Snapshot::Account Snapshot::account(size_t i) const {
  const Record& r = accounts_[i];
  const std::string_view text(text_);
  Account a;
  a.name = text.substr(r.name_off, r.name_len);
  a.home = text.substr(r.name_off + r.name_len, r.home_len);
  a.uid = r.uid;
  a.gid = r.gid;
  a.shell = names_[r.shell];
  a.sudo = r.sudo;
  a.groups.reserve(r.groups_len);
  for (uint32_t k = 0; k < r.groups_len; ++k)
    a.groups.push_back(names_[group_refs_[r.groups_off + k]]);
  return a;
}

size_t Snapshot::MemoryBytes() const {
  size_t n = sizeof(*this) + text_.capacity() + group_refs_.capacity() * sizeof(uint32_t) +
             accounts_.capacity() * sizeof(Record);
  for (const std::string& s : names_) n += sizeof(s) + s.capacity();
  for (const Group& g : groups_) n += sizeof(g) + g.name.capacity();
  return n;
}

}  // namespace trel::accessjournal
