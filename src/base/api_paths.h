// The paths of the registration server's interface, in one place for its
// clients (trel-ssh-ctl, the daemon) and the development server:
//
//   /1.0/ssh/hosts/<host ID>                  register, unregister
//   /1.0/ssh/hosts/<host ID>/users            the users of a host
//   /1.0/ssh/hosts/<host ID>/sudoers          its sudoers
//   ssh/sessions (relative to the base URL)   session reports
//   /1.0/ssh/sessions/substitute              reports on another's behalf
//
// Elements without slashes at either end, joined with base::JoinPath.
#ifndef TREL_BASE_API_PATHS_H_
#define TREL_BASE_API_PATHS_H_

#include <string_view>

namespace trel::base::api {

inline constexpr std::string_view kPrefix = "/1.0";
inline constexpr std::string_view kHosts = "ssh/hosts";
inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kSudoers = "sudoers";
inline constexpr std::string_view kSessions = "ssh/sessions";
inline constexpr std::string_view kSubstitute = "substitute";

}  // namespace trel::base::api

#endif  // TREL_BASE_API_PATHS_H_
