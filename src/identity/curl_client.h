// The libcurl transport behind Client.
#ifndef TREL_IDENTITY_CURL_CLIENT_H_
#define TREL_IDENTITY_CURL_CLIENT_H_

#include <memory>
#include <string>

#include "base/url.h"
#include "identity/client.h"
#include "identity/identity.h"

namespace trel::identity {

struct CurlClientOptions {
  base::Url ca_url;
  // Asked for the client certificate at each TLS handshake in which the
  // server requests one; empty: no client certificate is sent.
  ClientCertificateFunc certificate;
  // The only trusted roots; null: the system trust store.
  X509StorePtr roots;
};

// A client on one libcurl easy handle (its connections are reused between
// requests). The proxy is read from the environment when the client is made.
std::unique_ptr<Client> NewCurlClient(CurlClientOptions options);

// The proxy settings a client takes from the environment.
struct ProxySettings {
  std::string proxy;     // HTTPS_PROXY, else https_proxy; empty: none
  std::string no_proxy;  // NO_PROXY, else no_proxy, plus the loopback hosts
};
ProxySettings ProxyFromEnvironment();

}  // namespace trel::identity

#endif  // TREL_IDENTITY_CURL_CLIENT_H_
