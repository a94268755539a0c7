#pragma once

#include <cstddef>
#include <string>

namespace trel::base {

// A byte count as messages name sizes and limits: "<n> MiB" for a non-zero
// multiple of 1 MiB, else "<n> KiB" for a non-zero multiple of 1 KiB, else
// "<n> bytes" (0 is "0 bytes"), e.g. "1 MiB", "64 KiB", "100 bytes". The one
// wording every size in an error uses, so limits read alike everywhere.
std::string SizeText(size_t bytes);

}  // namespace trel::base
