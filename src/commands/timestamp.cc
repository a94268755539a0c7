#include <fmt/format.h>

#include "commands/commands.h"

namespace trel::commands {

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(ns - day);

  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  s += " +0000 UTC";
  return s;
}

}  // namespace trel::commands
