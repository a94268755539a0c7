// A client of the SSH agent protocol on one Unix stream socket: list the
// agent's keys, ask it to sign.
//
// Thread-safe: requests from several threads are serialised on the one
// connection (each request and its answer form one exchange).
#ifndef TREL_CRYPTO_SSHAGENT_CLIENT_H_
#define TREL_CRYPTO_SSHAGENT_CLIENT_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "crypto/sshagent/wire.h"

namespace trel::crypto::sshagent {

class Client {
 public:
  // Connects to the agent socket at `path`. Errors: "dial unix <path>:
  // <errno text>" (an empty path fails the same way).
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& path);

  explicit Client(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The agent's keys with their comments, in the agent's order.
  base::Result<std::vector<Identity>> List();

  // A signature of `data` by `key`; `flags` 0 lets the agent choose the
  // algorithm for the key.
  base::Result<Signature> Sign(const PublicKey& key, std::string_view data, uint32_t flags = 0);

 private:
  // Sends one framed request and reads the answer's body (bounded by
  // kMaxMessageLength). Caller holds mu_.
  base::Result<std::string> Call(uint8_t type, std::string_view body);

  std::mutex mu_;
  base::UniqueFd fd_;
};

}  // namespace trel::crypto::sshagent

#endif  // TREL_CRYPTO_SSHAGENT_CLIENT_H_
