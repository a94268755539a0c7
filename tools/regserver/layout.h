// Where the development registration server keeps its files under the state
// directory:
//
//   ca.crt, ca.key               root CA; signs the server and client certificates
//   server.crt, server.key       the server's certificate (localhost, 127.0.0.1)
//   identity.crt, identity.key   a host identity for trying the tools
//   inventory.json               registered hosts and open sessions
//   requests.log                 one line per request served
//   hosts/<host ID>/users.json   answers of GET .../users (absent: 404)
//   hosts/<host ID>/sudoers.json answers of GET .../sudoers (absent: 404)
//   home/config/defaults.json    a configuration home pointing at this server
//   home/config/identity.json
//   home/identity/identity.crt   the home's identity certificate, where renewals go
//
// Files holding private keys have mode 0600.
#ifndef TREL_TOOLS_REGSERVER_LAYOUT_H_
#define TREL_TOOLS_REGSERVER_LAYOUT_H_

#include <string>

#include "base/path.h"

namespace trel::regserver {

class StateLayout {
 public:
  explicit StateLayout(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string CaCert() const { return File("ca.crt"); }
  std::string CaKey() const { return File("ca.key"); }
  std::string ServerCert() const { return File("server.crt"); }
  std::string ServerKey() const { return File("server.key"); }
  std::string IdentityCert() const { return File("identity.crt"); }
  std::string IdentityKey() const { return File("identity.key"); }
  std::string Inventory() const { return File("inventory.json"); }
  std::string RequestLog() const { return File("requests.log"); }
  std::string Home() const { return File("home"); }
  std::string HomeConfig() const { return base::JoinPath({dir_, "home", "config"}); }
  std::string HomeDefaults() const { return base::JoinPath({HomeConfig(), "defaults.json"}); }
  std::string HomeIdentity() const { return base::JoinPath({HomeConfig(), "identity.json"}); }
  std::string HomeIdentityDir() const { return base::JoinPath({dir_, "home", "identity"}); }
  std::string HomeIdentityCert() const {
    return base::JoinPath({HomeIdentityDir(), "identity.crt"});
  }
  // `host_id` must be a canonical UUID (no path elements).
  std::string HostFile(const std::string& host_id, const std::string& name) const {
    return base::JoinPath({dir_, "hosts", host_id, name});
  }

 private:
  std::string File(const char* name) const { return base::JoinPath({dir_, name}); }
  std::string dir_;
};

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_LAYOUT_H_
