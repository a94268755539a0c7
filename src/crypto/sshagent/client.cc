#include "crypto/sshagent/client.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace trel::crypto::sshagent {
namespace {

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Syscall("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

base::Status ReadAll(int fd, char* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Syscall("read", errno);
    }
    if (n == 0) return base::Error("agent: connection closed");
    out += n;
    size -= static_cast<size_t>(n);
  }
  return base::Status::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Error::Path("dial unix", path, path.empty() ? ENOENT : ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::Syscall("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Error::Path("dial unix", path, errno);
  }
  return std::make_unique<Client>(std::move(fd));
}

base::Result<std::string> Client::Call(uint8_t type, std::string_view body) {
  if (body.size() + 1 > kMaxMessageLength) return base::Error("agent: request too large");
  TREL_RETURN_IF_ERROR(WriteAll(fd_.get(), Frame(type, body)));
  unsigned char len[4];
  TREL_RETURN_IF_ERROR(ReadAll(fd_.get(), reinterpret_cast<char*>(len), sizeof(len)));
  const uint32_t n =
      (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (n == 0 || n > kMaxMessageLength) {
    // The stream can no longer be trusted to be in step: drop it.
    fd_.reset();
    return base::Error(fmt::format("agent: answer length {} out of bounds", n));
  }
  std::string answer(n, '\0');
  if (auto s = ReadAll(fd_.get(), answer.data(), n); !s.ok()) {
    fd_.reset();
    return s.error();
  }
  return answer;
}

base::Result<std::vector<Identity>> Client::List() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_) return base::Error("agent: connection closed");
  auto answer = Call(kRequestIdentities, {});
  if (!answer.ok()) return answer.error();
  return DecodeIdentitiesAnswer(*answer);
}

base::Result<Signature> Client::Sign(const PublicKey& key, std::string_view data, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_) return base::Error("agent: connection closed");
  auto answer = Call(kSignRequest, EncodeSignRequest(key, data, flags));
  if (!answer.ok()) return answer.error();
  return DecodeSignResponse(*answer);
}

}  // namespace trel::crypto::sshagent
