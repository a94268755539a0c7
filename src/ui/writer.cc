/*
 * Passes prompt output straight to a descriptor but swallows a lone bell, so a list that rings on
 * an unknown key stays silent.
 */
#include "ui/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace trel::ui {

base::Result<size_t> BellSkipper::Write(std::string_view data) {
  if (data.size() == 1 && data[0] == '\a') return size_t{0};
  if (base::Status s = base::WriteAll(fd_, data, ""); !s.ok()) {
    // Rebuilt from the errno value alone, so the message names the call and no path.
    return base::Error::Syscall("write", s.error().sys_errno());
  }
  return data.size();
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
