/*
 * Checks the path from an argument list to option values held in a FlagSet. Parse applies the
 * options it meets to the set and returns the remaining arguments, or an error; a table drives it
 * through spellings, both parse modes and failures. The last two tests skip Parse and fill the set
 * by name or from the environment, to pin which source wins and when an option counts as set.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trel::cli {
namespace {

// Builds new option objects on each call, so no test can affect another through them. The four
// cover a string with an alias, a string with a default, a bool and a list.
FlagList TestFlags() {
  return {
      std::make_shared<StringFlag>(FlagInfo{.name = "name", .aliases = {"n"}}),
      std::make_shared<StringFlag>(FlagInfo{.name = "mode"}, "fast"),
      std::make_shared<BoolFlag>(FlagInfo{.name = "b"}),
      std::make_shared<StringSliceFlag>(FlagInfo{.name = "tag"}),
  };
}

// One row of the table. When error is set, only its text is compared, so such rows leave the
// expected values blank.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  ParseMode mode;
  std::string name, mode_value, b, tags;  // expected values ("tags" joined with "|")
  std::vector<std::string> rest;
  const char* error;  // nullptr: success
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

// Flattens a list option for comparison. The flag must name a list option, because the cast gives
// null for other kinds and its result is used directly.
std::string Joined(const FlagSet& set, const std::string& flag) {
  const auto* v = dynamic_cast<const StringSliceValue*>(set.Find(flag));
  std::string out;
  // Joins with "|" because elements may hold commas: "a=b,c" and "d" become "a=b,c|d", which shows
  // that the comma did not split the first.
  for (const auto& s : v->value()) out += (out.empty() ? "" : "|") + s;
  return out;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AppliesOptionsAndReturnsArguments) {
  const ParseCase& c = GetParam();
  FlagSet set(TestFlags());
  // Option values land in set, while the returned list holds only the plain arguments, so the two
  // are checked separately.
  auto rest = Parse(set, c.args, c.mode);
  if (c.error) {
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().Text(), c.error);
    // What the set holds after a failed parse is deliberately left unchecked.
    return;
  }
  // Has to stop the test on failure, since the next line reads the result's value.
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  EXPECT_EQ(*rest, c.rest);
  EXPECT_EQ(set.Find("name")->String(), c.name);
  EXPECT_EQ(set.Find("mode")->String(), c.mode_value);
  EXPECT_EQ(set.Find("b")->String(), c.b);
  EXPECT_EQ(Joined(set, "tag"), c.tags);
}

// Everything from the first plain argument on is returned untouched, so {"cmd", "--name", "x"}
// comes back whole and name stays empty. This lets a command's own options be parsed later.
constexpr auto kStop = ParseMode::kStopAtArgument;
// Plain arguments are collected while options after them still apply: {"a", "--name", "x", "b"}
// sets name to "x" and returns "a" and "b". Only "--" ends option parsing, and it is itself
// dropped from the result.
constexpr auto kMix = ParseMode::kInterspersed;

// Expected columns run name, mode, b, tags, then the leftover arguments. Repeating a string option
// keeps the last value, while repeating the list option adds to it. A lone "-" counts as an
// argument, but "---name" and "-=x" are syntax errors. Labels double as test names, so they must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"Nothing", {}, kStop, "", "fast", "false", "", {}, nullptr},
        ParseCase{
            "TwoDashesNextArg", {"--name", "x"}, kStop, "x", "fast", "false", "", {}, nullptr},
        ParseCase{"OneDashEquals", {"-name=x"}, kStop, "x", "fast", "false", "", {}, nullptr},
        ParseCase{"ShortAlias", {"-n", "y"}, kStop, "y", "fast", "false", "", {}, nullptr},
        ParseCase{"EmptyValueWithEquals", {"--name="}, kStop, "", "fast", "false", "", {}, nullptr},
        ParseCase{"ValueMayStartWithDash",
                  {"--name", "-b"},
                  kStop,
                  "-b",
                  "fast",
                  "false",
                  "",
                  {},
                  nullptr},
        ParseCase{
            "EqualsInValueKept", {"--name=a=b"}, kStop, "a=b", "fast", "false", "", {}, nullptr},
        ParseCase{
            "DefaultReplaced", {"--mode", "slow"}, kStop, "", "slow", "false", "", {}, nullptr},
        ParseCase{"BoolTakesNoValue", {"--b", "x"}, kStop, "", "fast", "true", "", {"x"}, nullptr},
        ParseCase{"BoolEqualsFalse", {"--b=false"}, kStop, "", "fast", "false", "", {}, nullptr},
        ParseCase{"BoolEqualsOne", {"-b=1"}, kStop, "", "fast", "true", "", {}, nullptr},
        ParseCase{"ListRepeatsNeverSplit",
                  {"--tag", "a=b,c", "--tag=d"},
                  kStop,
                  "",
                  "fast",
                  "false",
                  "a=b,c|d",
                  {},
                  nullptr},
        ParseCase{"LaterValueWins",
                  {"--name", "a", "--name", "b"},
                  kStop,
                  "b",
                  "fast",
                  "false",
                  "",
                  {},
                  nullptr},
        ParseCase{"StopsAtFirstArgument",
                  {"cmd", "--name", "x"},
                  kStop,
                  "",
                  "fast",
                  "false",
                  "",
                  {"cmd", "--name", "x"},
                  nullptr},
        ParseCase{"InterspersedKeepsGoing",
                  {"a", "--name", "x", "b"},
                  kMix,
                  "x",
                  "fast",
                  "false",
                  "",
                  {"a", "b"},
                  nullptr},
        ParseCase{"DoubleDashEndsOptions",
                  {"--", "--name", "x"},
                  kMix,
                  "",
                  "fast",
                  "false",
                  "",
                  {"--name", "x"},
                  nullptr},
        ParseCase{"LoneDashIsArgument", {"-", "--b"}, kMix, "", "fast", "true", "", {"-"}, nullptr},
        ParseCase{"UnknownOption",
                  {"--nope"},
                  kStop,
                  "",
                  "",
                  "",
                  "",
                  {},
                  "flag provided but not defined: -nope"},
        ParseCase{"UnknownWithValue",
                  {"-nope=1"},
                  kStop,
                  "",
                  "",
                  "",
                  "",
                  {},
                  "flag provided but not defined: -nope"},
        ParseCase{
            "MissingValue", {"--name"}, kStop, "", "", "", "", {}, "flag needs an argument: -name"},
        ParseCase{"BadBool",
                  {"--b=yes"},
                  kStop,
                  "",
                  "",
                  "",
                  "",
                  {},
                  "invalid boolean value \"yes\" for -b: parse error"},
        ParseCase{
            "ThreeDashes", {"---name"}, kStop, "", "", "", "", {}, "bad flag syntax: ---name"},
        ParseCase{"EqualsWithoutName", {"-=x"}, kStop, "", "", "", "", {}, "bad flag syntax: -=x"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FlagSetTest, SetMarksGivenAndUnknownNameFails) {
  FlagSet set(TestFlags());
  EXPECT_FALSE(set.IsSet("name"));
  // Set through the alias "n" marks and fills the option under its main name, so both spellings
  // share one value.
  ASSERT_TRUE(set.Set("n", "v").ok());
  EXPECT_TRUE(set.IsSet("name"));
  EXPECT_EQ(set.Find("name")->String(), "v");
  base::Status s = set.Set("missing", "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "no such flag -missing");
}

TEST(FlagSetTest, EnvironmentFillsOnlyOptionsNotGiven) {
  FlagSet set({
      std::make_shared<StringFlag>(FlagInfo{.name = "a", .env_vars = {"A1", "A2"}}),
      std::make_shared<StringFlag>(FlagInfo{.name = "b", .env_vars = {"B"}}),
      std::make_shared<BoolFlag>(FlagInfo{.name = "c", .env_vars = {"C"}}),
  });
  // Given before the environment is applied, so "cli" must survive even though B has a value.
  ASSERT_TRUE(set.Set("b", "cli").ok());
  // Takes the place of getenv, with nullptr for an unset variable. It returns literals because the
  // local name string is gone once the call ends.
  auto env = [](const char* n) -> const char* {
    std::string name(n);
    if (name == "A1") return "";  // empty counts as unset
    if (name == "A2") return "from-a2";
    if (name == "B") return "from-b";
    return nullptr;
  };
  ASSERT_TRUE(set.ApplyEnvironment(env).ok());
  // Variables are tried in the order listed: A1 is empty and skipped, so A2 supplies the value.
  EXPECT_EQ(set.Find("a")->String(), "from-a2");
  // A value from the environment counts as set, just like one given by name.
  EXPECT_TRUE(set.IsSet("a"));
  EXPECT_EQ(set.Find("b")->String(), "cli");
  // C has no value, so the option keeps its default and stays unmarked.
  EXPECT_FALSE(set.IsSet("c"));

  FlagSet bad({std::make_shared<BoolFlag>(FlagInfo{.name = "c", .env_vars = {"C"}})});
  // A variable whose text does not fit the option's kind is an error rather than being ignored.
  // The message names the option without a dash, unlike those from Parse.
  base::Status s = bad.ApplyEnvironment([](const char*) { return "maybe"; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "could not parse \"maybe\" as value for flag c: parse error");
}

}  // namespace
}  // namespace trel::cli
