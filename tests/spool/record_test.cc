/*
 * Pins the one-line JSON form of a spool record: the text FormatRecord writes, the record
 * ParseRecord gets back from it, and the exact refusal for each kind of broken line. The time
 * functions and SplitLines are tested on their own, since a record's time goes through the former
 * and a spool file is cut by the latter before its lines are parsed. The inputs are literals, so
 * no test here needs a file or a clock.
 */
#include "spool/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace trel::spool {
namespace {

using std::chrono::system_clock;

// The seconds are 2024-03-19T01:13:06Z. The 500 ns on top print as .0000005, so a round trip that
// kept only microseconds would fail.
const system_clock::time_point kFirst =
    system_clock::time_point(std::chrono::seconds(1710810786)) + std::chrono::nanoseconds(500);

TEST(RecordTest, LineRoundTripsAndReadsPlainly) {
  const Record r{.method = "DELETE", .path = "/ssh/sessions?a=1&b=%2F", .first = kFirst};
  const std::string line = FormatRecord(r);
  EXPECT_EQ(line,
            "{\"method\":\"DELETE\",\"path\":\"/ssh/sessions?a=1&b=%2F\","
            "\"first\":\"2024-03-19T01:13:06.0000005Z\"}\n");
  // FormatRecord ends the line with a newline and ParseRecord takes it without one, the way
  // SplitLines hands lines out.
  auto back = ParseRecord(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, r);
  // Members a later version adds are ignored.
  EXPECT_TRUE(
      ParseRecord(R"({"method":"PUT","path":"/x","first":"2024-03-19T01:13:06Z","n":3})").ok());
}

TEST(RecordTest, BadLinesAreRefusedWithTheReason) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"[]", "invalid spool record: not an object"},
      {R"({"path":"/x","first":"2024-03-19T01:13:06Z"})", "invalid spool record: missing method"},
      {R"({"method":"P T","path":"/x","first":"2024-03-19T01:13:06Z"})",
       "invalid spool record: invalid method \"P T\""},
      {R"({"method":"PUT","first":"2024-03-19T01:13:06Z"})", "invalid spool record: missing path"},
      {R"({"method":"PUT","path":"x","first":"2024-03-19T01:13:06Z"})",
       "invalid spool record: invalid path \"x\""},
      {R"({"method":"PUT","path":"/a b","first":"2024-03-19T01:13:06Z"})",
       "invalid spool record: invalid path \"/a b\""},
      {R"({"method":"PUT","path":"/x"})", "invalid spool record: missing first"},
      {R"({"method":"PUT","path":"/x","first":"2024-02-30T01:13:06Z"})",
       "invalid spool record: invalid time \"2024-02-30T01:13:06Z\""},
      {R"({"method":"PUT","path":"/x","first":"2024-03-19T01:13:06.Z"})",
       "invalid spool record: invalid time \"2024-03-19T01:13:06.Z\""},
      {R"({"method":"PUT","path":"/x","first":"2024-03-19 01:13:06Z"})",
       "invalid spool record: invalid time \"2024-03-19 01:13:06Z\""},
  };
  // Apart from "[]", each line spoils one member of an otherwise good record, so the error can
  // only come from that member. February 30 has the right shape but is no date, and "06.Z" has a
  // point with no digits after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseRecord(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Here the JSON itself is cut short. Only the prefix is compared, so the parser's own wording
  // may change; rfind with position 0 matches at the start alone.
  auto torn = ParseRecord(R"({"method":"PUT","pa)");
  ASSERT_FALSE(torn.ok());
  EXPECT_EQ(torn.error().Text().rfind("invalid spool record: ", 0), 0u) << torn.error().Text();
}

TEST(RecordTest, TimesKeepTheirFraction) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point(std::chrono::seconds(1710810786)), "2024-03-19T01:13:06Z"},
      {system_clock::time_point(std::chrono::seconds(1710810786)) + std::chrono::milliseconds(250),
       "2024-03-19T01:13:06.25Z"},
      {system_clock::time_point(std::chrono::seconds(0)), "1970-01-01T00:00:00Z"},
  };
  // The fraction loses its trailing zeros: 250 ms is ".25", and a whole second has no point.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(RecordTest, SplitLinesSkipsEmptyLinesAndNotesATornEnd) {
  // The empty line between "a" and "b" gives no entry. "c" has no newline after it, so it stays
  // out of complete and only sets torn.
  Lines l = SplitLines("a\n\nb\nc");
  EXPECT_EQ(l.complete, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(l.torn);
  l = SplitLines("a\n");
  EXPECT_EQ(l.complete, (std::vector<std::string_view>{"a"}));
  EXPECT_FALSE(l.torn);
}

}  // namespace
}  // namespace trel::spool
