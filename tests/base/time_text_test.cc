/*
 * Tests the conversion between clock times and their text in both directions. Formatting is
 * compared with literal strings for each layout, and parsing is then checked against the
 * formatter's own output and against a list of texts it must refuse. The fine-grained parser is
 * limited to the range of a nanosecond clock, while the whole-seconds parser reaches from year 1
 * to year 9999 and takes no fraction.
 */
#include "base/time_text.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

using namespace std::chrono;
using std::chrono::system_clock;

// 2026-12-16T01:21:16Z
constexpr auto kBase = sys_days(year(2026) / 12 / 16) + hours(1) + minutes(21) + seconds(16);

TEST(FormatTime, EachLayout) {
  struct Case {
    system_clock::time_point t;
    TimeLayout layout;
    std::string want;
  };
  // kRfc3339 cuts the fraction off without rounding, so 16.5 s prints as 16. The other two layouts
  // print it without trailing zeros, 250 ms as ".25", and leave out the point when the fraction is
  // zero.
  const Case cases[] = {
      {kBase, TimeLayout::kRfc3339, "2026-12-16T01:21:16Z"},
      {kBase + milliseconds(500), TimeLayout::kRfc3339, "2026-12-16T01:21:16Z"},
      {kBase, TimeLayout::kRfc3339Fraction, "2026-12-16T01:21:16Z"},
      {kBase + milliseconds(500), TimeLayout::kRfc3339Fraction, "2026-12-16T01:21:16.5Z"},
      {kBase + microseconds(1), TimeLayout::kRfc3339Fraction, "2026-12-16T01:21:16.000001Z"},
      {kBase + milliseconds(250), TimeLayout::kUtcText, "2026-12-16 01:21:16.25 +0000 UTC"},
      {kBase, TimeLayout::kUtcText, "2026-12-16 01:21:16 +0000 UTC"},
      // Before the epoch the fraction still counts up from the whole second.
      {sys_days(year(1969) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(750),
       TimeLayout::kRfc3339Fraction, "1969-12-31T23:59:59.75Z"},
  };
  for (const Case& c : cases) {
    // A scoped enum has no stream output of its own, so the layout is cast to a number for the
    // failure message.
    EXPECT_EQ(FormatTime(c.t, c.layout), c.want) << static_cast<int>(c.layout);
  }
}

TEST(ParseRfc3339, ReadsWhatFormatTimeWrites) {
  const system_clock::time_point times[] = {kBase, kBase + milliseconds(500),
                                            kBase + microseconds(123456)};
  // The three times cover no fraction, one digit and six digits, so the parser has to scale by the
  // number of digits: ".5" is 500 ms, not 5 of some unit.
  for (system_clock::time_point t : times) {
    const std::string text = FormatTime(t, TimeLayout::kRfc3339Fraction);
    EXPECT_EQ(ParseRfc3339(text, /*fraction=*/true), t) << text;
  }
  EXPECT_EQ(ParseRfc3339("2026-12-16T01:21:16Z", /*fraction=*/false), kBase);
}

TEST(ParseRfc3339, RefusesOtherTexts) {
  // The rows break one rule at a time: a fraction that is unwanted, empty, ten digits long or not
  // numeric, a missing Z, a space for the T, and fields out of range. February 30 needs a check
  // against the month's length, and second 60 is refused even at the end of a day. The sign in
  // "+026" fills the year's four places, so counting characters is not enough.
  const struct {
    std::string text;
    bool fraction;
  } cases[] = {
      {"2026-12-16T01:21:16.5Z", false},  // a fraction where none is taken
      {"2026-12-16T01:21:16.Z", true},
      {"2026-12-16T01:21:16.1234567890Z", true},
      {"2026-12-16T01:21:16.5xZ", true},
      {"2026-12-16T01:21:16", true},
      {"2026-12-16 01:21:16Z", true},
      {"2026-13-16T01:21:16Z", true},
      {"2026-02-30T01:21:16Z", true},
      {"2026-12-16T24:00:00Z", true},
      {"2026-12-16T23:59:60Z", true},
      {"+026-12-16T01:21:16Z", true},
      {"", true},
      // Outside the nanosecond clock: read, they would wrap into another time.
      {"9966-01-01T00:00:00Z", true},
      {"0001-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRfc3339(c.text, c.fraction)) << c.text;
}

// Whole seconds hold every year the text can name.
TEST(ParseRfc3339Seconds, ReadsEveryYear) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // The 86399 s are 23:59:59, one second short of the day's 86400. A 64-bit count of nanoseconds
  // spans about 292 years either side of 1970, so this year needs the coarser unit.
  EXPECT_EQ(ParseRfc3339Seconds("9999-12-31T23:59:59Z"),
            sys_days(std::chrono::year(9999) / 12 / 31) + 86399s);
  EXPECT_EQ(ParseRfc3339Seconds("0001-01-01T00:00:00Z"), sys_days(std::chrono::year(1) / 1 / 1));
  EXPECT_EQ(ParseRfc3339Seconds("2026-12-16T01:21:16Z"),
            std::chrono::floor<std::chrono::seconds>(kBase));
  // This parser has no switch for fractions and refuses them outright, but it checks the calendar
  // as strictly as the other one.
  EXPECT_FALSE(ParseRfc3339Seconds("2026-12-16T01:21:16.5Z"));
  EXPECT_FALSE(ParseRfc3339Seconds("2026-02-30T01:21:16Z"));
}

}  // namespace
}  // namespace trel::base
