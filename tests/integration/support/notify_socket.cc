/*
 * Receives datagrams on a non-blocking Unix socket and stores them in one growing list. Bind
 * creates the socket, and Messages empties the kernel's queue into the list, which Count then
 * searches.
 */
#include "support/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace trel::itest {

base::Result<NotifySocket> NotifySocket::Bind(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Error::Syscall("socket", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof(addr.sun_path)) {
    return base::Error("bad socket name " + name);
  }
  // The zeroed address already supplies the terminating NUL, which the length below counts.
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  // An abstract name starts with a NUL in place of "@" and has no terminator, so "@trel" binds
  // with 5 name bytes; one more byte would be a different address.
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return base::Error::Path("bind", name, errno);
  }
  return NotifySocket(std::move(fd), name);
}

const std::vector<std::string>& NotifySocket::Messages() {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n < 0) break;
    messages_.emplace_back(buf, static_cast<size_t>(n));
  }
  return messages_;
}

int NotifySocket::Count(const std::string& message) {
  const std::vector<std::string>& all = Messages();
  return static_cast<int>(std::count(all.begin(), all.end(), message));
}

}  // namespace trel::itest
