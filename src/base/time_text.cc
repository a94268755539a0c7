/*
 * Turns system clock times into UTC text and back. Formatting splits a time into a calendar day
 * and a time of day, then adds a fraction and a suffix as the layout asks. Both readers run one
 * strict parser that yields whole seconds and the fraction apart. One reader joins them into a
 * clock time after a range check, while the other returns the seconds alone and so needs no such
 * check.
 */
#include "base/time_text.h"

#include <fmt/format.h>

namespace trel::base {

std::string FormatTime(std::chrono::system_clock::time_point t, TimeLayout layout) {
  using namespace std::chrono;
  const auto ns = floor<nanoseconds>(t);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(ns - day);
  std::string s = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              layout == TimeLayout::kUtcText ? ' ' : 'T', hms.hours().count(),
                              hms.minutes().count(), hms.seconds().count());
  if (const auto frac = hms.subseconds().count(); frac != 0 && layout != TimeLayout::kRfc3339) {
    std::string digits = fmt::format("{:09}", frac);
    // The fraction is not zero here, so a digit is always left: 500000000 becomes "5", and
    // 50000000, padded to "050000000", becomes "05".
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  s += layout == TimeLayout::kUtcText ? " +0000 UTC" : "Z";
  return s;
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction (when `fraction`) and "Z",
// as whole seconds and the fraction's nanoseconds. Whole seconds hold every
// year the text can name, where a nanosecond clock wraps outside 1678-2261.
bool ParseParts(std::string_view text, bool fraction, std::chrono::sys_seconds* secs,
                std::chrono::nanoseconds* frac) {
  using namespace std::chrono;
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The size check keeps the fixed positions read below inside the text.
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !digit(text[i]) : text[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  long long frac_ns = 0;
  const std::string_view rest = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (!rest.empty()) {
    if (!fraction || rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return false;
    int digits = 0;
    for (char c : rest.substr(1)) {
      if (!digit(c)) return false;
      frac_ns = frac_ns * 10 + (c - '0');
      ++digits;
    }
    // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // ok() also knows month lengths and leap years, so February 30 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
  *secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  *frac = nanoseconds(frac_ns);
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text,
                                                                  bool fraction) {
  using namespace std::chrono;
  sys_seconds secs;
  nanoseconds frac{0};
  if (!ParseParts(text, fraction, &secs, &frac)) return std::nullopt;
  // Outside the clock's range the time would wrap into another.
  if (secs < time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1) ||
      secs >= time_point_cast<seconds>(system_clock::time_point::max())) {
    // The clock's last, partial second is refused too, because adding a fraction of up to
    // .999999999 to it could overflow.
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(secs) +
         duration_cast<system_clock::duration>(frac);
}

std::optional<std::chrono::sys_seconds> ParseRfc3339Seconds(std::string_view text) {
  std::chrono::sys_seconds secs;
  std::chrono::nanoseconds frac{0};
  if (!ParseParts(text, /*fraction=*/false, &secs, &frac)) return std::nullopt;
  return secs;
}

}  // namespace trel::base
