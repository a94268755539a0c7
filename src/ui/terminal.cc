/*
 * Switches a terminal to raw input and, when needed, puts it in place of standard input, undoing
 * both later. Prepare fills the members only after every step has worked, so a failed attempt
 * cleans up on the spot and the destructor of the unfinished object finds nothing to undo. Both
 * Restore methods act once, which lets a caller restore early and read the status.
 */
#include "ui/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trel::ui {

base::Result<std::unique_ptr<RawMode>> RawMode::Enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::Error::Syscall("tcgetattr", errno);
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_oflag |= OPOST;  // keep "\n" meaning a new line on the same device
  // TCSAFLUSH also discards input not yet read, so keys typed earlier are dropped.
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return base::Error::Syscall("tcsetattr", errno);
  return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

RawMode::~RawMode() { (void)Restore(); }

base::Status RawMode::Restore() {
  if (restored_) return base::Status::Ok();
  // Set before the attempt, so the destructor does not retry a failed one.
  restored_ = true;
  if (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0) return base::Error::Syscall("tcsetattr", errno);
  return base::Status::Ok();
}

base::Result<std::unique_ptr<PreparedTerminal>> PreparedTerminal::Prepare(
    const std::string& tty_path) {
  std::unique_ptr<PreparedTerminal> t(new PreparedTerminal());
  if (::isatty(STDIN_FILENO) && (::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO))) {
    return t;
  }
  int fd = ::open(tty_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return base::Error::Wrap("error allocating terminal",
                             base::Error::Path("open", tty_path, errno));
  }
  auto raw = RawMode::Enable(fd);
  if (!raw.ok()) {
    ::close(fd);
    return base::Error::Wrap("error making raw terminal", raw.error());
  }
  int saved = ::dup(STDIN_FILENO);  // -1 when there was no standard input
  if (::dup2(fd, STDIN_FILENO) < 0) {
    // Saved first, since the cleanup calls below may overwrite errno.
    int err = errno;
    (void)(*raw)->Restore();
    ::close(fd);
    if (saved >= 0) ::close(saved);
    return base::Error::Wrap("error allocating terminal", base::Error::Syscall("dup2", err));
  }
  t->tty_fd_ = fd;
  t->saved_stdin_ = saved;
  t->raw_ = std::move(*raw);
  return t;
}

PreparedTerminal::~PreparedTerminal() { (void)Restore(); }

base::Status PreparedTerminal::Restore() {
  if (tty_fd_ < 0) return base::Status::Ok();
  base::Status status;
  if (saved_stdin_ >= 0) {
    if (::dup2(saved_stdin_, STDIN_FILENO) < 0) status = base::Error::Syscall("dup2", errno);
    ::close(saved_stdin_);
  } else {
    ::close(STDIN_FILENO);
  }
  // Runs even if dup2 failed, and before the close because it still needs the device's descriptor;
  // the first error is the one returned.
  base::Status mode = raw_->Restore();
  if (status.ok() && !mode.ok()) status = mode;
  ::close(tty_fd_);
  tty_fd_ = -1;
  saved_stdin_ = -1;
  return status;
}

}  // namespace trel::ui
