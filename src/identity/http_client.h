// The transport behind Client: HTTP/1.1 over OpenSSL, one kept-alive
// connection per client, an HTTP proxy reached through CONNECT tunnels.
#ifndef TREL_IDENTITY_HTTP_CLIENT_H_
#define TREL_IDENTITY_HTTP_CLIENT_H_

#include <memory>

#include "base/url.h"
#include "identity/client.h"
#include "identity/identity.h"
#include "identity/proxy.h"

namespace trel::identity {

struct HttpClientOptions {
  base::Url ca_url;
  // Asked for the client certificate at each TLS handshake in which the
  // server requests one; empty: no client certificate is sent.
  ClientCertificateFunc certificate;
  // The only trusted roots; null: the system trust store.
  X509StorePtr roots;
};

// A client whose proxy is read from the environment when it is made. Fails
// only when OpenSSL cannot set up its TLS context ("error creating the TLS
// context: <reason>").
base::Result<std::unique_ptr<Client>> NewHttpClient(HttpClientOptions options);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_HTTP_CLIENT_H_
