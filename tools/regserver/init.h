// `trel-regserver init`: a new state directory with fresh certificates and a
// ready configuration home for the tools.
#ifndef TREL_TOOLS_REGSERVER_INIT_H_
#define TREL_TOOLS_REGSERVER_INIT_H_

#include <chrono>
#include <string>

#include "base/result.h"
#include "regserver/pki.h"

namespace trel::regserver {

struct InitOptions {
  std::string dir;
  // Port written into the configuration home's "ca-url"; `serve` rewrites it
  // with the port it really listens on.
  int port = 8443;
  // Replace the certificates of an already initialised directory.
  bool force = false;
  // The type of every key made (see ParseKeyType in pki.h).
  std::string key_type = "ec-p256";
  // The host identity certificate's lifetime from now (backdated by
  // HostBackdate); renewals keep it.
  std::chrono::nanoseconds cert_lifetime = kDefaultLifetime;
};

struct InitResult {
  std::string dir;      // absolute state directory
  std::string host_id;  // canonical UUID of the generated host identity
};

// Creates the directory (0700, with parents) and writes the files of
// StateLayout, with keys of `key_type` and certificates made by the software
// certificate authority (the toolkit's back-ends must be registered): a root
// CA; a server certificate for DNS localhost and IP 127.0.0.1; a client
// certificate whose first URI name is "urn:uuid:" plus a
// random UUID; home/config/defaults.json {"ca-url", "root"} and
// home/config/identity.json {"type": "mTLS", "crt", "key"}, all paths
// absolute, whose "crt" is home/identity/identity.crt (a copy of
// identity.crt, 0600): the file a renewal replaces, so that the tools
// present a renewed certificate. Fails without touching anything when the directory already holds
// a CA and `force` is not set.
base::Result<InitResult> InitStateDir(const InitOptions& options);

// Writes `url` as "ca-url" of the defaults file at `path`, keeping its other
// members and their order, in the layout of every file written here (two-space
// indentation, a final newline; '<', '>' and '&' escaped as \u003c...).
base::Status SetCaUrl(const std::string& path, const std::string& url);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_INIT_H_
