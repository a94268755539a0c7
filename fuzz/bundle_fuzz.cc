// Certificate bundles, in both the tool's and the daemon's detection of PEM:
// any content is either a non-empty list or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/pem/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  for (auto detection :
       {trel::crypto::pem::PemDetection::kContains, trel::crypto::pem::PemDetection::kPrefix}) {
    auto certs = trel::crypto::pem::ParseCertificateBundle(content, "bundle.pem", detection);
    if (!certs.ok()) continue;
    if (certs->empty()) std::abort();
    for (const auto& c : *certs) {
      (void)c.UriNames();
      (void)c.Der();
    }
  }
  return 0;
}
