/*
 * Opens a loopback socket through socket, bind, listen and getsockname, with a UniqueFd owning it
 * from the first step so that an early error return closes it.
 */
#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace trel::itest {

base::Result<SilentListener> SilentListener::Open() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::Syscall("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Error::Syscall("bind", errno);
  }
  if (::listen(fd.get(), 64) != 0) return base::Error::Syscall("listen", errno);
  // The chosen port is known only after bind; getsockname writes it over addr in network byte
  // order.
  socklen_t len = sizeof(addr);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error::Syscall("getsockname", errno);
  }
  return SilentListener(std::move(fd), ntohs(addr.sin_port));
}

std::string SilentListener::Url() const { return fmt::format("https://127.0.0.1:{}", port_); }

}  // namespace trel::itest
