// UUID text in any of its forms: parsing never crashes, and whatever parses
// prints back as canonical text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = trel::base::Uuid::Parse(text);
  if (!u.ok()) return 0;
  std::string canonical = u->ToString();
  auto again = trel::base::Uuid::Parse(canonical);
  if (!again.ok() || !(*again == *u) || canonical.size() != 36) std::abort();
  return 0;
}
