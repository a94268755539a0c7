// Conversion of the server's user lists into access data records.
#ifndef TREL_SYNC_CONVERT_H_
#define TREL_SYNC_CONVERT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "userlist/posix_users.h"
#include "accessfile/host_data.h"

namespace trel::sync {

// The managed POSIX groups seen during one sync, by group ID.
using GroupMap = std::map<int32_t, std::string>;

// One login profile per user, in input order, each with exactly one primary
// account: home "/home/<username>" and shell "/bin/bash" when the server
// gives none, the address of the first primary e-mail, and the names of all
// the user's POSIX groups (managed or not, duplicates kept). Each managed
// group whose ID is not yet in `groups` is added to it, so the first managed
// name seen for an ID wins; unmanaged groups never claim an ID. Each user is
// freed as soon as it is converted.
std::vector<accessfile::LoginProfile> convert(std::vector<userlist::PosixUser> users,
                                              GroupMap& groups);

// The profile of one user, as convert makes it.
accessfile::LoginProfile ConvertUser(const userlist::PosixUser& user, GroupMap& groups);

// The same into `*profile`, whatever it held: its storage is reused, so that
// converting users one after another into one profile allocates next to
// nothing.
void ConvertUserInto(const userlist::PosixUser& user, GroupMap& groups,
                     accessfile::LoginProfile* profile);

// The map's groups ordered by the group ID as written (unsigned 32-bit),
// so that an unchanged server answer gives an unchanged file.
std::vector<accessfile::Group> SortedGroups(const GroupMap& groups);

}  // namespace trel::sync

#endif  // TREL_SYNC_CONVERT_H_
