// The server's lists of the users and sudoers of a host, as JSON bodies.
//
// Reading rules: unknown keys are ignored; a key is matched exactly, else
// without regard to case; a missing key or null leaves the field empty, zero
// or false (so a null list reads as empty); a value of the wrong JSON type, a
// number that is not an integer within the field's range, or a null entry
// inside a list fails the whole body.
#ifndef TREL_SYNC_POSIX_USERS_H_
#define TREL_SYNC_POSIX_USERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::sync {

struct Email {
  std::string email;     // "email"
  bool primary = false;  // "primary"
};

struct PosixGroup {
  std::string name;      // "name"
  int32_t gid = 0;       // "gid"
  bool managed = false;  // "managed"
};

// A directory group and the POSIX groups it stands for.
struct Group {
  std::vector<PosixGroup> posix_groups;  // "posix_groups"
};

struct User {
  std::string display_name;  // "display_name"
  std::string given_name;    // "given_name"
  std::string family_name;   // "family_name"
  bool active = false;       // "active"
  std::vector<Email> emails;  // "emails"
  std::vector<Group> groups;  // "groups"
};

struct PosixUser {
  User user;             // "user"
  std::string username;  // "username"
  uint32_t uid = 0;      // "uid"
  uint32_t gid = 0;      // "gid"
  std::string shell;     // "shell"
  std::string home_dir;  // "home_dir"
};

// A whole response body.
struct PosixUsers {
  std::vector<PosixUser> posix_users;  // "posix_users"
};

// Decodes a body in one pass, filling the records as it reads: no parsed
// document is held besides them. Errors: the JSON parser's ("unexpected end
// of JSON input", "invalid JSON: ..."; bad syntax anywhere outranks every
// other error), the type and range errors of base/json.h naming the key, and
// `null entry in "<key>" at index <i>`. When a body has several errors, the
// one reported is the first in the order of the fields above.
base::Result<PosixUsers> DecodePosixUsers(std::string_view body);

}  // namespace trel::sync

#endif  // TREL_SYNC_POSIX_USERS_H_
