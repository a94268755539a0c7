// The member names of the access data file, for its writer (host_data.h)
// and for the readers that take it apart.
#ifndef TREL_ACCESSFILE_NAMES_H_
#define TREL_ACCESSFILE_NAMES_H_

#include <string_view>

namespace trel::accessfile::names {

// The document: {"loginProfiles": [profile...], "sudoers": [profile...],
// "groups": [group...] or null}.
inline constexpr std::string_view kLoginProfiles = "loginProfiles";
inline constexpr std::string_view kSudoers = "sudoers";
inline constexpr std::string_view kGroups = "groups";

// A profile: {"name", "posixAccounts": [account...]}; a group: {"name", "gid"}.
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kPosixAccounts = "posixAccounts";

// An account: {"primary", "username", "uid", "gid", "homeDirectory", "shell",
// "operatingSystemType", "email" (left out when empty), "groups": [name...]
// (left out when empty)}.
inline constexpr std::string_view kPrimary = "primary";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kUid = "uid";
inline constexpr std::string_view kGid = "gid";
inline constexpr std::string_view kHomeDirectory = "homeDirectory";
inline constexpr std::string_view kShell = "shell";
inline constexpr std::string_view kOperatingSystemType = "operatingSystemType";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kAccountGroups = "groups";

}  // namespace trel::accessfile::names

#endif  // TREL_ACCESSFILE_NAMES_H_
