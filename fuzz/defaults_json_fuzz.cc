// defaults.json through the client loader: decoding, the property checks and
// the parsing of "ca-url" never crash. The identity file does not exist, so
// the loader stops before any connection could be prepared.
#include <cstddef>
#include <cstdint>

#include "identity/client.h"
#include "identity/identity.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const trel::identity::Paths paths{
      .identity_file = "/nonexistent/identity.json",
      .defaults_file = trel::fuzz::TempPath("defaults.json"),
  };
  trel::fuzz::WriteInput(paths.defaults_file, data, size);
  auto client = trel::identity::LoadClient(paths);
  (void)client.ok();
  return 0;
}
