#include "userlist/json_outline.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trel::userlist {
namespace {

// The depth before each byte and whether it lies in a string, written out
// over the text: digits for depths outside strings, 's' inside one.
std::string Trace(std::string_view text) {
  JsonOutline outline;
  std::string out;
  for (char c : text) {
    out += outline.in_string() ? 's' : static_cast<char>('0' + outline.depth());
    outline.Take(c);
  }
  return out;
}

TEST(JsonOutlineTest, FollowsStringsAndBrackets) {
  const struct {
    std::string_view text;
    std::string_view trace;
  } cases[] = {
      {R"({"a":[1]})", "01ss11221"},
      // Brackets, and escaped quotes and backslashes, inside strings change
      // nothing; the byte after a backslash is always taken as escaped.
      {R"(["{[",1])", "01sss111"},
      {R"(["\"]"])", "01ssss1"},
      {R"(["\\"])", "01sss1"},
      {R"(["\\\""])", "01sssss1"},
      // No syntax is checked: a stray closing bracket leaves depth 0.
      {"]]{}", "0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trace(c.text), c.trace) << c.text;
}

TEST(JsonOutlineTest, MarksBracketsOutsideStringsOnly) {
  JsonOutline outline;
  using Mark = JsonOutline::Mark;
  EXPECT_EQ(outline.Take('['), Mark::kOpen);
  EXPECT_EQ(outline.Take('"'), Mark::kOther);
  EXPECT_EQ(outline.Take('{'), Mark::kOther);
  EXPECT_EQ(outline.Take('"'), Mark::kOther);
  EXPECT_EQ(outline.Take(']'), Mark::kClose);
  EXPECT_EQ(outline.depth(), 0u);
  EXPECT_EQ(outline.Take('}'), Mark::kClose);  // unmatched: depth stays 0
  EXPECT_EQ(outline.depth(), 0u);
}

// A leap over string text stops at the next quote or backslash, whichever
// comes first, and is offered only where no escape is pending.
TEST(JsonOutlineTest, LeapsOverStringTextOnly) {
  const struct {
    std::string_view text;
    size_t length;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"ab\"c\\", 2}, {"ab\\c\"", 2}, {"\"", 0}, {"\\", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonOutline::StringTextLength(c.text), c.length) << c.text;
  }

  JsonOutline outline;
  EXPECT_FALSE(outline.in_string_text());
  outline.Take('"');
  EXPECT_TRUE(outline.in_string_text());
  outline.Take('\\');
  EXPECT_TRUE(outline.in_string());
  EXPECT_FALSE(outline.in_string_text());  // the next byte is escaped
  outline.Take('"');
  EXPECT_TRUE(outline.in_string_text());
  outline.Take('"');
  EXPECT_FALSE(outline.in_string());
}

// Taking a string's text at once ends where byte by byte taking would.
TEST(JsonOutlineTest, TakesStringTextAtOnce) {
  const struct {
    std::string_view text;  // after an opening quote
    size_t taken;
    bool in_string;
    bool in_string_text;
  } cases[] = {
      {R"(abc",1)", 4, false, false}, {R"(a\"b",1)", 5, false, false},
      {R"(a\\",1)", 4, false, false}, {R"(a\\\"",1)", 6, false, false},
      {R"(\\\\"x)", 5, false, false}, {"abc", 3, true, true},
      {R"(ab\)", 3, true, false},  // the next piece's first byte is escaped
      {R"(ab\\)", 4, true, true},     {"", 0, true, true},
  };
  for (const auto& c : cases) {
    JsonOutline at_once;
    at_once.Take('"');
    EXPECT_EQ(at_once.TakeStringText(c.text), c.taken) << c.text;
    EXPECT_EQ(at_once.in_string(), c.in_string) << c.text;
    EXPECT_EQ(at_once.in_string_text(), c.in_string_text) << c.text;

    JsonOutline by_byte;
    by_byte.Take('"');
    for (char ch : c.text.substr(0, c.taken)) by_byte.Take(ch);
    EXPECT_EQ(by_byte.in_string(), c.in_string) << c.text;
    EXPECT_EQ(by_byte.in_string_text(), c.in_string_text) << c.text;
  }
}

}  // namespace
}  // namespace trel::userlist
