// A client of the SSH agent protocol on one Unix stream socket: list the
// agent's keys, ask it to sign.
//
// Every exchange (a request written and its answer read) has a time limit:
// an agent that accepts and never answers costs the caller that long, not
// forever. An exchange that fails half-way (time limit, short read, answer
// out of bounds) drops the connection, since a late answer would be read
// as the next one's; later calls fail with "agent: connection closed".
//
// Thread-safe: requests from several threads are serialised on the one
// connection (each request and its answer form one exchange).
#ifndef TREL_CRYPTO_SSHAGENT_CLIENT_H_
#define TREL_CRYPTO_SSHAGENT_CLIENT_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "crypto/sshagent/wire.h"

namespace trel::crypto::sshagent {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);

struct ClientOptions {
  // The longest one exchange may take; also bounds the connect of Dial.
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

class Client {
 public:
  // Connects to the agent socket at `path`. Errors: "dial unix <path>:
  // <errno text>" (an empty path fails the same way; an agent whose
  // backlog stays full past the time limit: "... resource temporarily
  // unavailable").
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& path,
                                                    ClientOptions options = {});

  explicit Client(base::UniqueFd fd, ClientOptions options = {})
      : fd_(std::move(fd)), options_(options) {}

  // The agent's keys with their comments, in the agent's order.
  base::Result<std::vector<Identity>> List();

  // A signature of `data` by `key`; `flags` 0 lets the agent choose the
  // algorithm for the key.
  base::Result<Signature> Sign(const PublicKey& key, std::string_view data, uint32_t flags = 0);

  // Both fail as the exchange does: "ssh agent did not answer within
  // <limit>" (the limit as base::FormatDuration writes it, "10s"), "agent:
  // connection closed", "agent: answer length <n> out of bounds", "agent:
  // request too large", "write: <errno text>", "read: <errno text>", or the
  // answer's decoding error.

 private:
  // Sends one framed request and reads the answer's body (bounded by
  // kMaxMessageLength), all within options_.timeout. Caller holds mu_.
  base::Result<std::string> Call(uint8_t type, std::string_view body);

  std::mutex mu_;
  base::UniqueFd fd_;
  const ClientOptions options_;
};

}  // namespace trel::crypto::sshagent

#endif  // TREL_CRYPTO_SSHAGENT_CLIENT_H_
