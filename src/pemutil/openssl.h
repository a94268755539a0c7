// Owning handles for the OpenSSL objects the programs and tools hold: a
// std::unique_ptr that frees its object with the matching *_free function.
// Like a unique_ptr, a handle is not thread-safe; the object's own rules
// apply to sharing it.
#ifndef TREL_PEMUTIL_OPENSSL_H_
#define TREL_PEMUTIL_OPENSSL_H_

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace trel::pemutil {

// Frees with `Free`, which takes the object's pointer.
template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;

}  // namespace trel::pemutil

#endif  // TREL_PEMUTIL_OPENSSL_H_
