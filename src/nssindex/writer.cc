#include "nssindex/writer.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "base/varint.h"
#include "nssindex/format.h"

namespace trel::nssindex {

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<uint32_t> ParseId(std::string_view s) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads the name (field 0) and ID (field 2) of each line of a passwd or
// group file, and the home (field 5) when `homes` is given.
base::Status ReadAccountFile(const std::string& path, std::set<std::string, std::less<>>* names,
                             std::set<uint32_t>* ids,
                             std::set<std::string, std::less<>>* homes = nullptr) {
  TREL_ASSIGN_OR_RETURN(const std::string text, base::ReadFile(path));
  for (std::string_view line : SplitLines(text)) {
    if (line.empty() || line.front() == '#') continue;
    const size_t c1 = line.find(':');
    names->emplace(line.substr(0, c1));
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    if (std::optional<uint32_t> id = ParseId(line.substr(c2 + 1, c3 - c2 - 1))) ids->insert(*id);
    if (homes == nullptr || c3 == std::string_view::npos) continue;
    const size_t c4 = line.find(':', c3 + 1);
    const size_t c5 = c4 == std::string_view::npos ? c4 : line.find(':', c4 + 1);
    if (c5 == std::string_view::npos) continue;
    const std::string_view home = line.substr(c5 + 1, line.find(':', c5 + 1) - c5 - 1);
    if (!home.empty()) homes->insert(NormalHome(home));
  }
  return base::Status::Ok();
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

void ReadLoginDefs(const std::string& path, HostAccounts* host) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return;  // the defaults stand
  for (std::string_view line : SplitLines(*text)) {
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t key_end = 0;
    while (key_end < line.size() && !IsSpace(line[key_end])) ++key_end;
    const std::string_view key = line.substr(0, key_end);
    std::string_view value = line.substr(key_end);
    while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && (IsSpace(value.back()) || value.back() == '\r'))
      value.remove_suffix(1);
    const std::optional<uint32_t> id = ParseId(value);
    if (!id) continue;
    if (key == "UID_MIN") host->uid_min = *id;
    if (key == "GID_MIN") host->gid_min = *id;
    if (key == "UID_MAX") host->uid_max = *id;
    if (key == "GID_MAX") host->gid_max = *id;
  }
}

bool ValidHome(std::string_view home) {
  if (home.empty() || home.front() != '/') return false;
  for (char c : home) {
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // No ".." component.
  size_t pos = 0;
  while (pos <= home.size()) {
    const size_t end = std::min(home.find('/', pos), home.size());
    if (home.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

// A shell is a program's path: a command line ("/bin/sh -c id") is not.
bool ValidShell(std::string_view shell) {
  if (shell.empty() || shell.front() != '/') return false;
  return std::none_of(shell.begin(), shell.end(), [](char c) {
    return c == ':' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Directories of the system, and the trees below the first list, that no
// served account may have as its home: a login there would own or read
// what belongs to the host (and pam_mkhomedir would make them).
constexpr std::string_view kSystemTrees[] = {"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                             "/lib32", "/lib64", "/libx32", "/proc", "/root",
                                             "/run",   "/sbin",  "/sys",    "/usr"};
constexpr std::string_view kSystemDirs[] = {"/",         "/home",      "/media",      "/mnt",
                                            "/opt",      "/srv",       "/tmp",        "/var",
                                            "/var/lib",  "/var/log",   "/var/tmp",    "/var/spool",
                                            "/var/mail", "/var/cache", "/var/backups"};

bool SystemDirectory(std::string_view home) {
  for (std::string_view dir : kSystemDirs) {
    if (home == dir) return true;
  }
  for (std::string_view tree : kSystemTrees) {
    if (home.substr(0, tree.size()) == tree &&
        (home.size() == tree.size() || home[tree.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Why `home` cannot be served, or nullptr.
const char* HomeRefusal(std::string_view home, const HostAccounts& host) {
  if (!ValidHome(home)) return "invalid home directory";
  // Most homes are written plainly already: only the others are copied.
  std::string normal;
  if (home.find("//") != std::string_view::npos || home.find("/.") != std::string_view::npos ||
      (home.size() > 1 && home.back() == '/')) {
    normal = NormalHome(home);
    home = normal;
  }
  if (SystemDirectory(home)) return "system directory as home";
  if (host.homes.count(home) != 0) return "home of a local user";
  return nullptr;
}

// (uint32_t)-1 stands for "no ID" in the calls that take IDs; the tables
// below use it for a free slot.
constexpr uint32_t kNoId = 0xffffffffu;

// An open-addressing hash table of uint32 values (positions in the caller's
// arrays, or IDs) with linear probing. The caller hashes and compares: a
// slot keeps the hash's low 32 bits to skip most comparisons and to move
// without rehashing the key. Eight bytes a slot, at most three quarters
// full, so that a million accounts cost megabytes rather than the hundreds
// that node-based sets of strings would.
class FlatTable {
 public:
  struct Slot {
    uint32_t tag = 0;
    uint32_t value = kNoId;
  };

  // The slot holding the value with this hash that `is` accepts, or the
  // free slot where such a value goes (then Put it right away: the next
  // Find may move the slots).
  template <typename Is>
  Slot* Find(uint64_t hash, Is is) {
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    const size_t mask = slots_.size() - 1;
    const auto tag = static_cast<uint32_t>(hash);
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kNoId || (s.tag == tag && is(s.value))) return &s;
    }
  }

  void Put(Slot* slot, uint64_t hash, uint32_t value) {
    if (slot->value == kNoId) ++used_;
    *slot = Slot{static_cast<uint32_t>(hash), value};
  }

  // Makes room for `n` values at once, sparing the growth by doubling its
  // rehashing and the memory of every smaller table on the way.
  void Reserve(size_t n) {
    size_t size = 16;
    while ((n + 1) * 4 > size * 3) size *= 2;
    if (size > slots_.size()) Resize(size);
  }

 private:
  void Grow() { Resize(std::max<size_t>(16, slots_.size() * 2)); }

  void Resize(size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.value == kNoId) continue;
      size_t i = s.tag & mask;
      while (slots_[i].value != kNoId) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

uint64_t HashId(uint32_t id) {
  uint64_t h = uint64_t{id} * 0x9e3779b97f4a7c15u;
  return h ^ (h >> 29);
}

uint64_t HashName(std::string_view s) { return std::hash<std::string_view>()(s); }

// A set of IDs below kNoId.
class IdSet {
 public:
  bool Contains(uint32_t id) { return At(id)->value != kNoId; }
  void Clear() { table_ = FlatTable(); }
  void Insert(uint32_t id) { table_.Put(At(id), HashId(id), id); }
  void Reserve(size_t n) { table_.Reserve(n); }

 private:
  FlatTable::Slot* At(uint32_t id) {
    return table_.Find(HashId(id), [id](uint32_t v) { return v == id; });
  }
  FlatTable table_;
};

// Names (which outlive the table) to positions in the caller's array;
// name_of(position) gives a position's name.
template <typename NameOf>
class NameIndex {
 public:
  explicit NameIndex(NameOf name_of) : name_of_(std::move(name_of)) {}
  std::optional<uint32_t> Find(std::string_view name) {
    const uint32_t v = At(name)->value;
    return v == kNoId ? std::nullopt : std::optional<uint32_t>(v);
  }
  void Insert(std::string_view name, uint32_t pos) { table_.Put(At(name), HashName(name), pos); }
  void Clear() { table_ = FlatTable(); }
  void Reserve(size_t n) { table_.Reserve(n); }

 private:
  FlatTable::Slot* At(std::string_view name) {
    return table_.Find(HashName(name), [&](uint32_t v) { return name_of_(v) == name; });
  }
  NameOf name_of_;
  FlatTable table_;
};

// The string area, written straight into its place in the file: each
// distinct string once, found again through a table of offsets into the
// area itself. `area` must have room for every string added and its NUL.
class Strings {
 public:
  explicit Strings(char* area) : area_(area) {}
  uint32_t Add(std::string_view s) {
    const uint64_t hash = HashName(s);
    FlatTable::Slot* slot = offsets_.Find(hash, [&](uint32_t off) {
      return size_ - off > s.size() && area_[off + s.size()] == '\0' &&
             std::memcmp(area_ + off, s.data(), s.size()) == 0;
    });
    if (slot->value != kNoId) return slot->value;
    const auto off = static_cast<uint32_t>(std::min<size_t>(size_, kNoId));
    std::memcpy(area_ + size_, s.data(), s.size());
    area_[size_ + s.size()] = '\0';
    size_ += s.size() + 1;
    // Past 4 GiB the build fails anyway; its offsets need not be found.
    if (off != kNoId) offsets_.Put(slot, hash, off);
    return off;
  }
  size_t size() const { return size_; }
  void Reserve(size_t n) { offsets_.Reserve(n); }
  // Frees the table once no string is added any more.
  void Seal() { offsets_ = FlatTable(); }

 private:
  char* area_;
  size_t size_ = 0;
  FlatTable offsets_;
};

// Positions 0..n-1 ordered by their IDs, which are distinct: sorted as
// (ID, position) pairs packed in one integer, side by side in memory,
// rather than by reaching into the records at each comparison.
template <typename IdOf>
std::vector<uint32_t> OrderById(size_t n, IdOf id_of) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = uint64_t{id_of(i)} << 32 | i;
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(keys[i]);
  return order;
}

// The number of buckets of a hash table of `n` entries; more than any file
// holds when n is not below TREL_NSS_MAX_ENTRIES.
size_t Buckets(size_t n) {
  return n < TREL_NSS_MAX_ENTRIES ? trel_nss_buckets_for(static_cast<uint32_t>(n)) : kNoId;
}

// A hash table of format.h for entries 0..n-1 (n below
// TREL_NSS_MAX_ENTRIES), entry i's key hashing to hash_of(i): Buckets(n)
// buckets, filled by linear probing in position order.
template <typename HashOf>
std::vector<uint32_t> HashTable(size_t n, HashOf hash_of) {
  const auto buckets = static_cast<uint32_t>(Buckets(n));
  std::vector<uint32_t> table(buckets, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = hash_of(i);
    uint32_t b = trel_nss_bucket_of(h, buckets);
    while (table[b] != 0) b = b + 1 == buckets ? 0 : b + 1;
    table[b] = trel_nss_bucket(trel_nss_tag_of(h), static_cast<uint32_t>(i + 1));
  }
  return table;
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  // getrandom of 8 bytes from an initialised pool neither blocks nor comes
  // short; should it fail, the tables still work, only with a guessable key.
  if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = 0;
  return seed;
}

void Put32(char* out, size_t at, uint32_t v) {
  v = htole32(v);
  std::memcpy(out + at, &v, 4);
}

void Put64(char* out, size_t at, uint64_t v) {
  v = htole64(v);
  std::memcpy(out + at, &v, 8);
}

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name == "." || name == "..") {
    return false;
  }
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (name.back() == '$') name.remove_suffix(1);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

std::string HomeTemplateError(std::string_view text) {
  if (text.empty() || text.front() != '/') return "must be an absolute path";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next != 'u' && next != 'U' && next != '%') {
      return fmt::format("unknown %{} (only %u, %U and %%)",
                         next == '\0' ? std::string() : std::string(1, next));
    }
    ++i;
  }
  return "";
}

std::string ExpandHome(std::string_view templ, std::string_view name, uint32_t uid) {
  std::string out;
  out.reserve(templ.size() + name.size());
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] != '%' || i + 1 == templ.size()) {
      out += templ[i];
      continue;
    }
    const char next = templ[++i];
    if (next == 'u') {
      out += name;
    } else if (next == 'U') {
      out += std::to_string(uid);
    } else {
      out += next;
    }
  }
  return out;
}

std::string NormalHome(std::string_view home) {
  std::string out;
  size_t pos = 0;
  while (pos < home.size()) {
    const size_t end = std::min(home.find('/', pos), home.size());
    const std::string_view part = home.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    pos = end + 1;
  }
  return out.empty() ? "/" : out;
}

bool ReservedId(uint32_t id) {
  return id == 0 || id == 65534 || id == 65535 || id >= 4294967294u ||
         (id >= 60001 && id <= 60577) || (id >= 61184 && id <= 65519);
}

void ApplyRules(const HostRules& rules, HostAccounts* host) {
  host->rules = rules;
  if (rules.min_id != 0) host->uid_min = host->gid_min = rules.min_id;
  if (rules.max_id != 0) host->uid_max = host->gid_max = rules.max_id;
}

base::Result<HostAccounts> ReadHostAccounts(const HostPaths& paths) {
  HostAccounts host;
  host.uid_max = host.gid_max = 60000;  // shadow's defaults, where login.defs names none
  TREL_RETURN_IF_ERROR(ReadAccountFile(paths.passwd, &host.user_names, &host.uids, &host.homes));
  TREL_RETURN_IF_ERROR(ReadAccountFile(paths.group, &host.group_names, &host.gids));
  ReadLoginDefs(paths.login_defs, &host);
  return host;
}

namespace {

// An account record: uid, gid, the lengths of name, gecos, home and shell,
// and the number of groups shifted left by one with the sudoer flag in bit
// 0, each as a variable-length number (seven bits a byte, low bits first,
// the top bit set on every byte but the last: base/varint.h); then the
// group numbers, the same way; then the four strings back to back. Most
// numbers of an ordinary account take a byte or two, which makes a record
// about two thirds the size of one of fixed-size fields.

// A block holds many records, so that blocks come rarely and a record never
// moves; a record larger than a block gets a block of its own.
constexpr size_t kBlockBytes = size_t{1} << 20;

bool GecosSpace(char c) {
  return c == ':' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

AccountList::View AccountList::Get(Ref r) {
  View v;
  v.uid = base::GetVarint32(r);
  v.gid = base::GetVarint32(r);
  const uint32_t name_len = base::GetVarint32(r);
  const uint32_t gecos_len = base::GetVarint32(r);
  const uint32_t home_len = base::GetVarint32(r);
  const uint32_t shell_len = base::GetVarint32(r);
  const uint32_t groups = base::GetVarint32(r);
  v.sudoer = (groups & 1) != 0;
  v.group_count = groups >> 1;
  v.groups = r;
  for (uint32_t k = 0; k < v.group_count; ++k) static_cast<void>(base::GetVarint32(r));
  const char* c = reinterpret_cast<const char*>(r);
  v.name = std::string_view(c, name_len);
  c += name_len;
  v.gecos = std::string_view(c, gecos_len);
  c += gecos_len;
  v.home = std::string_view(c, home_len);
  c += home_len;
  v.shell = std::string_view(c, shell_len);
  v.end = reinterpret_cast<Ref>(c + shell_len);
  return v;
}

uint32_t AccountList::NextGroup(const uint8_t*& p) { return base::GetVarint32(p); }

void AccountList::ReleaseBefore(Ref r) {
  const std::less<Ref> before;
  while (released_ < blocks_.size()) {
    Block& b = blocks_[released_];
    if (!before(r, b.bytes.get()) && before(r, b.bytes.get() + b.used)) return;
    b.bytes.reset();
    b.used = 0;  // ForEach skips it
    ++released_;
  }
}

uint32_t AccountList::Intern(std::string_view name) {
  if (auto it = group_ids_.find(name); it != group_ids_.end()) return it->second;
  const auto n = static_cast<uint32_t>(group_names_.size());
  const std::string& kept = group_names_.emplace_back(name);
  group_ids_.emplace(kept, n);
  bytes_ += sizeof(std::string) + kept.size() + 32;  // the name and its table entry
  return n;
}

void AccountList::Add(std::string_view name, uint32_t uid, uint32_t gid, std::string_view gecos,
                      std::string_view home, std::string_view shell,
                      const std::vector<std::string>& groups, bool sudoer) {
  gecos = gecos.substr(0, 256);
  // Lengths past 4 GiB cannot be recorded; such an account could not be
  // served anyway, and an index of it would exceed 4 GiB.
  auto clip = [](std::string_view s) { return s.substr(0, 0xffffffffu); };
  name = clip(name);
  home = clip(home);
  shell = clip(shell);
  const size_t chars = name.size() + gecos.size() + home.size() + shell.size();
  const size_t most = (7 + groups.size()) * base::kMaxVarint32Bytes + chars;
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < most) {
    const size_t capacity = std::max(most, kBlockBytes);
    // Left uninitialised: a block's pages are touched only as records fill it.
    blocks_.push_back(Block{std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), capacity, 0});
  }
  Block& b = blocks_.back();
  uint8_t* const start = b.bytes.get() + b.used;
  uint8_t* p = start;
  p = base::PutVarint32(p, uid);
  p = base::PutVarint32(p, gid);
  p = base::PutVarint32(p, static_cast<uint32_t>(name.size()));
  p = base::PutVarint32(p, static_cast<uint32_t>(gecos.size()));
  p = base::PutVarint32(p, static_cast<uint32_t>(home.size()));
  p = base::PutVarint32(p, static_cast<uint32_t>(shell.size()));
  p = base::PutVarint32(p, static_cast<uint32_t>(groups.size() << 1) | (sudoer ? 1u : 0u));
  for (const std::string& group : groups) p = base::PutVarint32(p, Intern(group));
  char* c = reinterpret_cast<char*>(p);
  c = std::copy(name.begin(), name.end(), c);
  for (char ch : gecos) *c++ = GecosSpace(ch) ? ' ' : ch;
  c = std::copy(home.begin(), home.end(), c);
  c = std::copy(shell.begin(), shell.end(), c);
  const auto size = static_cast<size_t>(reinterpret_cast<uint8_t*>(c) - start);
  b.used += size;
  bytes_ += size;
  ++count_;
}

base::Result<Index> BuildIndex(const std::vector<Account>& accounts,
                               const std::vector<ManagedGroup>& groups, const HostAccounts& host,
                               const SudoGroup& sudo, const IndexStamp& stamp) {
  AccountList list;
  for (const Account& a : accounts) list.Add(a);
  return BuildIndex(std::move(list), groups, host, sudo, stamp);
}

namespace {

// What an index holds, besides its bytes.
struct IndexStats {
  size_t users = 0;
  size_t groups = 0;
  std::vector<LeftOut> left_out;
  std::vector<std::string> duplicates;
  std::vector<uint32_t> sudoer_uids;
};

// Hands the index's bytes, in order, to the writer it is given.
using PieceProducer = std::function<base::Status(const base::PieceWriter& write)>;

// Gathers words and bytes into pieces of 64 KiB for a PieceWriter; after
// the first failure it writes nothing more, and Finish returns it.
class Emitter {
 public:
  explicit Emitter(const base::PieceWriter& write) : write_(write) { buf_.reserve(kPiece); }
  void Word(uint32_t v) {
    v = htole32(v);
    buf_.append(reinterpret_cast<const char*>(&v), 4);
    if (buf_.size() >= kPiece) Flush();
  }
  void Bytes(std::string_view bytes) {
    Flush();
    if (status_.ok() && !bytes.empty()) status_ = write_(bytes);
  }
  base::Status Finish() {
    Flush();
    return status_;
  }

 private:
  static constexpr size_t kPiece = size_t{64} << 10;
  void Flush() {
    if (status_.ok() && !buf_.empty()) status_ = write_(buf_);
    buf_.clear();
  }
  const base::PieceWriter& write_;
  std::string buf_;
  base::Status status_ = base::Status::Ok();
};

// Builds the index of `accounts` (see BuildIndex), fills `stats`, and calls
// output(total size, producer of the bytes) once, unless it fails first.
base::Status MakeIndex(AccountList accounts, const std::vector<ManagedGroup>& groups,
                       const HostAccounts& host, const SudoGroup& sudo, const IndexStamp& stamp,
                       IndexStats* stats,
                       const std::function<base::Status(size_t, const PieceProducer&)>& output) {
  using Ref = AccountList::Ref;
  auto leave_out = [stats](std::string name, std::string reason) {
    stats->left_out.push_back(LeftOut{std::move(name), std::move(reason)});
  };
  auto name_of = [](Ref r) { return AccountList::Get(r).name; };

  // Each name's entry, and what its other entries say: a name whose user
  // entries disagree, or a UID that two names claim, is served to nobody
  // (the lists' order settles nothing); a sudoer entry gives sudo only
  // when its UID is that of the entry served.
  std::vector<Ref> firsts;  // the first user entry of each name, else its first sudoer entry
  std::vector<uint8_t> marks;
  constexpr uint8_t kDisagree = 1, kUidShared = 2, kSudoer = 4, kSudoOtherUid = 8, kRepeated = 16;
  {
    NameIndex first_of([&](uint32_t i) { return name_of(firsts[i]); });
    first_of.Reserve(accounts.size());
    std::vector<uint64_t> uid_names;  // (uid, name's position) of every user entry
    auto visit = [&](Ref r, const AccountList::View& a, bool sudoers) {
      if (a.sudoer != sudoers) return;
      const std::optional<uint32_t> i = first_of.Find(a.name);
      if (!i) {
        first_of.Insert(a.name, static_cast<uint32_t>(firsts.size()));
        firsts.push_back(r);
        marks.push_back(a.sudoer ? kSudoer : 0);
        uid_names.push_back(uint64_t{a.uid} << 32 | (firsts.size() - 1));
        return;
      }
      const AccountList::View f = AccountList::Get(firsts[*i]);
      if (a.sudoer && !f.sudoer) {
        marks[*i] |= f.uid == a.uid ? kSudoer : kSudoOtherUid;
        return;
      }
      marks[*i] |= kRepeated;
      if (a.uid != f.uid || a.gid != f.gid || a.home != f.home || a.shell != f.shell) {
        marks[*i] |= kDisagree;
      }
      uid_names.push_back(uint64_t{a.uid} << 32 | *i);
    };
    accounts.ForEach([&](Ref r, const AccountList::View& a) { visit(r, a, false); });
    accounts.ForEach([&](Ref r, const AccountList::View& a) { visit(r, a, true); });
    for (size_t i = 0; i < firsts.size(); ++i) {
      if ((marks[i] & kRepeated) != 0) {
        stats->duplicates.push_back(fmt::format("{:?}", name_of(firsts[i])));
      }
    }
    std::sort(uid_names.begin(), uid_names.end());
    for (size_t k = 0; k < uid_names.size();) {
      size_t end = k + 1;
      bool shared = false;
      while (end < uid_names.size() && uid_names[end] >> 32 == uid_names[k] >> 32) {
        shared |= static_cast<uint32_t>(uid_names[end]) != static_cast<uint32_t>(uid_names[k]);
        ++end;
      }
      if (shared) {
        std::string names;
        for (size_t j = k; j < end; ++j) {
          const uint32_t i = static_cast<uint32_t>(uid_names[j]);
          if (j > k && i == static_cast<uint32_t>(uid_names[j - 1])) continue;
          marks[i] |= kUidShared;
          names += fmt::format("{}{:?}", names.empty() ? "" : ", ", name_of(firsts[i]));
        }
        stats->duplicates.push_back(fmt::format("uid {} ({})", uid_names[k] >> 32, names));
      }
      k = end;
    }
  }

  // The accounts served, in the order given. Everything below refers to the
  // list's records rather than copying their strings.
  std::vector<Ref> users;
  std::vector<bool> in_sudo;  // of each served user
  users.reserve(accounts.size());
  // Where each served user's home and shell come from, when not from the
  // server: recomputed where they are needed rather than kept.
  constexpr uint8_t kOverrideHome = 1, kFallbackHome = 2, kFallbackShell = 4;
  const HostRules& rules = host.rules;
  std::vector<uint8_t> chosen;
  chosen.reserve(accounts.size());
  auto allowed_shell = [&](std::string_view shell) {
    return std::find(rules.allowed_shells.begin(), rules.allowed_shells.end(), shell) !=
           rules.allowed_shells.end();
  };
  auto id_refusal = [](uint32_t id, uint32_t lo, uint32_t hi, bool uid) -> const char* {
    if (id < lo || id == kNoId) return uid ? "uid below UID_MIN" : "gid below GID_MIN";
    if (id > hi) return uid ? "uid above UID_MAX" : "gid above GID_MAX";
    if (ReservedId(id)) return uid ? "reserved uid" : "reserved gid";
    return nullptr;
  };
  {
    NameIndex user_names([&](uint32_t u) { return name_of(users[u]); });
    user_names.Reserve(accounts.size());
    IdSet uids;
    uids.Reserve(accounts.size());
    NameIndex first_of([&](uint32_t i) { return name_of(firsts[i]); });
    first_of.Reserve(firsts.size());
    for (uint32_t i = 0; i < firsts.size(); ++i) first_of.Insert(name_of(firsts[i]), i);
    accounts.ForEach([&](Ref r, const AccountList::View& a) {
      if (user_names.Find(a.name)) return;  // one account per name
      const uint32_t first = *first_of.Find(a.name);
      if (firsts[first] != r) return;  // a name's other entries were weighed above
      const char* why = nullptr;
      uint8_t choice = 0;
      const char* const uid_why = id_refusal(a.uid, host.uid_min, host.uid_max, true);
      const char* const gid_why = id_refusal(a.gid, host.gid_min, host.gid_max, false);
      if ((marks[first] & kDisagree) != 0) {
        why = "entries of this name disagree";
      } else if ((marks[first] & kUidShared) != 0) {
        why = "uid of another user";
      } else if (!ValidName(a.name)) {
        why = "invalid name";
      } else if (host.user_names.count(a.name) != 0) {
        why = "name of a local user";
      } else if (a.uid < host.uid_min || a.uid == kNoId) {
        why = "uid below UID_MIN";
      } else if (host.uids.count(a.uid) != 0) {
        why = "uid of a local user";
      } else if (uids.Contains(a.uid)) {
        why = "uid of another user";
      } else if (uid_why != nullptr) {
        why = uid_why;
      } else if (gid_why != nullptr) {
        why = gid_why;
      } else if (host.gids.count(a.gid) != 0) {
        why = "gid of a local group";
      } else {
        std::string expanded;
        std::string_view home = a.home;
        if (!rules.override_homedir.empty()) {
          choice |= kOverrideHome;
          expanded = ExpandHome(rules.override_homedir, a.name, a.uid);
          home = expanded;
        }
        why = HomeRefusal(home, host);
        if (why != nullptr && !rules.fallback_homedir.empty()) {
          choice = kFallbackHome;
          why = HomeRefusal(ExpandHome(rules.fallback_homedir, a.name, a.uid), host);
        }
        if (why == nullptr && !rules.allowed_shells.empty()) {
          if (!allowed_shell(a.shell)) choice |= kFallbackShell;
        } else if (why == nullptr && !ValidShell(a.shell)) {
          why = "invalid shell";
        }
      }
      if (why != nullptr) {
        leave_out(std::string(a.name), why);
        return;
      }
      user_names.Insert(a.name, static_cast<uint32_t>(users.size()));
      uids.Insert(a.uid);
      users.push_back(r);
      in_sudo.push_back((marks[first] & (kSudoer | kSudoOtherUid)) == kSudoer);
      chosen.push_back(choice);
    });
  }
  firsts = {};
  marks = {};

  // The groups served: the managed ones, then a private group for each user
  // whose GID none of them has. Each says where its name is: a position in
  // `groups`, the sudo group, or (kUserSource set) a position in `users`.
  constexpr uint32_t kNoGroup = ~uint32_t{0};
  constexpr uint32_t kSudoSource = 0x7fffffffu;
  constexpr uint32_t kUserSource = 0x80000000u;
  struct Served {
    uint32_t gid;
    uint32_t source;
  };
  auto served_name = [&](const Served& g) -> std::string_view {
    if ((g.source & kUserSource) != 0) return name_of(users[g.source & ~kUserSource]);
    if (g.source == kSudoSource) return sudo.name;
    return groups[g.source].name;
  };
  std::vector<Served> served;
  const size_t most_groups = groups.size() + 1 + users.size();
  served.reserve(most_groups);
  NameIndex group_by_name([&](uint32_t g) { return served_name(served[g]); });
  group_by_name.Reserve(most_groups);
  IdSet gids;
  gids.Reserve(most_groups);
  const bool want_sudo = !sudo.name.empty();
  // The sudo group's name, and the default one whatever the sudo group is
  // (none included), never stand for another group: a sudoers rule naming
  // the group must not reach anyone the server puts in a group of the name.
  auto sudo_name = [&](std::string_view name) {
    return name == kDefaultSudoGroup || (want_sudo && name == sudo.name);
  };
  bool sudo_clash = false;  // a managed group has the sudo group's name or GID
  for (size_t k = 0; k < groups.size(); ++k) {
    const ManagedGroup& g = groups[k];
    const char* why = nullptr;
    if (want_sudo && (g.name == sudo.name || g.gid == sudo.gid)) sudo_clash = true;
    if (sudo_name(g.name)) {
      why = "name of the sudo group";
    } else if (!ValidName(g.name)) {
      why = "invalid name";
    } else if (host.group_names.count(g.name) != 0) {
      why = "name of a local group";
    } else if (const char* gid_why = id_refusal(g.gid, host.gid_min, host.gid_max, false)) {
      why = gid_why;
    } else if (host.gids.count(g.gid) != 0) {
      why = "gid of a local group";
    } else if (group_by_name.Find(g.name) || gids.Contains(g.gid)) {
      why = "name or gid of another group";
    }
    if (why != nullptr) {
      leave_out("group " + g.name, why);
      continue;
    }
    group_by_name.Insert(g.name, static_cast<uint32_t>(served.size()));
    gids.Insert(g.gid);
    served.push_back(Served{g.gid, static_cast<uint32_t>(k)});
  }
  uint32_t sudo_pos = kNoGroup;
  if (want_sudo) {
    const char* why = nullptr;
    if (!ValidName(sudo.name)) {
      why = "invalid name";
    } else if (host.group_names.count(sudo.name) != 0) {
      why = "name of a local group";
    } else if (const char* gid_why = id_refusal(sudo.gid, host.gid_min, host.gid_max, false)) {
      why = gid_why;
    } else if (host.gids.count(sudo.gid) != 0) {
      why = "gid of a local group";
    } else if (sudo_clash) {
      why = "name or gid of a managed group";
    } else if (std::any_of(users.begin(), users.end(),
                           [&](Ref r) { return AccountList::Get(r).gid == sudo.gid; })) {
      why = "gid of a user's primary group";
    }
    if (why != nullptr) {
      leave_out("group " + sudo.name, why);
    } else {
      sudo_pos = static_cast<uint32_t>(served.size());
      group_by_name.Insert(sudo.name, sudo_pos);
      gids.Insert(sudo.gid);
      served.push_back(Served{sudo.gid, kSudoSource});
    }
  }
  for (size_t u = 0; u < users.size(); ++u) {
    const AccountList::View a = AccountList::Get(users[u]);
    const std::string_view name = a.name;
    const uint32_t gid = a.gid;
    if (gids.Contains(gid)) continue;
    if (group_by_name.Find(name) || host.group_names.count(name) != 0 || sudo_name(name)) {
      leave_out("group " + std::string(name), "private group name taken");
      continue;
    }
    group_by_name.Insert(name, static_cast<uint32_t>(served.size()));
    gids.Insert(gid);
    served.push_back(Served{gid, static_cast<uint32_t>(u) | kUserSource});
  }
  gids.Clear();

  // The served group each group name of the accounts stands for, looked up
  // once a name rather than once a membership.
  std::vector<uint32_t> group_of_name(accounts.group_names(), kNoGroup);
  for (uint32_t n = 0; n < group_of_name.size(); ++n) {
    const std::optional<uint32_t> g = group_by_name.Find(accounts.GroupName(n));
    if (g && *g != sudo_pos) group_of_name[n] = *g;
  }
  group_by_name.Clear();

  // Memberships, in the managed groups the users name: each user's groups
  // in the order named, each once. The sudo group's members are the
  // sudoers alone, whichever entry of their name was served. Counted first,
  // so that the file's layout is known before the strings go into it, and
  // kept once the strings are in, when the memory they need is at hand.
  if (sudo_pos == kNoGroup) in_sudo.assign(users.size(), false);
  for (size_t u = 0; u < users.size(); ++u) {
    if (in_sudo[u]) stats->sudoer_uids.push_back(AccountList::Get(users[u]).uid);
  }
  std::sort(stats->sudoer_uids.begin(), stats->sudoer_uids.end());
  std::vector<uint32_t> mine;
  auto groups_of = [&](size_t u) -> const std::vector<uint32_t>& {
    const AccountList::View a = AccountList::Get(users[u]);
    mine.clear();
    auto join = [&](uint32_t g) {
      if (std::find(mine.begin(), mine.end(), g) == mine.end()) mine.push_back(g);
    };
    const uint8_t* named = a.groups;
    for (uint32_t k = 0; k < a.group_count; ++k) {
      const uint32_t g = group_of_name[AccountList::NextGroup(named)];
      if (g != kNoGroup) join(g);
    }
    if (in_sudo[u]) join(sudo_pos);
    return mine;
  };
  size_t member_count = 0;
  for (size_t u = 0; u < users.size(); ++u) member_count += groups_of(u).size();

  const size_t n_users = users.size();
  const size_t n_groups = served.size();
  const size_t user_buckets = Buckets(n_users);
  const size_t group_buckets = Buckets(n_groups);

  // The string area, allocated once with room for every string
  // undeduplicated: the pages the area leaves unused are never touched.
  // The home and shell each user is served with.
  std::string home_buf;
  auto home_of = [&](size_t u, const AccountList::View& a) -> std::string_view {
    if ((chosen[u] & (kOverrideHome | kFallbackHome)) == 0) return a.home;
    home_buf = ExpandHome(
        (chosen[u] & kOverrideHome) != 0 ? rules.override_homedir : rules.fallback_homedir, a.name,
        a.uid);
    return home_buf;
  };
  auto shell_of = [&](size_t u, const AccountList::View& a) -> std::string_view {
    return (chosen[u] & kFallbackShell) != 0 ? std::string_view(rules.shell_fallback) : a.shell;
  };
  size_t strings_room = 0;
  for (size_t u = 0; u < users.size(); ++u) {
    const AccountList::View a = AccountList::Get(users[u]);
    strings_room +=
        a.name.size() + a.gecos.size() + home_of(u, a).size() + shell_of(u, a).size() + 4;
  }
  for (const Served& g : served) strings_room += served_name(g).size() + 1;
  const std::unique_ptr<char[]> area_owner(new char[strings_room + 3]);
  char* const area = area_owner.get();

  // One pass over the served users copies what the rest needs of each: its
  // strings into the area (each user's name, gecos, home and shell, then
  // each group's name: the order fixes the offsets), its IDs and its
  // groups. The accounts' blocks go back as the pass leaves them behind, so
  // that the area grows as they shrink.
  Strings strings(area);
  strings.Reserve(2 * n_users + n_groups);  // names and homes mostly differ
  struct UserStrings {
    uint32_t name, gecos, home, shell;
  };
  std::vector<UserStrings> ustr(n_users);
  struct Ids {
    uint32_t uid, gid;
  };
  std::vector<Ids> ids(n_users);
  std::vector<uint32_t> user_first(n_users + 1, 0);
  std::vector<uint32_t> joined;  // each user's groups, one run a user
  joined.reserve(member_count);
  for (size_t u = 0; u < n_users; ++u) {
    const AccountList::View a = AccountList::Get(users[u]);
    ustr[u] = {strings.Add(a.name), strings.Add(a.gecos), strings.Add(home_of(u, a)),
               strings.Add(shell_of(u, a))};
    ids[u] = {a.uid, a.gid};
    user_first[u] = static_cast<uint32_t>(joined.size());
    for (uint32_t g : groups_of(u)) joined.push_back(g);
    if (u + 1 < n_users) accounts.ReleaseBefore(users[u + 1]);
  }
  user_first[n_users] = static_cast<uint32_t>(joined.size());
  std::vector<uint32_t> gstr(n_groups);
  for (size_t i = 0; i < n_groups; ++i) {
    // A private group's name is its user's, whose offset is known.
    const Served& g = served[i];
    gstr[i] = (g.source & kUserSource) != 0 ? ustr[g.source & ~kUserSource].name
                                            : strings.Add(served_name(g));
  }
  strings.Seal();
  // From here on names are read from the string area.
  std::vector<Ref>().swap(users);
  std::vector<uint8_t>().swap(chosen);
  accounts.clear();
  std::vector<uint32_t>().swap(group_of_name);
  std::vector<bool>().swap(in_sudo);
  // The layout. The strings come first, beside the header, so that the
  // strings most entries share (shells, mostly: the first accounts add
  // them) sit on the page every lookup reads anyway.
  const size_t strings_off = sizeof(trel_nss_header);
  const size_t strings_end = strings_off + strings.size();
  size_t at = Align4(strings_end);
  std::memset(area + strings.size(), 0, at - strings_end);
  const size_t users_off = at;
  at += n_users * sizeof(trel_nss_user);
  const size_t groups_off = at;
  at += n_groups * sizeof(trel_nss_group);
  const size_t members_off = at;
  at += member_count * 4;
  const size_t user_groups_off = at;
  at += member_count * 4;  // each membership shows on both sides
  const size_t user_name_hash_off = at;
  at += user_buckets * 4;
  const size_t user_id_hash_off = at;
  at += user_buckets * 4;
  const size_t group_name_hash_off = at;
  at += group_buckets * 4;
  const size_t group_id_hash_off = at;
  at += group_buckets * 4;
  const size_t total = at;
  if (total > kNoId) return base::Error("lookup index exceeds 4 GiB");

  // Each group's members, in user order: a stable counting sort by group.
  std::vector<uint32_t> group_first(n_groups + 1, 0);
  for (uint32_t g : joined) ++group_first[g + 1];
  for (size_t g = 0; g < n_groups; ++g) group_first[g + 1] += group_first[g];
  std::vector<uint32_t> members(member_count);
  {
    std::vector<uint32_t> next(group_first.begin(), group_first.end() - 1);
    for (size_t u = 0; u < n_users; ++u) {
      for (uint32_t m = user_first[u]; m < user_first[u + 1]; ++m) {
        members[next[joined[m]]++] = static_cast<uint32_t>(u);
      }
    }
  }

  // Record orders: users by uid, groups by gid; positions are remapped.
  const std::vector<uint32_t> user_order = OrderById(n_users, [&](size_t u) { return ids[u].uid; });
  std::vector<uint32_t> user_pos(n_users);
  for (size_t i = 0; i < user_order.size(); ++i) user_pos[user_order[i]] = static_cast<uint32_t>(i);
  const std::vector<uint32_t> group_order =
      OrderById(served.size(), [&](size_t g) { return served[g].gid; });
  std::vector<uint32_t> group_pos(served.size());
  for (size_t i = 0; i < group_order.size(); ++i) {
    group_pos[group_order[i]] = static_cast<uint32_t>(i);
  }
  const uint64_t seed = stamp.hash_seed ? *stamp.hash_seed : RandomSeed();
  auto name_hash = [&](uint32_t off) {
    const std::string_view name(area + off);
    return trel_nss_hash(seed, name.data(), name.size());
  };

  stats->users = n_users;
  stats->groups = n_groups;

  // The file, region by region in its order.
  return output(total, [&](const base::PieceWriter& write) -> base::Status {
    Emitter out(write);
    char header[sizeof(trel_nss_header)] = {};
    std::memcpy(header, TREL_NSS_MAGIC, TREL_NSS_MAGIC_SIZE);
    Put32(header, offsetof(trel_nss_header, version), TREL_NSS_VERSION);
    Put32(header, offsetof(trel_nss_header, header_size), sizeof(trel_nss_header));
    Put64(header, offsetof(trel_nss_header, file_size), total);
    Put32(header, offsetof(trel_nss_header, min_uid), std::max<uint32_t>(host.uid_min, 1));
    Put32(header, offsetof(trel_nss_header, min_gid), std::max<uint32_t>(host.gid_min, 1));
    Put64(header, offsetof(trel_nss_header, not_after), stamp.not_after);
    Put64(header, offsetof(trel_nss_header, hash_seed), seed);
    auto region = [&](size_t field, size_t off, size_t count) {
      Put32(header, field, static_cast<uint32_t>(off));
      Put32(header, field + 4, static_cast<uint32_t>(count));
    };
    region(offsetof(trel_nss_header, users), users_off, n_users);
    region(offsetof(trel_nss_header, groups), groups_off, n_groups);
    region(offsetof(trel_nss_header, members), members_off, member_count);
    region(offsetof(trel_nss_header, user_groups), user_groups_off, member_count);
    region(offsetof(trel_nss_header, strings), strings_off, strings.size());
    region(offsetof(trel_nss_header, user_name_hash), user_name_hash_off, user_buckets);
    region(offsetof(trel_nss_header, user_id_hash), user_id_hash_off, user_buckets);
    region(offsetof(trel_nss_header, group_name_hash), group_name_hash_off, group_buckets);
    region(offsetof(trel_nss_header, group_id_hash), group_id_hash_off, group_buckets);
    out.Bytes(std::string_view(header, sizeof(header)));
    out.Bytes(std::string_view(area, users_off - strings_off));

    // Users by uid, each with its run of user_groups.
    size_t run = 0;
    for (size_t i = 0; i < n_users; ++i) {
      const uint32_t u = user_order[i];
      const uint32_t count = user_first[u + 1] - user_first[u];
      for (uint32_t v : {ids[u].uid, ids[u].gid, ustr[u].name, ustr[u].gecos, ustr[u].home,
                         ustr[u].shell, static_cast<uint32_t>(run), count}) {
        out.Word(v);
      }
      run += count;
    }
    // Groups by gid, each with its run of members.
    run = 0;
    for (size_t i = 0; i < n_groups; ++i) {
      const uint32_t g = group_order[i];
      const uint32_t count = group_first[g + 1] - group_first[g];
      for (uint32_t v : {served[g].gid, gstr[g], static_cast<uint32_t>(run), count}) out.Word(v);
      run += count;
    }
    for (size_t i = 0; i < n_groups; ++i) {
      const uint32_t g = group_order[i];
      for (uint32_t m = group_first[g]; m < group_first[g + 1]; ++m) {
        out.Word(user_pos[members[m]]);
      }
    }
    // Each user's groups, ordered by gid (their positions).
    std::vector<uint32_t> scratch;
    for (size_t i = 0; i < n_users; ++i) {
      const uint32_t u = user_order[i];
      scratch.clear();
      for (uint32_t m = user_first[u]; m < user_first[u + 1]; ++m) {
        scratch.push_back(group_pos[joined[m]]);
      }
      std::sort(scratch.begin(), scratch.end());
      for (uint32_t g : scratch) out.Word(g);
    }
    // The hash tables, built one at a time as they are written.
    auto table = [&](const std::vector<uint32_t>& words) {
      for (uint32_t v : words) out.Word(v);
    };
    table(HashTable(n_users, [&](size_t i) { return name_hash(ustr[user_order[i]].name); }));
    table(HashTable(n_users,
                    [&](size_t i) { return trel_nss_hash_id(seed, ids[user_order[i]].uid); }));
    table(HashTable(n_groups, [&](size_t i) { return name_hash(gstr[group_order[i]]); }));
    table(HashTable(n_groups,
                    [&](size_t i) { return trel_nss_hash_id(seed, served[group_order[i]].gid); }));
    return out.Finish();
  });
}

}  // namespace

base::Result<Index> BuildIndex(AccountList accounts, const std::vector<ManagedGroup>& groups,
                               const HostAccounts& host, const SudoGroup& sudo,
                               const IndexStamp& stamp) {
  Index index;
  IndexStats stats;
  TREL_RETURN_IF_ERROR(
      MakeIndex(std::move(accounts), groups, host, sudo, stamp, &stats,
                [&index](size_t total, const PieceProducer& produce) -> base::Status {
                  index.data.reset(new char[total]);
                  index.size = total;
                  size_t at = 0;
                  return produce([&](std::string_view piece) {
                    std::memcpy(index.data.get() + at, piece.data(), piece.size());
                    at += piece.size();
                    return base::Status::Ok();
                  });
                }));
  index.users = stats.users;
  index.groups = stats.groups;
  index.left_out = std::move(stats.left_out);
  index.duplicates = std::move(stats.duplicates);
  index.sudoer_uids = std::move(stats.sudoer_uids);
  return index;
}

base::Result<WrittenIndex> WriteIndex(AccountList accounts, const std::vector<ManagedGroup>& groups,
                                      const HostAccounts& host, const SudoGroup& sudo,
                                      const std::string& path, base::TempFiles* temps,
                                      const IndexStamp& stamp) {
  std::optional<PendingFile> file;
  IndexStats stats;
  TREL_RETURN_IF_ERROR(MakeIndex(std::move(accounts), groups, host, sudo, stamp, &stats,
                                 [&](size_t, const PieceProducer& produce) -> base::Status {
                                   TREL_ASSIGN_OR_RETURN(PendingFile written,
                                                         PendingFile::Write(path, produce, temps));
                                   file = std::move(written);
                                   return base::Status::Ok();
                                 }));
  return WrittenIndex{std::move(*file),
                      stats.users,
                      stats.groups,
                      std::move(stats.left_out),
                      std::move(stats.duplicates),
                      std::move(stats.sudoer_uids)};
}

std::string LeftOutSummary(const std::vector<LeftOut>& left_out) {
  if (left_out.empty()) return "";
  constexpr size_t kNamed = 5;
  std::string line = fmt::format("lookup index leaves out {} {}: ", left_out.size(),
                                 left_out.size() == 1 ? "entry" : "entries");
  for (size_t i = 0; i < left_out.size() && i < kNamed; ++i) {
    if (i > 0) line += ", ";
    line += fmt::format("{:?} ({})", left_out[i].name, left_out[i].reason);
  }
  if (left_out.size() > kNamed) line += fmt::format(" and {} more", left_out.size() - kNamed);
  return line;
}

std::string DuplicateSummary(const std::vector<std::string>& duplicates) {
  if (duplicates.empty()) return "";
  constexpr size_t kNamed = 100;
  std::string line = "duplicate users in the lists: ";
  for (size_t i = 0; i < duplicates.size() && i < kNamed; ++i) {
    if (i > 0) line += ", ";
    line += duplicates[i];
  }
  if (duplicates.size() > kNamed) line += fmt::format(" and {} more", duplicates.size() - kNamed);
  return line;
}

uint64_t LeftOutDigest(const std::vector<LeftOut>& left_out) {
  if (left_out.empty()) return 0;
  std::vector<std::string> entries;
  entries.reserve(left_out.size());
  for (const LeftOut& e : left_out) entries.push_back(e.name + '\0' + e.reason);
  std::sort(entries.begin(), entries.end());
  // FNV-1a over the sorted entries, each ended by a NUL of its own.
  uint64_t h = 14695981039346656037ull;
  for (const std::string& e : entries) {
    for (const char c : e + '\0') {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  }
  return h == 0 ? 1 : h;
}

base::Result<PendingFile> PendingFile::Write(const std::string& path, std::string_view bytes,
                                             base::TempFiles* temps) {
  return Write(
      path, [bytes](const base::PieceWriter& write) { return write(bytes); }, temps);
}

base::Result<PendingFile> PendingFile::Write(
    const std::string& path,
    const std::function<base::Status(const base::PieceWriter& write)>& produce,
    base::TempFiles* temps) {
  TREL_ASSIGN_OR_RETURN(base::FileReplacement file,
                        base::FileReplacement::Begin(path, 0644, temps));
  TREL_RETURN_IF_ERROR(produce(file.Writer()));
  // The data goes to the disk from now on, while the access data file is
  // synced and put in place; Commit waits for it.
  file.StartWriteback();
  return PendingFile(std::move(file));
}

PendingFile::PendingFile(base::FileReplacement file) : file_(std::move(file)) {}
PendingFile::PendingFile(PendingFile&& o) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&& o) noexcept = default;
PendingFile::~PendingFile() = default;

namespace {

// The pieces RenewIndex copies the index in.
constexpr size_t kCopyPiece = size_t{1} << 20;

// Opens the file at `path` for MarkReplaced when it is an index of this
// version; otherwise (none there, or another kind of file) gives none.
base::UniqueFd OpenToReplace(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  struct stat st;
  char head[offsetof(trel_nss_header, version) + 4];
  uint32_t version = 0;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < sizeof(trel_nss_header) ||
      ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::memcmp(head, TREL_NSS_MAGIC, TREL_NSS_MAGIC_SIZE) != 0) {
    return base::UniqueFd();
  }
  std::memcpy(&version, head + offsetof(trel_nss_header, version), 4);
  if (le32toh(version) != TREL_NSS_VERSION) return base::UniqueFd();
  return fd;
}

// Sets the `replaced` word of the index open at `fd` (if any), which every
// process mapping it sees at its next lookup. Best effort: the new index is
// in place already, and a failing write to a page of a file that exists
// leaves nothing better to do.
void MarkReplaced(const base::UniqueFd& fd) {
  if (!fd) return;
  const uint32_t one = htole32(1);
  static_cast<void>(::pwrite(fd.get(), &one, sizeof one, offsetof(trel_nss_header, replaced)));
}

}  // namespace

base::Status PendingFile::Commit() {
  // Held from before the rename: afterwards the path names the new file.
  const base::UniqueFd replaced = OpenToReplace(file_.path());
  const base::Status committed = file_.Commit();
  // Marked whenever the rename took place, even when the directory's sync
  // then failed: the path names the new file either way.
  struct stat old_st, now_st;
  if (replaced && ::fstat(replaced.get(), &old_st) == 0 &&
      (::lstat(file_.path().c_str(), &now_st) != 0 || now_st.st_ino != old_st.st_ino ||
       now_st.st_dev != old_st.st_dev)) {
    MarkReplaced(replaced);
  }
  return committed;
}

base::Status RemoveIndex(const std::string& path) {
  const base::UniqueFd old = OpenToReplace(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Error::Path("unlink", path, errno);
  MarkReplaced(old);
  return base::Status::Ok();
}

base::Result<uint64_t> IndexNotAfter(const std::string& path) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::Error::Path("open", path, errno);
  char header[sizeof(trel_nss_header)];
  const ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
  if (n < 0) return base::Error::Path("read", path, errno);
  // The header alone, as trel_nss_open checks it, with the size it states.
  uint64_t size = 0;
  if (n == static_cast<ssize_t>(sizeof header)) {
    std::memcpy(&size, header + offsetof(trel_nss_header, file_size), 8);
    size = le64toh(size);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("fstat", path, errno);
  if (n != static_cast<ssize_t>(sizeof header) || !S_ISREG(st.st_mode) ||
      size != static_cast<uint64_t>(st.st_size) ||
      std::memcmp(header, TREL_NSS_MAGIC, TREL_NSS_MAGIC_SIZE) != 0) {
    return base::Error(path + ": not a lookup index of this version");
  }
  uint32_t version = 0;
  std::memcpy(&version, header + offsetof(trel_nss_header, version), 4);
  if (le32toh(version) != TREL_NSS_VERSION) {
    return base::Error(path + ": not a lookup index of this version");
  }
  uint64_t not_after = 0;
  std::memcpy(&not_after, header + offsetof(trel_nss_header, not_after), 8);
  return le64toh(not_after);
}

base::Result<PendingFile> RenewIndex(const std::string& path, uint64_t not_after,
                                     base::TempFiles* temps) {
  TREL_RETURN_IF_ERROR(IndexNotAfter(path).status());
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::Error::Path("open", path, errno);
  return PendingFile::Write(
      path,
      [&](const base::PieceWriter& write) -> base::Status {
        std::unique_ptr<char[]> buf(new char[kCopyPiece]);
        for (uint64_t at = 0;;) {
          const ssize_t n = ::pread(fd.get(), buf.get(), kCopyPiece, static_cast<off_t>(at));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return base::Error::Path("read", path, errno);
          if (n == 0) return base::Status::Ok();
          if (at == 0) {
            // A whole header: IndexNotAfter saw one, and the first read of a
            // regular file returns what it asks for up to its end.
            if (static_cast<size_t>(n) < sizeof(trel_nss_header)) {
              return base::Error(path + ": not a lookup index of this version");
            }
            Put32(buf.get(), offsetof(trel_nss_header, replaced), 0);
            Put64(buf.get(), offsetof(trel_nss_header, not_after), not_after);
          }
          TREL_RETURN_IF_ERROR(write(std::string_view(buf.get(), static_cast<size_t>(n))));
          at += static_cast<uint64_t>(n);
        }
      },
      temps);
}

}  // namespace trel::nssindex
