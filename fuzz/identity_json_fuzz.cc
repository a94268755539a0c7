// identity.json: reading, kind and validation of any content never crash.
#include <cstddef>
#include <cstdint>

#include "identity/identity.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = trel::fuzz::TempPath("identity.json");
  trel::fuzz::WriteInput(path, data, size);
  auto id = trel::identity::LoadIdentity(path);
  if (!id.ok()) return 0;
  (void)id->Kind();
  (void)id->Validate();
  return 0;
}
