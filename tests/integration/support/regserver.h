// Driving trel-regserver from tests: initialising a state directory, running
// the server on 127.0.0.1 with an ephemeral port, reading what it recorded,
// and writing configuration homes for the programs under test.
#ifndef TREL_TESTS_INTEGRATION_SUPPORT_REGSERVER_H_
#define TREL_TESTS_INTEGRATION_SUPPORT_REGSERVER_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "support/process.h"

namespace trel::itest {

// The trel-regserver program built with this tree.
std::string RegServerBinary();

// One line of the server's request log.
struct LoggedRequest {
  std::string method;
  std::string target;  // path with query, as the client sent it
  std::string path;    // target before "?"
  // Query pairs in the order sent, percent-decoded ("+" as a space).
  std::vector<std::pair<std::string, std::string>> query;
  int status = 0;
  std::string client;  // subject of the client certificate, e.g. "CN=..."

  bool Has(std::string_view key) const;
  // The value of the first pair with `key`; "" when absent.
  std::string Get(std::string_view key) const;
  // The keys in the order sent.
  std::vector<std::string> Keys() const;
};

// Parses the request log (lines "DATE TIME METHOD TARGET STATUS client=..").
// Error: a line that does not have that shape.
base::Result<std::vector<LoggedRequest>> ParseRequestLog(std::string_view text);

// A state directory made by `trel-regserver init`.
class RegServerState {
 public:
  explicit RegServerState(std::string dir, std::string host_id = "")
      : dir_(std::move(dir)), host_id_(std::move(host_id)) {}

  const std::string& dir() const { return dir_; }
  // The canonical UUID of the generated host identity.
  const std::string& host_id() const { return host_id_; }
  std::string CaCert() const { return dir_ + "/ca.crt"; }
  std::string IdentityCert() const { return dir_ + "/identity.crt"; }
  std::string IdentityKey() const { return dir_ + "/identity.key"; }
  // The configuration home made by init (pass it as TRELPATH).
  std::string Home() const { return dir_ + "/home"; }
  // The certificate the identity record of Home() names: the file renewals
  // replace.
  std::string HomeIdentityCert() const { return Home() + "/identity/identity.crt"; }
  // Where GET /1.0/ssh/hosts/{id}/{name} is answered from ("users", "sudoers").
  std::string HostListFile(const std::string& host_id, const std::string& name) const;

 private:
  std::string dir_;
  std::string host_id_;
};

// Runs `trel-regserver init DIR` (plus `extra_args`). Error: the run's
// description when it does not exit 0.
base::Result<RegServerState> InitRegServer(const std::string& dir,
                                           const std::vector<std::string>& extra_args = {});

// A running trel-regserver. Stopped (SIGTERM, then SIGKILL) when destroyed.
class RegServer {
 public:
  // Runs InitRegServer(dir), then Start(state, serve_args).
  static base::Result<std::unique_ptr<RegServer>> Start(
      const std::string& dir, const std::vector<std::string>& serve_args = {});
  // Starts `serve --state DIR --listen 127.0.0.1:0 --port-file DIR/port`
  // with `serve_args` appended over an initialised state directory, and
  // waits up to 30 s for the port. The server's standard output and error go
  // to DIR/serve.out and DIR/serve.err. Error: the server not coming up
  // (with what it printed).
  static base::Result<std::unique_ptr<RegServer>> Start(
      RegServerState state, const std::vector<std::string>& serve_args = {});

  const RegServerState& state() const { return state_; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>", also the ca-url of state().Home().
  std::string Url() const;

  // The requests served so far, in order.
  base::Result<std::vector<LoggedRequest>> Requests() const;
  // The inventory document (an empty object before the first change).
  base::Result<base::Json> Inventory() const;

  // Stops the server with SIGTERM and reports how it ended.
  ProcessResult Stop();

 private:
  RegServer(RegServerState state, std::unique_ptr<BackgroundProcess> process, int port)
      : state_(std::move(state)), process_(std::move(process)), port_(port) {}

  RegServerState state_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_;
};

// The files of a configuration home for the programs under test.
struct ConfigHome {
  std::string ca_url;
  std::string root;  // "root" of defaults.json
  std::string type = "mTLS";
  std::string crt;
  std::string key;
};

// Writes HOME/config/defaults.json and HOME/config/identity.json.
base::Status WriteConfigHome(const std::string& home, const ConfigHome& files);

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_SUPPORT_REGSERVER_H_
