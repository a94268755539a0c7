// Durations in their written form: parsing never crashes, and a parsed value
// formats to text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = trel::base::ParseDuration(text);
  if (!d.ok()) return 0;
  auto again = trel::base::ParseDuration(trel::base::FormatDuration(*d));
  if (!again.ok() || *again != *d) std::abort();
  return 0;
}
