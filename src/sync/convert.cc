/*
 * Maps the server's users to login profiles and gathers their managed groups on the way. The
 * convert functions share one GroupMap, filled user by user; SortedGroups then turns it into the
 * list to be written, so it belongs after the last user.
 */
#include "sync/convert.h"

#include <algorithm>

namespace trel::sync {

void ConvertUserInto(const userlist::PosixUser& u, GroupMap& groups,
                     accessfile::LoginProfile* profile) {
  profile->name.assign(u.username);
  profile->posix_accounts.resize(1);
  accessfile::PosixAccount& account = profile->posix_accounts.front();
  account.primary = true;
  account.username.assign(u.username);
  account.uid = u.uid;
  account.gid = u.gid;
  if (u.home_dir.empty()) {
    account.home_dir.assign("/home/").append(u.username);
  } else {
    account.home_dir.assign(u.home_dir);
  }
  account.shell.assign(u.shell.empty() ? std::string_view("/bin/bash") : u.shell);
  account.operating_system.clear();

  size_t group_count = 0;
  for (const userlist::Group& g : u.user.groups) group_count += g.posix_groups.size();
  // Sized once from the count above, so that strings left from an earlier user are reused and
  // surplus ones dropped.
  account.groups.resize(group_count);
  size_t next = 0;
  for (const userlist::Group& g : u.user.groups) {
    for (const userlist::PosixGroup& pg : g.posix_groups) {
      // try_emplace leaves an existing entry alone, which keeps the first managed name for an ID.
      if (pg.managed) groups.try_emplace(pg.gid, pg.name);
      account.groups[next++].assign(pg.name);
    }
  }
  // Cleared first, or a reused profile would keep the previous user's address when this one has no
  // primary e-mail.
  account.email.clear();
  for (const userlist::Email& e : u.user.emails) {
    if (e.primary) {
      account.email.assign(e.email);
      break;
    }
  }
}

accessfile::LoginProfile ConvertUser(const userlist::PosixUser& u, GroupMap& groups) {
  accessfile::LoginProfile profile;
  ConvertUserInto(u, groups, &profile);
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
  // The map orders by signed ID, so -2 comes first there; written as 4294967294 it must come after
  // the positive IDs.
  std::sort(out.begin(), out.end(),
            [](const accessfile::Group& a, const accessfile::Group& b) { return a.gid < b.gid; });
  return out;
}

}  // namespace trel::sync
