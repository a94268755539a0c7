// The server's lists of the users and sudoers of a host, as JSON bodies.
//
// Reading rules: unknown keys are ignored; a key names the field it equals,
// else the field it equals without regard to ASCII case; where several keys
// of one object name the same field, the last in the body wins; a missing
// key or null leaves the field empty, zero or false (so a null list reads as
// empty); a value of the wrong JSON type, a number that is not an integer
// within the field's range, or a null entry inside a list fails the whole
// body.
#ifndef TREL_USERLIST_POSIX_USERS_H_
#define TREL_USERLIST_POSIX_USERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::userlist {

struct Email {
  std::string email;     // "email"
  bool primary = false;  // "primary"

  bool operator==(const Email&) const = default;
};

struct PosixGroup {
  std::string name;      // "name"
  int32_t gid = 0;       // "gid"
  bool managed = false;  // "managed"

  bool operator==(const PosixGroup&) const = default;
};

// A directory group and the POSIX groups it stands for.
struct Group {
  std::vector<PosixGroup> posix_groups;  // "posix_groups"

  bool operator==(const Group&) const = default;
};

struct User {
  std::string display_name;   // "display_name"
  std::string given_name;     // "given_name"
  std::string family_name;    // "family_name"
  bool active = false;        // "active"
  std::vector<Email> emails;  // "emails"
  std::vector<Group> groups;  // "groups"

  bool operator==(const User&) const = default;
};

struct PosixUser {
  User user;             // "user"
  std::string username;  // "username"
  uint32_t uid = 0;      // "uid"
  uint32_t gid = 0;      // "gid"
  std::string shell;     // "shell"
  std::string home_dir;  // "home_dir"

  bool operator==(const PosixUser&) const = default;
};

// A whole response body.
struct PosixUsers {
  std::vector<PosixUser> posix_users;  // "posix_users"

  bool operator==(const PosixUsers&) const = default;
};

// The spare bytes a body needs past its end to be decoded in place.
inline constexpr size_t kBodyPadding = 64;

// Decodes a body in one pass, filling the records as it reads: no parsed
// document is held besides them, and a large body is indexed a window of
// users at a time (DecodePosixUsersInWindows). The body is JSON text as base::ParseJson
// takes it (an optional UTF-8 byte order mark; strings of valid UTF-8 with
// valid escapes; nothing after the value but whitespace, or a NUL byte and
// whatever follows it). Errors: the JSON parser's ("unexpected end of JSON
// input", "invalid JSON: ..."; bad syntax anywhere outranks every other
// error), the type and range errors of base/json.h naming the key, and
// `null entry in "<key>" at index <i>`. When a body has several errors, the
// one reported is the first in the order of the fields above.
//
// This form copies the body once; DecodePosixUsersInPlace does not.
base::Result<PosixUsers> DecodePosixUsers(std::string_view body);

// As DecodePosixUsers, reading `*body` where it is. Its text is as it was
// when it returns, but not meanwhile (a few of its bytes are overwritten
// while it is read): nothing else may read it concurrently. When its
// capacity is less than size() + kBodyPadding it grows (which copies it
// once), and the spare bytes are overwritten.
base::Result<PosixUsers> DecodePosixUsersInPlace(std::string* body);

// As DecodePosixUsers, reading the usual body (an object whose only member
// is "posix_users", a list of objects) in windows of at least
// `window_bytes` of users, each indexed and parsed on its own, so that the
// parser's index (4 bytes a token) stays small; 0 reads every body whole.
// The result never depends on the size: DecodePosixUsers reads bodies over
// 2 MiB in windows of 1 MiB, and tests compare readings made with other
// sizes.
base::Result<PosixUsers> DecodePosixUsersInWindows(std::string_view body, size_t window_bytes);

}  // namespace trel::userlist

#endif  // TREL_USERLIST_POSIX_USERS_H_
