// libssh, loaded with dlopen the first time a passphrase-protected OpenSSH
// key is read: linking it would load Kerberos and more into every process.
#ifndef TREL_PEMUTIL_KEYS_LIBSSH_LOADER_H_
#define TREL_PEMUTIL_KEYS_LIBSSH_LOADER_H_

#include <string_view>

#include "base/result.h"
#include "crypto/key/secret.h"

namespace trel::pemutil {

// The name dlopen looks for.
inline constexpr const char* kLibsshName = "libssh.so.4";

// Decrypts a passphrase-protected "OPENSSH PRIVATE KEY" PEM text with
// libssh and returns the key re-exported without a passphrase (PEM text,
// wiped on release: an unencrypted OpenSSH key, or a PKCS #1/#8/SEC 1 key).
// Errors: "cannot load libssh.so.4: <dlerror>", "ssh: passphrase contains a
// NUL byte", "ssh: cannot decrypt the key (wrong passphrase?)", "ssh: cannot
// export the key". Thread-safe.
base::Result<crypto::SecretBytes> LibsshDecryptOpenSSH(std::string_view pem,
                                                       const crypto::SecretBytes& passphrase);

}  // namespace trel::pemutil

#endif  // TREL_PEMUTIL_KEYS_LIBSSH_LOADER_H_
