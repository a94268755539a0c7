// TLS options as an authority server hands them out: version and cipher-suite
// names, and their translation into OpenSSL SSL_CTX settings.
//
// The version and cipher-suite tables are constant; every function here is
// pure (or touches only the SSL_CTX it is given) and thread-safe.
#ifndef TREL_CRYPTO_TLS_TLS_OPTIONS_H_
#define TREL_CRYPTO_TLS_TLS_OPTIONS_H_

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "ossl/handles.h"

namespace trel::crypto::tls {

// A TLS version as a number: 1.0, 1.1, 1.2, 1.3, and 0 meaning TLS 1.3.
class TLSVersion {
 public:
  TLSVersion() = default;
  TLSVersion(double v) : v_(v) {}  // NOLINT: a number is its natural form

  double number() const { return v_; }
  // Error: "%f is not a valid tls version" (six decimals, e.g. "1.400000").
  base::Status Validate() const;
  // The protocol identifier (0x0301 to 0x0304); 0 outside the table.
  uint16_t Value() const;
  // "1.0" to "1.3"; "unexpected value: %f" outside the table (0 reads "1.3").
  std::string String() const;

 private:
  double v_ = 0;
};

// Cipher-suite names ("TLS_AES_128_GCM_SHA256", ...), 27 accepted.
class CipherSuites : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // Error on the first unknown name: "%s is not a valid cipher suite".
  base::Status Validate() const;
  // The IANA identifiers, in order; 0 for an unknown name.
  std::vector<uint16_t> Value() const;
};

using SslCtxPtr = ossl::SslCtxPtr;

struct TLSOptions {
  CipherSuites cipher_suites;  // "cipherSuites"
  TLSVersion min_version;      // "minVersion"
  TLSVersion max_version;      // "maxVersion"
  bool renegotiation = false;  // "renegotiation"

  // Sets `ctx` up: the listed suites that this OpenSSL offers (TLS 1.2 and
  // earlier through the cipher list, TLS 1.3 through the suite list; an empty
  // list keeps OpenSSL's defaults), the version bounds (0 outside the table:
  // OpenSSL's default), and renegotiation: secure renegotiation accepted when
  // true, refused (SSL_OP_NO_RENEGOTIATION) when false. Error: "error
  // configuring tls: <OpenSSL error>".
  base::Status Apply(SSL_CTX* ctx) const;

  // A new client SSL_CTX with these settings.
  base::Result<SslCtxPtr> TLSConfig() const;

  // JSON form: all four keys always written, the suites as a list (null when
  // empty, as the server writes a missing list), the versions as numbers.
  void WriteJson(base::JsonWriter* w) const;
  // Reads the JSON form (an object; missing keys keep their zero values).
  static base::Result<TLSOptions> FromJson(const base::Json& value);
};

// The identifier of a suite name, or 0.
uint16_t CipherSuiteId(const std::string& name);

}  // namespace trel::crypto::tls

#endif  // TREL_CRYPTO_TLS_TLS_OPTIONS_H_
