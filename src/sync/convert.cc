#include "sync/convert.h"

#include <algorithm>

namespace trel::sync {

accessfile::LoginProfile ConvertUser(userlist::PosixUser& u, GroupMap& groups) {
  accessfile::PosixAccount account;
  account.primary = true;
  account.uid = u.uid;
  account.gid = u.gid;
  account.home_dir = u.home_dir.empty() ? "/home/" + u.username : std::move(u.home_dir);
  account.shell = u.shell.empty() ? "/bin/bash" : std::move(u.shell);

  size_t group_count = 0;
  for (const userlist::Group& g : u.user.groups) group_count += g.posix_groups.size();
  account.groups.reserve(group_count);
  for (userlist::Group& g : u.user.groups) {
    for (userlist::PosixGroup& pg : g.posix_groups) {
      if (pg.managed) groups.try_emplace(pg.gid, pg.name);
      account.groups.push_back(std::move(pg.name));
    }
  }
  for (userlist::Email& e : u.user.emails) {
    if (e.primary) {
      account.email = std::move(e.email);
      break;
    }
  }

  accessfile::LoginProfile profile;
  profile.name = u.username;
  account.username = std::move(u.username);
  profile.posix_accounts.push_back(std::move(account));
  return profile;
}

std::vector<accessfile::LoginProfile> convert(std::vector<userlist::PosixUser> users,
                                              GroupMap& groups) {
  std::vector<accessfile::LoginProfile> profiles;
  profiles.reserve(users.size());
  for (userlist::PosixUser& u : users) {
    profiles.push_back(ConvertUser(u, groups));
    u = userlist::PosixUser{};
  }
  return profiles;
}

std::vector<accessfile::Group> SortedGroups(const GroupMap& groups) {
  std::vector<accessfile::Group> out;
  out.reserve(groups.size());
  for (const auto& [gid, name] : groups) {
    // A negative ID is written as the unsigned value with the same bits.
    out.push_back(accessfile::Group{name, static_cast<uint32_t>(gid)});
  }
  std::sort(out.begin(), out.end(),
            [](const accessfile::Group& a, const accessfile::Group& b) { return a.gid < b.gid; });
  return out;
}

}  // namespace trel::sync
