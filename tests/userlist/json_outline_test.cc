#include "userlist/json_outline.h"

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

// What the outline saw of a text: each bracket outside strings (its offset,
// whether it opens, the depth after it), then the state at the end.
struct Seen {
  std::vector<std::tuple<size_t, bool, size_t>> brackets;
  bool in_string = false;
  bool in_string_text = false;

  bool operator==(const Seen&) const = default;
};

// Takes text[from, end) byte by byte into `seen`, then the state at the end.
void TakeBytes(JsonOutline& outline, std::string_view text, size_t from, Seen* seen) {
  for (size_t i = from; i < text.size(); ++i) {
    const JsonOutline::Mark mark = outline.Take(text[i]);
    if (mark != JsonOutline::Mark::kOther) {
      seen->brackets.emplace_back(i, mark == JsonOutline::Mark::kOpen, outline.depth());
    }
  }
  seen->in_string = outline.in_string();
  seen->in_string_text = outline.in_string_text();
}

Seen ByByte(std::string_view text) {
  JsonOutline outline;
  Seen seen;
  TakeBytes(outline, text, 0, &seen);
  return seen;
}

// Whole blocks through ReadBlock, the rest byte by byte.
Seen ByBlock(std::string_view text) {
  JsonOutline outline;
  Seen seen;
  size_t i = 0;
  for (; text.size() - i >= JsonOutline::kBlockBytes; i += JsonOutline::kBlockBytes) {
    const JsonOutline::Block block = outline.ReadBlock(text.data() + i);
    for (size_t bit = 0; bit < JsonOutline::kBlockBytes; ++bit) {
      const bool open = ((block.open >> bit) & 1) != 0;
      if (!open && ((block.close >> bit) & 1) == 0) continue;
      outline.TakeBracket(open);
      seen.brackets.emplace_back(i + bit, open, outline.depth());
    }
    outline.TakeBlockEnd(block);
  }
  TakeBytes(outline, text, i, &seen);
  return seen;
}

// Blocks read what byte by byte taking reads, wherever the block edges fall:
// in a string, between a backslash and the byte it escapes, inside a run of
// backslashes, on a quote or a bracket.
TEST(JsonOutlineTest, BlocksReadAsBytesDo) {
  const std::string_view texts[] = {
      R"({"posix_users":[{"username":"a\"]}","uid":1,"groups":[{"n":"x\\"},[]]}]})",
      R"([{"a":"\\\\\"{\\"},{"b":["\"","\\\\",{}]},"[{]}",{"c":{"d":[[[]]]}}])",
      R"(["[brackets] {inside}, \"quotes\", \\ and \\\" backslashes",{}],)",
      R"({"k":")"
      "\xC3\xA9\xE2\x80\xA8"
      R"(\u005c\\","l":[1,2,3]}   )",
  };
  for (std::string_view base : texts) {
    for (size_t shift = 0; shift < 2 * JsonOutline::kBlockBytes; ++shift) {
      // The text after `shift` spaces, repeated so that it spans blocks.
      std::string text(shift, ' ');
      for (int k = 0; k < 3; ++k) text.append(base);
      EXPECT_EQ(ByBlock(text), ByByte(text)) << "shift " << shift << ": " << base;
    }
  }
}

}  // namespace
}  // namespace trel::userlist
