/*
 * Resolves four libssh functions at run time and uses them to turn an encrypted OpenSSH key into
 * unencrypted PEM text. The library is loaded once, on the first call, and the outcome, function
 * pointers or an error text, serves later calls too. A decryption imports the key under the
 * passphrase, exports it without one and copies the text into SecretBytes.
 */
#include "pemutil/keys/libssh_loader.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace trel::pemutil {
namespace {

// The few libssh entry points used, with their C signatures (libssh.h).
struct Libssh {
  using ImportFn = int (*)(const char*, const char*, void*, void*, void**);
  using ExportFn = int (*)(void*, const char*, void*, void*, char**);
  using KeyFreeFn = void (*)(void*);
  using StringFreeCharFn = void (*)(char*);

  ImportFn import_privkey_base64 = nullptr;
  ExportFn export_privkey_base64 = nullptr;
  KeyFreeFn key_free = nullptr;
  StringFreeCharFn string_free_char = nullptr;
  std::string error;

  Libssh() {
    void* handle = dlopen(kLibsshName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      error = fmt::format("cannot load {}: {}", kLibsshName, e ? e : "unknown error");
      return;
    }
    import_privkey_base64 = reinterpret_cast<ImportFn>(dlsym(handle, "ssh_pki_import_privkey_base64"));
    export_privkey_base64 = reinterpret_cast<ExportFn>(dlsym(handle, "ssh_pki_export_privkey_base64"));
    key_free = reinterpret_cast<KeyFreeFn>(dlsym(handle, "ssh_key_free"));
    string_free_char = reinterpret_cast<StringFreeCharFn>(dlsym(handle, "ssh_string_free_char"));
    if (!import_privkey_base64 || !export_privkey_base64 || !key_free || !string_free_char) {
      error = fmt::format("cannot load {}: missing symbols", kLibsshName);
    }
    // The handle stays open for the life of the process.
  }
};

// Initialized once even when threads race here, and never deleted. A failed load is kept as well:
// later calls return the same error without another dlopen.
const Libssh& Lib() {
  static const Libssh* lib = new Libssh();
  return *lib;
}

}  // namespace

base::Result<crypto::SecretBytes> LibsshDecryptOpenSSH(std::string_view pem,
                                                       const crypto::SecretBytes& passphrase) {
  const Libssh& lib = Lib();
  if (!lib.error.empty()) return base::Error(lib.error);
  // libssh takes a C string, which would end at the first NUL and so stand for a shorter
  // passphrase.
  if (std::memchr(passphrase.data(), 0, passphrase.size())) {
    return base::Error("ssh: passphrase contains a NUL byte");
  }
  // The extra byte is the terminator. It is not written below, so the buffer must start out
  // zeroed.
  crypto::SecretBytes pass_z(passphrase.size() + 1);
  if (!passphrase.empty()) std::memcpy(pass_z.data(), passphrase.data(), passphrase.size());
  std::string text(pem);
  void* key = nullptr;
  int rc = lib.import_privkey_base64(text.c_str(), reinterpret_cast<const char*>(pass_z.data()),
                                     nullptr, nullptr, &key);
  if (rc != 0 || !key) return base::Error("ssh: cannot decrypt the key (wrong passphrase?)");
  char* out = nullptr;
  rc = lib.export_privkey_base64(key, nullptr, nullptr, nullptr, &out);
  // Freed before the result is judged, so that a failed export does not leak the key.
  lib.key_free(key);
  if (rc != 0 || !out) return base::Error("ssh: cannot export the key");
  size_t n = std::strlen(out);
  crypto::SecretBytes plain(std::string_view(out, n));
  OPENSSL_cleanse(out, n);
  lib.string_free_char(out);
  return plain;
}

}  // namespace trel::pemutil
