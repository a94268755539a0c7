#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace trel::base {

Logger::Logger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {}

std::string Logger::Prefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Logger::Print(std::string_view message) {
  std::string line = Prefix(clock_ ? clock_() : std::time(nullptr));
  // Messages carry outside text (servers' answers, file contents): escaped,
  // it can neither forge a line of its own nor reach a terminal's controls.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.append(EscapeControls(message));
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

Logger& StdLogger() {
  static Logger* logger = new Logger(2);  // never destroyed: usable until exit
  return *logger;
}

}  // namespace trel::base
