/*
 * Looks a user up in the index file and prints the name when the index serves it. The file is
 * opened first and checked through its descriptor, then mapped and searched, and a passwd line of
 * the same name overrides a hit. An index that fails a check is an error, while a user who is not
 * served is an empty optional, which prints nothing.
 */
#include "ctl/principals.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/file.h"
#include "base/unique_fd.h"
#include "nssindex/reader.h"
#include "nssindex/writer.h"

namespace trel::ctl {

namespace {

// A path set in `paths` wins over the environment, and a variable set to the empty string counts
// as unset.
std::string IndexPath(const PrincipalsPaths& paths) {
  if (!paths.index.empty()) return paths.index;
  // As the module: a setuid caller always reads the default.
  const char* env = ::secure_getenv(nssindex::kIndexFileVariable);
  return env != nullptr && env[0] != '\0' ? std::string(env) : nssindex::kDefaultIndexFile;
}

// A read-only mapping, unmapped when it goes.
class Mapping {
 public:
  // Takes over a mapping that succeeded: the destructor unmaps without a test, so MAP_FAILED must
  // not get here. Copying is deleted because two owners would unmap twice.
  Mapping(void* base, size_t size) : base_(base), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(base_, size_); }
  const void* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  void* base_;
  size_t size_;
};

// Whether the passwd file at `text` has a line for `user`.
bool HasLine(std::string_view text, std::string_view user) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a final newline `end` is npos and substr takes the rest, so the last line is still
    // compared.
    const std::string_view line = text.substr(0, end);
    // The colon must follow the name at once: "bob" matches "bob:x:1000" but not "bobby:x:1001".
    // The strict size test keeps the index in range.
    if (line.size() > user.size() && line.substr(0, user.size()) == user &&
        line[user.size()] == ':') {
      return true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::string>> PrincipalFor(const std::string& user,
                                                      const PrincipalsPaths& paths) {
  const std::string path = IndexPath(paths);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the file type check
  // then refuses. The checks use this descriptor, not the path, so the file checked is the file
  // mapped.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return base::Error::Path("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("fstat", path, errno);
  // Whoever can write the index chooses who logs in: only root may.
  if (!S_ISREG(st.st_mode)) {
    return base::Error(fmt::format("lookup index {} is not a regular file", path));
  }
  if (st.st_uid != paths.owner) {
    return base::Error(fmt::format("lookup index {} is not owned by root (uid {})", path,
                                   static_cast<unsigned>(st.st_uid)));
  }
  // Mode 0644 passes; 0664 has the group write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Error(fmt::format("lookup index {} is writable by group or others (mode 0{:o})",
                                   path, static_cast<unsigned>(st.st_mode & 07777)));
  }
  // mmap rejects a length of zero, so an empty file is reported here as not valid.
  if (st.st_size <= 0) return base::Error(fmt::format("lookup index {} is not valid", path));
  void* base =
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (base == MAP_FAILED) return base::Error::Path("mmap", path, errno);
  const Mapping map(base, static_cast<size_t>(st.st_size));
  trel_nss_index idx{};
  if (trel_nss_open(&idx, map.data(), map.size()) != 0) {
    return base::Error(fmt::format("lookup index {} is not valid", path));
  }
  trel_nss_user_view view{};
  // c_str() ends at the first NUL byte, so the whole name is compared again with the one found. A
  // failed lookup, UID 0 and a differing name all mean "not served", not an error.
  if (trel_nss_user_by_name(&idx, user.c_str(), &view) != 0 || view.uid == 0 || user != view.name) {
    return std::optional<std::string>();
  }
  // An account of the host's own, made since the index was written, is
  // the one sshd logs into: never the service's.
  TREL_ASSIGN_OR_RETURN(const std::string passwd, base::ReadFile(paths.passwd));
  if (HasLine(passwd, user)) return std::optional<std::string>();
  return std::optional<std::string>(user);
}

base::Status principalsAction(cli::Context& ctx, const PrincipalsPaths& paths) {
  if (ctx.Args().size() != 1) {
    return base::Error(fmt::format("'{} principals' requires exactly one argument, the user name",
                                   ctx.HelpName()));
  }
  TREL_ASSIGN_OR_RETURN(const std::optional<std::string> principal,
                        PrincipalFor(ctx.Args().front(), paths));
  if (principal) ctx.out() << *principal << "\n";
  ctx.out().flush();
  return base::Status::Ok();
}

}  // namespace trel::ctl
