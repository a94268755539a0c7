/*
 * Checks option definitions and the values made from them, without parsing a command line. A table
 * of options is compared with the exact help line each one renders. Further tests call Set
 * directly on list and bool values, and UnquoteUsage on its own, which shows the placeholder rule
 * that the help lines depend on.
 */
#include "cli/flag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trel::cli {
namespace {

struct LineCase {
  const char* label;
  std::shared_ptr<const Flag> flag;
  std::string line;
};

// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of the struct's raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class HelpLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(HelpLine, NamesPlaceholderAndUsage) {
  EXPECT_EQ(GetParam().flag->String(), GetParam().line);
}

// The labels become test names through the lambda at the end, so each must be unique and made of
// letters and digits. Without back quotes the placeholder is "value", and the bool option shows
// none.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpLine,
    ::testing::Values(
        LineCase{"BackQuotedWordIsPlaceholder",
                 std::make_shared<StringFlag>(FlagInfo{.name = "host-id",
                                                       .usage = "The `UUID` of the target host."}),
                 "--host-id UUID\tThe UUID of the target host."},
        LineCase{
            "NoBackQuotes",
            std::make_shared<StringFlag>(FlagInfo{.name = "proxy", .usage = "The <url> of it."}),
            "--proxy value\tThe <url> of it."},
        LineCase{"BoolWithShortAlias",
                 std::make_shared<BoolFlag>(FlagInfo{
                     .name = "help", .aliases = {"h"}, .usage = "show help"}),
                 "--help, -h\tshow help"},
        LineCase{"ListKeepsLineBreak",
                 std::make_shared<StringSliceFlag>(FlagInfo{
                     .name = "tag", .usage = "The tag `key=value`.\nMay repeat."}),
                 "--tag key=value\tThe tag key=value.\nMay repeat."},
        LineCase{
            "DefaultAndEnvironment",
            std::make_shared<StringFlag>(
                FlagInfo{.name = "mode", .usage = "The `mode`.", .env_vars = {"A", "B"}}, "fast"),
            "--mode mode\tThe mode. (default: \"fast\") [$A, $B]"},
        LineCase{"ListDefaults",
                 std::make_shared<StringSliceFlag>(FlagInfo{.name = "xs", .usage = "Xs."},
                                                   std::vector<std::string>{"a", "b"}),
                 "--xs value\tXs. (default: \"a\", \"b\")"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ValueTest, ListReplacesDefaultsThenAppends) {
  StringSliceFlag flag(FlagInfo{.name = "x"}, {"d1", "d2"});
  auto v = flag.NewValue();
  EXPECT_EQ(v->String(), "d1,d2");
  // The first Set discards d1 and d2; the second one adds to what the first stored.
  ASSERT_TRUE(v->Set("a,b").ok());
  ASSERT_TRUE(v->Set("c").ok());
  // Compares the elements, not String(): joined with commas, "a,b" and "c" would look the same as
  // three separate items.
  EXPECT_EQ(dynamic_cast<StringSliceValue&>(*v).value(), (std::vector<std::string>{"a,b", "c"}));
}

TEST(ValueTest, BoolAcceptsTheUsualSpellingsOnly) {
  BoolValue v(false);
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) {
    // Starting from the opposite value means that a Set which returned Ok but changed nothing
    // would be caught.
    ASSERT_TRUE(v.Set("false").ok());
    ASSERT_TRUE(v.Set(t).ok()) << t;
    EXPECT_TRUE(v.value()) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) {
    ASSERT_TRUE(v.Set("true").ok());
    ASSERT_TRUE(v.Set(f).ok()) << f;
    EXPECT_FALSE(v.value()) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    base::Status s = v.Set(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().Text(), "parse error");
  }
}

TEST(UnquoteUsageTest, OnlyTheFirstQuotedWordCounts) {
  // Only the first pair of back quotes is removed; `d` keeps its own.
  EXPECT_EQ(UnquoteUsage("a `b` c `d`", "value"),
            (std::pair<std::string, std::string>{"b", "a b c `d`"}));
  // An unclosed quote yields the fallback name passed in and leaves the text untouched.
  EXPECT_EQ(UnquoteUsage("unclosed `b", "value"),
            (std::pair<std::string, std::string>{"value", "unclosed `b"}));
}

}  // namespace
}  // namespace trel::cli
