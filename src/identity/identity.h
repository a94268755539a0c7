// The host identity record ("identity.json"): which certificate and key the
// host authenticates with, and the operations on it.
//
// Records are immutable after loading and may be shared between threads.
#ifndef TREL_IDENTITY_IDENTITY_H_
#define TREL_IDENTITY_IDENTITY_H_

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "ossl/handles.h"
#include "crypto/pem/certificate.h"

namespace trel::base {
class TempFiles;
}  // namespace trel::base

namespace trel::identity {

using ossl::EvpPkeyPtr;
using ossl::X509StorePtr;

// The key pair as the TLS layer uses it; empty for an identity of the empty
// kind.
using http::TlsCertificate;

// Loads a key pair like a standard TLS loader: the certificate file as PEM
// CERTIFICATE blocks (the first is the leaf), the key file as one PEM private
// key (PKCS #1, SEC 1 or PKCS #8), and checks that the key matches the leaf.
// Errors are the loader's own (e.g. "tls: failed to find any PEM data in
// certificate input", "tls: private key does not match public key").
base::Result<TlsCertificate> LoadX509KeyPair(const std::string& cert_file,
                                             const std::string& key_file);

// Called at each TLS client handshake for a client certificate.
using http::ClientCertificateFunc;

// The renewal answer.
struct SignResponse {
  std::optional<crypto::pem::Certificate> server;  // "crt"
  std::optional<crypto::pem::Certificate> ca;      // "ca"
  std::vector<crypto::pem::Certificate> chain;     // "certChain"
};

// What a renewal connection is given: the current key pair as its only
// client certificate, the renewer's roots, TLS 1.2 at the lowest, and the
// proxy from the environment.
struct RenewTransport {
  const TlsCertificate* certificate = nullptr;
  X509_STORE* roots = nullptr;  // not owned; may be null (system store)
  int min_tls_version = TLS1_2_VERSION;
};

// Supplied by whoever renews the certificate.
class Renewer {
 public:
  virtual ~Renewer() = default;
  // The roots the renewal connection trusts; null for the system store.
  virtual X509_STORE* GetRootCAs() = 0;
  virtual base::Result<SignResponse> Renew(const RenewTransport& transport) = 0;
};

// Where the host's identity files are. Identity does not know where the
// configuration home is: each program makes this once from its own and
// passes it to what reads or writes the files; tests make their own.
struct Paths {
  std::string identity_dir;   // the directory of the certificate a renewal replaces
  std::string identity_file;  // the identity record ("identity.json")
  std::string defaults_file;  // the server's settings ("defaults.json")

  // identity_dir/identity.crt: the file a renewal replaces.
  std::string RenewedCertificate() const;
  // RenewedCertificate() + ".previous": the certificate a renewal replaced,
  // kept until the renewed one has been used.
  std::string PreviousCertificate() const;
};

struct Identity {
  std::string type;         // "type"
  std::string certificate;  // "crt"
  std::string key;          // "key"
  std::string host;         // "host", omitted when empty
  std::string root;         // "root", omitted when empty

  // "", "mTLS", "tTLS", or the type exactly as written when unsupported.
  std::string Kind() const;

  // Errors: "identity.crt cannot be empty", "identity.key cannot be empty",
  // "tunnel.host cannot be empty", "tunnel.key cannot be empty",
  // "unsupported identity type <type>", and the fileExists errors.
  // Inspects only the record and the file system; reads no file.
  base::Status Validate() const;

  // The key pair with a validity check (one minute of allowance before
  // not-before). Errors: "unsupported identity type <type>", "error creating
  // identity certificate: <loader error>", "certificate is not yet valid",
  // "certificate is already expired". Empty for the empty kind.
  base::Result<TlsCertificate> TLSCertificate() const;

  // A callback that reloads the key pair from disk at each call; failure:
  // "error loading identity certificate: <loader error>". No time check.
  ClientCertificateFunc GetClientCertificateFunc() const;

  // The pool of the Root file; null with no error when Root is empty.
  // Errors: "error reading identity root: <read error>", "error pasing
  // identity root: <root> does not contain any certificate".
  base::Result<X509StorePtr> GetCertPool() const;

  // Renews the certificate through `renewer` and writes the new chain to
  // paths.RenewedCertificate() (0600, replaced atomically). Does nothing for
  // the empty kind.
  //
  // Nothing is written unless the answer passes CheckCertificate against
  // the current key pair: the same key, the same host ID (HostIdOf), valid
  // now, ending later than the current certificate, and chaining to
  // renewer.GetRootCAs() through the answer's chain; else "renewed
  // certificate rejected: <CertificateVerdict reason>". The file being
  // replaced is first copied to paths.PreviousCertificate() (0600, atomically),
  // where it stays until ConfirmRenewedCertificate removes it.
  //
  // Other errors: "unsupported identity type <type>", TLSCertificate's and
  // the renewer's unchanged, "error encoding identity certificate: renewal
  // answer is missing a certificate", "error reading the host ID of the
  // current certificate: <cause>", "invalid notAfter time in certificate:
  // <cause>" (the current one), "error keeping the previous identity
  // certificate: <cause>", "error writing identity certificate: <cause>".
  // Temporary files are recorded in `temps` while they exist, when given.
  base::Status Renew(Renewer& renewer, const Paths& paths, base::TempFiles* temps = nullptr) const;
};

// Succeeds when `path` exists (following symbolic links) and is not a
// directory; readability is not checked. Errors: "error reading <path>: stat
// <path>: <errno text>", "error reading <path>: file is a directory".
base::Status fileExists(const std::string& path);

// A pool holding `certs`; every certificate in it is a trust anchor, as a
// root is, even when it is not self-signed.
X509StorePtr NewCertPool(const std::vector<crypto::pem::Certificate>& certs);

// Reads a record. Errors: "error reading <path>: <read error>", "error
// unmarshaling <path>: <decoder error>"; a file holding the literal null is
// "error unmarshaling <path>: no identity record".
base::Result<Identity> LoadIdentity(const std::string& path);
// LoadIdentity(paths.identity_file).
base::Result<Identity> LoadDefaultIdentity(const Paths& paths);

// Called after a request that succeeded (a 2xx answer) over a connection on
// which `presented_leaf_der` was the client certificate: when that is the
// leaf of paths.RenewedCertificate(), the renewed certificate has been
// used, and paths.PreviousCertificate() is removed. Best effort and silent: a
// failure leaves the file for the next time (or for the administrator).
// LoadClient's clients call it themselves. Thread-safe.
void ConfirmRenewedCertificate(const Paths& paths, const std::string& presented_leaf_der);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_IDENTITY_H_
