// defaults.json through the client loader: decoding, the property checks and
// the parsing of "ca-url" never crash. The identity file does not exist, so
// the loader stops before any connection could be prepared.
#include <cstddef>
#include <cstdint>

#include "identity/client.h"
#include "identity/identity.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    trel::identity::DefaultsFileFunc() = [] { return trel::fuzz::TempPath("defaults.json"); };
    trel::identity::IdentityFileFunc() = [] { return std::string("/nonexistent/identity.json"); };
    return true;
  }();
  (void)init;
  trel::fuzz::WriteInput(trel::fuzz::TempPath("defaults.json"), data, size);
  auto client = trel::identity::LoadClient();
  (void)client.ok();
  return 0;
}
