#include "nssindex/writer.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/unique_fd.h"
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
// group file.
base::Status ReadAccountFile(const std::string& path, std::set<std::string, std::less<>>* names,
                             std::set<uint32_t>* ids) {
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

bool ValidShell(std::string_view shell) {
  if (shell.empty() || shell.front() != '/') return false;
  return std::none_of(shell.begin(), shell.end(), [](char c) {
    return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The GECOS field: the display name without the characters that would
// break a passwd line or its comma-separated subfields.
std::string Gecos(std::string_view text) {
  std::string out(text.substr(0, 256));
  for (char& c : out) {
    if (c == ':' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// (uint32_t)-1 stands for "no ID" in the calls that take IDs.
constexpr uint32_t kNoId = 0xffffffffu;

// The string area: each distinct string once.
class Strings {
 public:
  uint32_t Add(std::string_view s) {
    auto it = offsets_.find(std::string(s));
    if (it != offsets_.end()) return it->second;
    const auto off = static_cast<uint32_t>(std::min<size_t>(bytes_.size(), kNoId));
    bytes_.append(s);
    bytes_.push_back('\0');
    offsets_.emplace(std::string(s), off);
    return off;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::unordered_map<std::string, uint32_t> offsets_;
};

void Put32(std::string& out, size_t at, uint32_t v) {
  v = htole32(v);
  std::memcpy(out.data() + at, &v, 4);
}

void Put64(std::string& out, size_t at, uint64_t v) {
  v = htole64(v);
  std::memcpy(out.data() + at, &v, 8);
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
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == ':' || c == '/' || c == ',' || c == ' ' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
}

base::Result<HostAccounts> ReadHostAccounts(const HostPaths& paths) {
  HostAccounts host;
  TREL_RETURN_IF_ERROR(ReadAccountFile(paths.passwd, &host.user_names, &host.uids));
  TREL_RETURN_IF_ERROR(ReadAccountFile(paths.group, &host.group_names, &host.gids));
  ReadLoginDefs(paths.login_defs, &host);
  return host;
}

base::Result<Index> BuildIndex(const std::vector<Account>& accounts,
                               const std::vector<ManagedGroup>& groups, const HostAccounts& host,
                               const SudoGroup& sudo) {
  Index index;
  auto leave_out = [&index](std::string name, std::string reason) {
    index.left_out.push_back(LeftOut{std::move(name), std::move(reason)});
  };

  // The accounts served, in the order given.
  std::vector<const Account*> users;
  std::set<std::string_view> user_names;
  std::set<uint32_t> uids;
  for (const Account& a : accounts) {
    if (user_names.count(a.name) != 0) continue;  // one account per name
    const char* why = nullptr;
    if (!ValidName(a.name)) {
      why = "invalid name";
    } else if (host.user_names.count(a.name) != 0) {
      why = "name of a local user";
    } else if (a.uid < host.uid_min || a.uid == kNoId) {
      why = "uid below UID_MIN";
    } else if (host.uids.count(a.uid) != 0) {
      why = "uid of a local user";
    } else if (uids.count(a.uid) != 0) {
      why = "uid of another user";
    } else if (a.gid < host.gid_min || a.gid == kNoId) {
      why = "gid below GID_MIN";
    } else if (host.gids.count(a.gid) != 0) {
      why = "gid of a local group";
    } else if (!ValidHome(a.home)) {
      why = "invalid home directory";
    } else if (!ValidShell(a.shell)) {
      why = "invalid shell";
    }
    if (why != nullptr) {
      leave_out(a.name, why);
      continue;
    }
    user_names.insert(a.name);
    uids.insert(a.uid);
    users.push_back(&a);
  }

  // The groups served: the managed ones, then a private group for each user
  // whose GID none of them has.
  struct Served {
    std::string name;
    uint32_t gid;
    std::vector<uint32_t> members;  // positions in `users`
  };
  std::vector<Served> served;
  std::map<std::string, size_t, std::less<>> group_by_name;
  std::set<uint32_t> gids;
  const bool want_sudo = !sudo.name.empty();
  bool sudo_clash = false;  // a managed group has the sudo group's name or GID
  for (const ManagedGroup& g : groups) {
    const char* why = nullptr;
    if (want_sudo && (g.name == sudo.name || g.gid == sudo.gid)) sudo_clash = true;
    if (want_sudo && g.name == sudo.name) {
      why = "name of the sudo group";
    } else if (!ValidName(g.name)) {
      why = "invalid name";
    } else if (host.group_names.count(g.name) != 0) {
      why = "name of a local group";
    } else if (g.gid < host.gid_min || g.gid == kNoId) {
      why = "gid below GID_MIN";
    } else if (host.gids.count(g.gid) != 0) {
      why = "gid of a local group";
    } else if (group_by_name.count(g.name) != 0 || gids.count(g.gid) != 0) {
      why = "name or gid of another group";
    }
    if (why != nullptr) {
      leave_out("group " + g.name, why);
      continue;
    }
    group_by_name.emplace(g.name, served.size());
    gids.insert(g.gid);
    served.push_back(Served{g.name, g.gid, {}});
  }
  constexpr size_t kNoGroup = ~size_t{0};
  size_t sudo_pos = kNoGroup;
  if (want_sudo) {
    const char* why = nullptr;
    if (!ValidName(sudo.name)) {
      why = "invalid name";
    } else if (host.group_names.count(sudo.name) != 0) {
      why = "name of a local group";
    } else if (sudo.gid < host.gid_min || sudo.gid == kNoId) {
      why = "gid below GID_MIN";
    } else if (host.gids.count(sudo.gid) != 0) {
      why = "gid of a local group";
    } else if (sudo_clash) {
      why = "name or gid of a managed group";
    } else if (std::any_of(users.begin(), users.end(),
                           [&](const Account* a) { return a->gid == sudo.gid; })) {
      why = "gid of a user's primary group";
    }
    if (why != nullptr) {
      leave_out("group " + sudo.name, why);
    } else {
      sudo_pos = served.size();
      group_by_name.emplace(sudo.name, served.size());
      gids.insert(sudo.gid);
      served.push_back(Served{sudo.name, sudo.gid, {}});
    }
  }
  for (const Account* a : users) {
    if (gids.count(a->gid) != 0) continue;
    if (group_by_name.count(a->name) != 0 || host.group_names.count(a->name) != 0 ||
        (want_sudo && a->name == sudo.name)) {
      leave_out("group " + a->name, "private group name taken");
      continue;
    }
    group_by_name.emplace(a->name, served.size());
    gids.insert(a->gid);
    served.push_back(Served{a->name, a->gid, {}});
  }

  // Memberships, in the managed groups the users name.
  // The sudo group's members are the sudoers alone, whichever entry of
  // their name was served.
  std::set<std::string_view> sudoers;
  if (sudo_pos != kNoGroup) {
    for (const Account& a : accounts) {
      if (a.sudoer) sudoers.insert(a.name);
    }
  }
  std::vector<std::vector<uint32_t>> user_groups(users.size());
  for (size_t u = 0; u < users.size(); ++u) {
    std::vector<uint32_t>& mine = user_groups[u];
    auto join = [&](size_t pos) {
      const auto g = static_cast<uint32_t>(pos);
      if (std::find(mine.begin(), mine.end(), g) != mine.end()) return;
      mine.push_back(g);
      served[g].members.push_back(static_cast<uint32_t>(u));
    };
    for (const std::string& name : users[u]->groups) {
      auto it = group_by_name.find(name);
      if (it == group_by_name.end() || it->second == sudo_pos) continue;
      join(it->second);
    }
    if (sudoers.count(users[u]->name) != 0) join(sudo_pos);
  }

  // Record orders: users by uid, groups by gid; positions are remapped.
  std::vector<uint32_t> user_order(users.size());
  for (size_t i = 0; i < users.size(); ++i) user_order[i] = static_cast<uint32_t>(i);
  std::sort(user_order.begin(), user_order.end(),
            [&](uint32_t a, uint32_t b) { return users[a]->uid < users[b]->uid; });
  std::vector<uint32_t> user_pos(users.size());
  for (size_t i = 0; i < user_order.size(); ++i) user_pos[user_order[i]] = static_cast<uint32_t>(i);
  std::vector<uint32_t> group_order(served.size());
  for (size_t i = 0; i < served.size(); ++i) group_order[i] = static_cast<uint32_t>(i);
  std::sort(group_order.begin(), group_order.end(),
            [&](uint32_t a, uint32_t b) { return served[a].gid < served[b].gid; });
  std::vector<uint32_t> group_pos(served.size());
  for (size_t i = 0; i < group_order.size(); ++i) {
    group_pos[group_order[i]] = static_cast<uint32_t>(i);
  }

  size_t member_count = 0;
  for (const Served& g : served) member_count += g.members.size();

  // The string area, then the layout.
  Strings strings;
  struct UserStrings {
    uint32_t name, gecos, home, shell;
  };
  std::vector<UserStrings> ustr(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    const Account& a = *users[i];
    ustr[i] = {strings.Add(a.name), strings.Add(Gecos(a.gecos)), strings.Add(a.home),
               strings.Add(a.shell)};
  }
  std::vector<uint32_t> gstr(served.size());
  for (size_t i = 0; i < served.size(); ++i) gstr[i] = strings.Add(served[i].name);

  const size_t n_users = users.size();
  const size_t n_groups = served.size();
  size_t at = sizeof(trel_nss_header);
  const size_t users_off = at;
  at += n_users * sizeof(trel_nss_user);
  const size_t user_names_off = at;
  at += n_users * 4;
  const size_t groups_off = at;
  at += n_groups * sizeof(trel_nss_group);
  const size_t group_names_off = at;
  at += n_groups * 4;
  const size_t members_off = at;
  at += member_count * 4;
  const size_t user_groups_off = at;
  at += member_count * 4;  // each membership shows on both sides
  const size_t strings_off = at;
  at += strings.bytes().size();
  const size_t total = Align4(at);
  if (total > kNoId) return base::Error("lookup index exceeds 4 GiB");

  std::string& out = index.bytes;
  out.assign(total, '\0');
  std::memcpy(out.data(), TREL_NSS_MAGIC, TREL_NSS_MAGIC_SIZE);
  Put32(out, offsetof(trel_nss_header, version), TREL_NSS_VERSION);
  Put32(out, offsetof(trel_nss_header, header_size), sizeof(trel_nss_header));
  Put64(out, offsetof(trel_nss_header, file_size), total);
  auto region = [&](size_t field, size_t off, size_t count) {
    Put32(out, field, static_cast<uint32_t>(off));
    Put32(out, field + 4, static_cast<uint32_t>(count));
  };
  region(offsetof(trel_nss_header, users), users_off, n_users);
  region(offsetof(trel_nss_header, user_names), user_names_off, n_users);
  region(offsetof(trel_nss_header, groups), groups_off, n_groups);
  region(offsetof(trel_nss_header, group_names), group_names_off, n_groups);
  region(offsetof(trel_nss_header, members), members_off, member_count);
  region(offsetof(trel_nss_header, user_groups), user_groups_off, member_count);
  region(offsetof(trel_nss_header, strings), strings_off, strings.bytes().size());

  // Users by uid, each with its run of user_groups (ordered by gid).
  size_t run = 0;
  for (size_t i = 0; i < n_users; ++i) {
    const uint32_t u = user_order[i];
    const size_t r = users_off + i * sizeof(trel_nss_user);
    Put32(out, r + offsetof(trel_nss_user, uid), users[u]->uid);
    Put32(out, r + offsetof(trel_nss_user, gid), users[u]->gid);
    Put32(out, r + offsetof(trel_nss_user, name), ustr[u].name);
    Put32(out, r + offsetof(trel_nss_user, gecos), ustr[u].gecos);
    Put32(out, r + offsetof(trel_nss_user, home), ustr[u].home);
    Put32(out, r + offsetof(trel_nss_user, shell), ustr[u].shell);
    std::vector<uint32_t> mine;
    for (uint32_t g : user_groups[u]) mine.push_back(group_pos[g]);
    std::sort(mine.begin(), mine.end());
    Put32(out, r + offsetof(trel_nss_user, groups_first), static_cast<uint32_t>(run));
    Put32(out, r + offsetof(trel_nss_user, groups_count), static_cast<uint32_t>(mine.size()));
    for (uint32_t g : mine) Put32(out, user_groups_off + 4 * run++, g);
  }
  run = 0;
  for (size_t i = 0; i < n_groups; ++i) {
    const Served& g = served[group_order[i]];
    const size_t r = groups_off + i * sizeof(trel_nss_group);
    Put32(out, r + offsetof(trel_nss_group, gid), g.gid);
    Put32(out, r + offsetof(trel_nss_group, name), gstr[group_order[i]]);
    Put32(out, r + offsetof(trel_nss_group, members_first), static_cast<uint32_t>(run));
    Put32(out, r + offsetof(trel_nss_group, members_count),
          static_cast<uint32_t>(g.members.size()));
    for (uint32_t m : g.members) Put32(out, members_off + 4 * run++, user_pos[m]);
  }

  // The name orders.
  std::vector<uint32_t> by_name(n_users);
  for (size_t i = 0; i < n_users; ++i) by_name[i] = static_cast<uint32_t>(i);
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    return users[user_order[a]]->name < users[user_order[b]]->name;
  });
  for (size_t i = 0; i < n_users; ++i) Put32(out, user_names_off + 4 * i, by_name[i]);
  by_name.resize(n_groups);
  for (size_t i = 0; i < n_groups; ++i) by_name[i] = static_cast<uint32_t>(i);
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    return served[group_order[a]].name < served[group_order[b]].name;
  });
  for (size_t i = 0; i < n_groups; ++i) Put32(out, group_names_off + 4 * i, by_name[i]);

  std::memcpy(out.data() + strings_off, strings.bytes().data(), strings.bytes().size());
  index.users = n_users;
  index.groups = n_groups;
  return index;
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

base::Result<PendingFile> PendingFile::Write(const std::string& path, std::string_view bytes,
                                             base::TempFiles* temps) {
  PendingFile file;
  file.path_ = path;
  file.temp_ = base::NewTempName(path);
  base::UniqueFd fd;
  if (temps != nullptr) {
    TREL_ASSIGN_OR_RETURN(fd, temps->Create(file.temp_));
    file.temps_ = temps;
  } else {
    fd.reset(::open(file.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return base::Error::Path("open", file.temp_, errno);
  }
  if (::fchmod(fd.get(), 0644) != 0) return base::Error::Path("fchmod", file.temp_, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Path("write", file.temp_, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return base::Error::Path("fsync", file.temp_, errno);
  return file;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, std::string())), temps_(o.temps_) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    Discard();
    path_ = std::move(o.path_);
    temp_ = std::exchange(o.temp_, std::string());
    temps_ = o.temps_;
  }
  return *this;
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  if (temp_.empty()) return;
  if (temps_ != nullptr) {
    temps_->Discard(temp_);
  } else {
    ::unlink(temp_.c_str());
  }
  temp_.clear();
}

base::Status PendingFile::Commit() {
  if (temps_ != nullptr) {
    TREL_RETURN_IF_ERROR(temps_->Commit(temp_, path_));
  } else if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    return base::Error::Link("rename", temp_, path_, errno);
  }
  temp_.clear();
  // The rename is durable once the directory is.
  const std::string dir = base::DirName(path_);
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) static_cast<void>(::fsync(dfd.get()));
  return base::Status::Ok();
}

}  // namespace trel::nssindex
