// Times as text, always in UTC: the RFC 3339 forms the state file, the
// session spool and error messages use, and the form of the session report.
//
// Thread-safe: pure functions.
#ifndef TREL_BASE_TIME_TEXT_H_
#define TREL_BASE_TIME_TEXT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trel::base {

enum class TimeLayout {
  // "2026-12-16T01:21:16Z": whole seconds, any fraction dropped.
  kRfc3339,
  // "2026-12-16T01:21:16.5Z": the fraction of the second (up to nine digits,
  // trailing zeros dropped) only when it is not zero.
  kRfc3339Fraction,
  // "2026-12-16 01:21:16.5 +0000 UTC": the fraction as kRfc3339Fraction has it.
  kUtcText,
};

std::string FormatTime(std::chrono::system_clock::time_point t, TimeLayout layout);

// Reads "YYYY-MM-DDTHH:MM:SSZ", and with `fraction` also that form with a
// point and one to nine digits before the "Z". nullopt for any other text
// and for dates or times that do not exist (month 13, hour 24; leap seconds
// are not taken), and for times outside the clock's range (before 1678,
// after 2261), which would wrap.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text,
                                                                  bool fraction);

// Reads "YYYY-MM-DDTHH:MM:SSZ" in whole seconds, every year from 0000 to
// 9999; nullopt for any other text and for dates or times that do not exist.
std::optional<std::chrono::sys_seconds> ParseRfc3339Seconds(std::string_view text);

}  // namespace trel::base

#endif  // TREL_BASE_TIME_TEXT_H_
