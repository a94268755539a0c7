/*
 * Checks the conversion between durations and text such as 1h30m0s in both directions. Values are
 * compared as 64-bit counts of nanoseconds, so the limits of that type are tested as closely as
 * ordinary values. Malformed text is checked by its whole error message, which callers may show to
 * users. The last test joins the two functions: what FormatDuration writes, ParseDuration must
 * read back exactly.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct ParseCase {
  std::string text;
  Duration want;
};

TEST(ParseDuration, AcceptsTheWrittenForms) {
  // Zero is the one value that needs no unit. The two spellings of microseconds beside "us" are
  // different characters, the micro sign U+00B5 and the Greek mu U+03BC. The negative limit has a
  // magnitude one above INT64_MAX, so a parser that gathers digits in a signed 64-bit number would
  // overflow on it.
  const ParseCase cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"5m0s", minutes(5)},
      {"+5m", minutes(5)},
      {"-1.5s", milliseconds(-1500)},
      {"300ms", milliseconds(300)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},
      {"1\xCE\xBCs", microseconds(1)},
      {"7ns", nanoseconds(7)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", hours(2562047)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RejectsMalformedText) {
  // A unit runs up to the next digit or dot, which is why "5m-3s" reports "m-" and "5 m" reports "
  // m". A sign is taken only at the start. 2562048h is the first whole hour out of range: it comes
  // to 9223372800000000000 ns, above INT64_MAX.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5m-3s", R"(time: unknown unit "m-" in duration "5m-3s")"},
      {"5m.", R"(time: invalid duration "5m.")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"3ss", R"(time: unknown unit "ss" in duration "3ss")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999999h", R"(time: invalid duration "99999999999999999999999h")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Text(), want) << text;
  }
}

TEST(FormatDuration, WritesLargestUnitsFirst) {
  // From a minute up, the smaller units are written even when zero, as in 5m0s. Below a second a
  // single unit carries the fraction, so 1500 ns becomes 1.5 of the micro unit. INT64_MIN cannot
  // be negated in 64 signed bits, yet its last digit must come out as 8.
  const std::pair<Duration, std::string> cases[] = {
      {Duration(0), "0s"},
      {minutes(5), "5m0s"},
      {minutes(90), "1h30m0s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(2) + minutes(45), "2h45m0s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1100), "1.1ms"},
      {milliseconds(-1500), "-1.5s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(FormatDuration, ParsesBackToTheSameValue) {
  // These values reach different forms: 123456789 is written as 123.456789ms and the day of 86400
  // seconds as 24h0m0s.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{123456789}, int64_t{-5000000000},
                    int64_t{86400} * 1000000000, INT64_MAX, INT64_MIN}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace trel::base
