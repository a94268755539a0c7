// The terminal password prompter: reads from /dev/tty with echo off, so that
// a password never shows and never comes from a pipe by accident.
#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "crypto/pem/keys/options.h"

namespace trel::crypto::pem {
namespace {

// Restores the terminal settings however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
      struct termios t = saved_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      t.c_lflag |= ECHONL;
      active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
    }
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

constexpr size_t kMaxPassword = 4096;

}  // namespace

base::Result<crypto::SecretBytes> TerminalPasswordPrompter(std::string_view prompt) {
  base::UniqueFd fd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return base::Error::Wrap("error reading password: no terminal",
                             base::Error::Path("open", "/dev/tty", errno));
  }
  // Echo goes off (discarding earlier typeahead) before the prompt shows,
  // so nothing typed after the prompt is lost or echoed.
  EchoOff echo(fd.get());
  std::string text = std::string(prompt) + " ";
  if (write(fd.get(), text.data(), text.size()) < 0) {
    return base::Error::Wrap("error reading password",
                             base::Error::Path("write", "/dev/tty", errno));
  }
  crypto::SecretBytes buf(kMaxPassword);
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t r = read(fd.get(), &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      return base::Error::Wrap("error reading password",
                               base::Error::Path("read", "/dev/tty", errno));
    }
    if (r == 0 || c == '\n') break;
    if (n == buf.size()) return base::Error("error reading password: password too long");
    buf.data()[n++] = static_cast<uint8_t>(c);
    c = 0;
  }
  if (n > 0 && buf.data()[n - 1] == '\r') --n;
  buf.Truncate(n);
  return buf;
}

}  // namespace trel::crypto::pem
