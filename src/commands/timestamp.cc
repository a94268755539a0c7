/*
 * Renders a time point as text in the shared kUtcText layout.
 */
#include "base/time_text.h"
#include "commands/commands.h"

namespace trel::commands {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  return base::FormatTime(t, base::TimeLayout::kUtcText);
}

}  // namespace trel::commands
