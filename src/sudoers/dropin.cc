/*
 * Turns a list of UIDs into a sudoers file and installs it so that a reader finds either the old
 * file or a complete, checked new one. UpdateDropIn drives the rest: DropInText builds the text,
 * which is compared with the file in place; WriteAll then fills a temporary file, and RunVisudo
 * must accept it before the rename. A failure before the rename leaves the target as it was. An
 * empty list skips all this and just removes the file.
 */
#include "sudoers/dropin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/unique_fd.h"

extern char** environ;

namespace trel::sudoers {

namespace {

// The exit status of `visudo -cf file`, its output discarded; 127 when it
// could not be started.
int RunVisudo(const std::string& visudo, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to non-const char, so the arguments are copied into local strings that
  // outlive the spawn call.
  std::string arg0 = visudo, arg1 = "-cf", arg2 = file;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, visudo.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137. That is never 0,
  // so the caller treats it as a refusal.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

base::Status WriteAll(int fd, const std::string& temp, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Path("write", temp, errno);
    // write may take just part of the text: if 60 of 100 bytes went out, the next round sends the
    // other 40.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

}  // namespace

std::string DropInText(const std::vector<uint32_t>& uids) {
  std::string text =
      "# Written by trel-ssh-metadata at each sync that changes it: the users the\n"
      "# Varnel SSH access service lists as sudoers for this host, by UID. Edits are\n"
      "# lost; see trel-ssh-metadata(8), -sudoers-file.\n";
  for (uint32_t uid : uids) text += fmt::format("#{} ALL=(ALL:ALL) NOPASSWD: ALL\n", uid);
  return text;
}

base::Result<bool> UpdateDropIn(const std::string& path, const std::vector<uint32_t>& uids,
                                base::TempFiles* temps, const std::string& visudo) {
  if (uids.empty()) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return base::Error::Path("unlink", path, errno);
  }
  const std::string text = DropInText(uids);
  // A failed read, as of a missing file, is no error here: it counts as different text and the
  // file is written anew.
  if (base::Result<std::string> old = base::ReadFile(path, text.size() + 1);
      old.ok() && *old == text) {
    return false;
  }
  const std::string temp = base::NewTempName(path);
  base::UniqueFd fd;
  if (temps != nullptr) {
    TREL_ASSIGN_OR_RETURN(fd, temps->Create(temp));
  } else {
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return base::Error::Path("open", temp, errno);
  }
  // Gone on every way out but the rename.
  auto discard = [&] {
    fd.reset();
    if (temps != nullptr) {
      temps->Discard(temp);
    } else {
      ::unlink(temp.c_str());
    }
  };
  base::Status s = WriteAll(fd.get(), temp, text);
  if (s.ok() && ::fchmod(fd.get(), 0440) != 0) s = base::Error::Path("fchmod", temp, errno);
  // Synced before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  if (s.ok() && ::fsync(fd.get()) != 0) s = base::Error::Path("fsync", temp, errno);
  if (s.ok()) {
    if (const int rc = RunVisudo(visudo, temp); rc != 0) {
      s = base::Error(fmt::format("{} -cf {} failed (exit status {})", visudo, temp, rc));
    }
  }
  if (!s.ok()) {
    discard();
    return s.error();
  }
  fd.reset();
  if (temps != nullptr) {
    if (base::Status c = temps->Commit(temp, path); !c.ok()) {
      temps->Discard(temp);
      return c.error();
    }
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Error::Link("rename", temp, path, err);
  }
  const std::string dir = base::DirName(path);
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. A failure is ignored since the new file is already in place,
  // and the result is still "changed".
  if (dfd) static_cast<void>(::fsync(dfd.get()));
  return true;
}

}  // namespace trel::sudoers
