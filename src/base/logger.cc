#include "base/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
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

void Logger::SetLevelPrefixes(bool on) { level_prefixes_.store(on); }

void Logger::Print(std::string_view message) { Print(LogLevel::kInfo, message); }

void Logger::Print(LogLevel level, std::string_view message) {
  std::string line;
  if (level_prefixes_.load()) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  }
  line.append(Prefix(clock_ ? clock_() : std::time(nullptr)));
  // Messages carry outside text (servers' answers, file contents): escaped,
  // it can neither forge a line of its own nor reach a terminal's controls.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.append(EscapeControls(message));
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  // A failing log has nowhere left to be reported.
  static_cast<void>(WriteAll(fd_, line, ""));
}

void Logger::Fatal(std::string_view message) {
  Print(LogLevel::kError, message);
  std::exit(1);
}

namespace {

// Reads a decimal number at the start of `s` and steps past it; false when
// there is none or it overflows.
bool TakeNumber(std::string_view* s, unsigned long long* out) {
  size_t i = 0;
  unsigned long long v = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>((*s)[i] - '0');
    if (v > (~0ULL - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (i == 0) return false;
  s->remove_prefix(i);
  *out = v;
  return true;
}

}  // namespace

bool IsJournalStream(int fd, const JournalSeams& seams) {
  const char* value = seams.getenv ? seams.getenv("JOURNAL_STREAM") : std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  std::string_view rest = value;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (!TakeNumber(&rest, &dev) || rest.empty() || rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (!TakeNumber(&rest, &ino) || !rest.empty()) return false;
  struct stat st {};
  if ((seams.fstat ? seams.fstat(fd, &st) : ::fstat(fd, &st)) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

Logger& StdLogger() {
  static Logger* logger = new Logger(2);  // never destroyed: usable until exit
  return *logger;
}

}  // namespace trel::base
