/*
 * Words a byte count in the largest unit that divides it exactly, never rounding: 1572864 gives
 * "1536 KiB", not "1.5 MiB".
 */
#include "base/size_text.h"

namespace trel::base {

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = size_t{1} << 10;
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace trel::base
