// The access data file: who may log in to this host and who may use sudo.
//
// Local login components read this file; its bytes are a contract with them.
// Marshal writes the JSON document with members in the order of the fields
// below, two spaces of indentation per level, no final newline.
#ifndef TREL_ACCESSFILE_HOST_DATA_H_
#define TREL_ACCESSFILE_HOST_DATA_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trel::accessfile {

// A managed POSIX group.
struct Group {
  std::string name;  // "name"
  uint32_t gid = 0;  // "gid"

  friend bool operator==(const Group&, const Group&) = default;
};

struct PosixAccount {
  bool primary = false;             // "primary"
  std::string username;             // "username"
  uint32_t uid = 0;                 // "uid"
  uint32_t gid = 0;                 // "gid"
  std::string home_dir;             // "homeDirectory"
  std::string shell;                // "shell"
  std::string operating_system;     // "operatingSystemType", always written
  std::string email;                // "email", left out when empty
  std::vector<std::string> groups;  // "groups", left out when empty

  friend bool operator==(const PosixAccount&, const PosixAccount&) = default;
};

struct LoginProfile {
  std::string name;                          // "name"
  std::vector<PosixAccount> posix_accounts;  // "posixAccounts"

  friend bool operator==(const LoginProfile&, const LoginProfile&) = default;
};

// The whole document.
struct HostData {
  std::vector<LoginProfile> users;           // "loginProfiles", [] when empty
  std::vector<LoginProfile> sudoers;         // "sudoers", [] when empty
  std::optional<std::vector<Group>> groups;  // "groups", null when absent

  friend bool operator==(const HostData&, const HostData&) = default;
};

// The document's bytes. Strings escape '"' and '\\', use \b \f \n \r \t,
// write other control characters, '<', '>', '&', U+2028 and U+2029 as
// \u00XX-style escapes and each invalid UTF-8 byte as \ufffd. Cannot fail.
std::string Marshal(const HostData& data);

// The same bytes, handed to `write` in pieces of a few tens of KiB, so that a
// large document never sits whole in memory. Stops at the first write that
// fails and returns its error.
base::Status MarshalTo(const HostData& data,
                       const std::function<base::Status(std::string_view piece)>& write);

// The same bytes again, for a document whose profiles are known one at a
// time: each is written as it comes and need not be kept. Call Profile for
// each user, EndUsers once, Profile for each sudoer, then Finish once;
// MarshalTo is this writer run over a whole HostData. The text goes to
// `write` in pieces of a few tens of KiB; the first write that fails stops
// the writing and its error comes back from that call and every later one.
// Not thread-safe.
class DocumentWriter {
 public:
  explicit DocumentWriter(std::function<base::Status(std::string_view piece)> write);
  ~DocumentWriter();
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  base::Status Profile(const LoginProfile& profile);
  base::Status EndUsers();
  // Writes the groups (null when absent) and hands over the rest.
  base::Status Finish(const std::optional<std::vector<Group>>& groups);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trel::accessfile

#endif  // TREL_ACCESSFILE_HOST_DATA_H_
