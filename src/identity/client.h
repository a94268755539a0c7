// The identity client: the HTTPS client of src/http bound to the
// registration server's base URL ("ca-url" of defaults.json), trusting the
// roots of its "root" file, and authenticating with the host's mutual-TLS
// identity (the key pair is reloaded from disk at each handshake,
// intermediates included).
#ifndef TREL_IDENTITY_CLIENT_H_
#define TREL_IDENTITY_CLIENT_H_

#include <memory>

#include "base/result.h"
#include "base/url.h"
#include "http/client.h"
#include "identity/identity.h"
#include "ossl/handles.h"

namespace trel::identity {

// Reads defaults.json (paths.defaults_file) and the identity, and builds a new
// client. Errors, in order: "error reading <defaults>: ...", "error
// unmarshaling <defaults>: ...", "error validating <defaults>: missing or
// invalid `ca-url` property" (or `root`), "error validating <defaults>:
// <url parse error>", LoadDefaultIdentity's errors unchanged, "error
// validating <identity file>: <Validate error>", "unsupported identity
// <kind>: only mTLS is currently supported", "error loading <root>: <read
// error>", and http::NewClient's.
//
// After each request of the client that succeeds (a 2xx answer), the client
// calls ConfirmRenewedCertificate (with `paths`) and the leaf it last presented, so that
// the certificate a renewal replaced is removed once the renewed one has
// been used.
base::Result<std::unique_ptr<http::Client>> LoadClient(const Paths& paths);

// The registration server as defaults.json names it: the base URL and the
// pool of the root file (null: the system store, when the file holds no
// certificate).
struct ServerConfig {
  base::Url ca_url;
  ossl::X509StorePtr roots;
};

// Reads defaults.json and its root file. Errors: LoadClient's for those two
// files, in the same words.
base::Result<ServerConfig> LoadServerConfig(const Paths& paths);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_CLIENT_H_
