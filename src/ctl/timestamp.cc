/*
 * Fixes the one UTC text layout used for printed time points.
 */
#include "base/time_text.h"
#include "ctl/commands.h"

namespace trel::ctl {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  return base::FormatTime(t, base::TimeLayout::kUtcText);
}

}  // namespace trel::ctl
