#include "ui/writer.h"

#include <unistd.h>

#include <cerrno>

namespace trel::ui {

base::Result<size_t> BellSkipper::Write(std::string_view data) {
  if (data.size() == 1 && data[0] == '\a') return size_t{0};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Syscall("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Status BellSkipper::Close() {
  if (::close(fd_) != 0) return base::Error::Syscall("close", errno);
  return base::Status::Ok();
}

BellSkipper& Stderr() {
  static BellSkipper* w = new BellSkipper(STDERR_FILENO);
  return *w;
}

}  // namespace trel::ui
