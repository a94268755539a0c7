/*
 * Checks how option text turns into typed values and back into text. The number parsers are first
 * called directly on tables of spellings. Then a command with options of many kinds runs through
 * an App, and its action records each value's text, so defaults and parsed values can be compared
 * as one string. The last test takes the same path to pin when a command's before hook runs and
 * what its failure stops.
 */
#include "cli/flag_kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "cli/app.h"

namespace trel::cli {
namespace {

// Base 0 lets the prefix choose the base, so "017" is 15, while base 10 reads the same text as 17
// and refuses "0x10". Underscores pass only after a prefix: "0x_1_0" is 16, "1_000" fails.
TEST(FlagKindsTest, NumbersReadAsGoReadsThem) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    int64_t want;
  } ints[] = {
      {"42", 0, true, 42},
      {"-42", 0, true, -42},
      {"+7", 0, true, 7},
      {"0x1F", 0, true, 31},
      {"0o17", 0, true, 15},
      {"017", 0, true, 15},
      {"0b101", 0, true, 5},
      {"0x_1_0", 0, true, 16},
      {"1_000", 0, false, 0},
      {"017", 10, true, 17},
      {"0x10", 10, false, 0},
      {"1e+06", 0, false, 0},
      {"", 0, false, 0},
      {"-", 0, false, 0},
      {"9223372036854775807", 0, true, INT64_MAX},
      {"-9223372036854775808", 0, true, INT64_MIN},
      {"9223372036854775808", 0, false, 0},
      {"0", 0, true, 0},
      {"08", 0, false, 0},
      {" 1", 0, false, 0},
  };
  for (const auto& c : ints) {
    auto r = ParseInt(c.text, c.base);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Both conditions are needed: the EXPECT above does not stop the test, and reading a failed
    // result would have no value to compare.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text(), "parse error");
    }
  }
  // The largest 64-bit value passes, and one more fails instead of wrapping to 0. "-1" fails too
  // rather than becoming that maximum.
  EXPECT_EQ(*ParseUint("18446744073709551615", 0), UINT64_MAX);
  EXPECT_FALSE(ParseUint("-1", 0).ok());
  EXPECT_FALSE(ParseUint("18446744073709551616", 0).ok());

  struct FloatCase {
    const char* text;
    bool ok;
    double want;
  } floats[] = {
      {"1e+06", true, 1e6}, {"-2.5", true, -2.5},
      {"+.5", true, 0.5},   {"Inf", true, std::numeric_limits<double>::infinity()},
      {"x", false, 0},      {"1_0", false, 0},
      {"", false, 0},       {"--1", false, 0},
  };
  for (const auto& c : floats) {
    auto r = ParseFloat(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      // Exact comparison works here because 1e6, -2.5 and 0.5 have exact binary forms and infinity
      // equals itself.
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// A custom value kind that upper-cases its input, so "abc" coming out as "ABC" proves that this
// Set was used.
class Upper : public Generic {
 public:
  base::Status Set(std::string_view text) override {
    // Set replaces the value; without the clear, "abc" over the default would give "DEFABC".
    v_.clear();
    // toupper is undefined for negative arguments other than EOF, and plain char may be signed,
    // hence the cast.
    for (char c : text) v_ += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return base::Status::Ok();
  }
  std::string String() const override { return v_; }
  std::unique_ptr<Generic> Copy() const override { return std::make_unique<Upper>(*this); }

 private:
  std::string v_ = "DEF";
};

// Every kind parses through the framework, keeps its default when not
// given, and shows its default in help.
TEST(FlagKindsTest, KindsThroughTheFramework) {
  std::string seen;
  Command cmd;
  cmd.name = "run";
  // Order matters: the clone checks at the end pick the "ints" option as element 7.
  cmd.flags = {
      std::make_shared<BoolTFlag>(FlagInfo{.name = "on"}),
      std::make_shared<IntFlag>(FlagInfo{.name = "int"}, 3),
      std::make_shared<Int64Flag>(FlagInfo{.name = "int64"}),
      std::make_shared<UintFlag>(FlagInfo{.name = "uint"}),
      std::make_shared<Uint64Flag>(FlagInfo{.name = "uint64"}),
      std::make_shared<Float64Flag>(FlagInfo{.name = "float"}, 1e6),
      std::make_shared<DurationFlag>(FlagInfo{.name = "period"}, std::chrono::minutes(5)),
      std::make_shared<IntSliceFlag>(FlagInfo{.name = "ints"}, std::vector<int64_t>{1, 2}),
      std::make_shared<Int64SliceFlag>(FlagInfo{.name = "int64s"}),
      std::make_shared<GenericFlag>(FlagInfo{.name = "gen"}, std::make_shared<Upper>()),
  };
  cmd.action = [&seen](Context& ctx) -> base::Status {
    for (const char* n :
         {"on", "int", "int64", "uint", "uint64", "float", "period", "ints", "int64s", "gen"}) {
      seen += std::string(n) + "=" + ctx.flags().Find(n)->String() + " ";
    }
    return base::Status::Ok();
  };
  App app;
  app.name = "t";
  app.commands = {cmd};
  std::ostringstream out;
  app.out = &out;
  ASSERT_TRUE(app.Run({"t", "run"}).ok());
  // An option without an explicit default shows its kind's own: true for BoolTFlag, 0 for numbers,
  // empty for the list.
  EXPECT_EQ(seen,
            "on=true int=3 int64=0 uint=0 uint64=0 float=1e+06 period=5m0s ints=1,2 int64s= "
            "gen=DEF ");
  // The action only appends, so the first run's text has to go before the second.
  seen.clear();
  ASSERT_TRUE(
      app.Run({"t",        "run", "--on=false", "--int", "0x10",     "--int64=-5", "--uint", "7",
               "--uint64", "8",   "--float",    "2.5",   "--period", "90s",        "--ints", "4",
               "--ints",   "5",   "--int64s",   "6",     "--gen",    "abc"})
          .ok());
  // Given list items drop the defaults 1,2 and then collect as 4,5. Values print in normal form,
  // so 0x10 shows as 16 and 90s as 1m30s.
  EXPECT_EQ(seen,
            "on=false int=16 int64=-5 uint=7 uint64=8 float=2.5 period=1m30s ints=4,5 int64s=6 "
            "gen=ABC ");
  auto bad = app.Run({"t", "run", "--int", "1e+06"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();

  // Copies keep kind and default.
  auto copy = cmd.flags[7]->Clone();
  ASSERT_NE(copy, nullptr);
  // Changing the clone must leave the source option alone; the check on the source's empty
  // env_vars below proves it.
  copy->set_env_vars({"X"});
  // DefaultText joins with a comma and a space, unlike String, which gave "1,2".
  EXPECT_EQ(copy->DefaultText(), "1, 2");
  EXPECT_TRUE(cmd.flags[7]->info().env_vars.empty());
  EXPECT_NE(dynamic_cast<IntSliceFlag*>(copy.get()), nullptr);
}

TEST(CommandHookTest, RunsAfterParsingAndBeforeTheAction) {
  std::vector<std::string> events;
  Command cmd;
  cmd.name = "run";
  cmd.flags = {std::make_shared<StringFlag>(FlagInfo{.name = "x"})};
  cmd.before = [&events](Context& ctx) -> base::Status {
    events.push_back("before:" + ctx.String("x"));
    // An error from the hook ends the run before the action, and its text reaches the caller
    // unchanged.
    if (ctx.String("x") == "fail") return base::Error("hook failed");
    return base::Status::Ok();
  };
  cmd.action = [&events](Context&) -> base::Status {
    events.push_back("action");
    return base::Status::Ok();
  };
  App app;
  app.name = "t";
  app.commands = {cmd};
  std::ostringstream out;
  app.out = &out;
  ASSERT_TRUE(app.Run({"t", "run", "--x", "1"}).ok());
  auto failed = app.Run({"t", "run", "--x", "fail"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "hook failed");
  // The list spans both runs: the first adds "before:1" and "action", the second only
  // "before:fail".
  EXPECT_EQ(events, (std::vector<std::string>{"before:1", "action", "before:fail"}));
}

}  // namespace
}  // namespace trel::cli
