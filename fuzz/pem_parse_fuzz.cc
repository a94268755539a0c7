// crypto::pem::Parse on any text: an object or an error, never a crash or a
// huge allocation. An odd first byte supplies a password, so that the
// decryptions (legacy PEM, PKCS #8, OpenSSH, cosign) run on the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/keyutil/keyutil.h"
#include "crypto/pem/keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<trel::crypto::pem::Options> opts;
  if (data[0] & 1) opts.push_back(trel::crypto::pem::WithPassword("fuzz"));
  if (data[0] & 2) opts.push_back(trel::crypto::pem::WithFirstBlock());
  auto obj = trel::crypto::pem::Parse(text, opts);
  if (obj.ok()) {
    if (!*obj) std::abort();
    (void)(*obj)->TypeName();
    (void)trel::crypto::keyutil::ExtractKey(*obj);
  }
  return 0;
}
