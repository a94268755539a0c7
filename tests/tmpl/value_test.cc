/*
 * Pins down how template values turn into text, which of them count as true, and how field lookup
 * answers. The first test covers the text of doubles alone, and the second covers lists, maps,
 * objects and integers.
 */
#include "tmpl/value.h"

#include <limits>

#include <gtest/gtest.h>

namespace trel::tmpl {
namespace {

// The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs seventeen.
// Exponent form starts at 1000000 and below 0.0001: 999999 stays plain, but 1234567 becomes
// 1.234567e+06.
TEST(FormatFloatTest, ShortestFormWithExponentSwitch) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1000000, "1e+06"},
      {123456, "123456"},
      {999999, "999999"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {3.14, "3.14"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {-17, "-17"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing text lets NaN be checked, though it equals nothing as a number, and tells -0 from 0.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(ValueTest, TextFormsAndTruth) {
  Value list = Value(List{Value("a"), Value(int64_t{2}), Value(true), Value()});
  EXPECT_EQ(list.String(), "[a 2 true <nil>]");
  // The keys are given out of order to show that the text sorts them.
  Value map = Value(Map{{"b", Value(1.5)}, {"a", Value("x")}});
  EXPECT_EQ(map.String(), "map[a:x b:1.5]");
  Value obj = Value::Object({{"Name", Value("dev")}, {"Value", Value(int64_t{3})}}, "entry");
  EXPECT_EQ(obj.String(), "{dev 3}");
  EXPECT_EQ(obj.TypeName(), "entry");
  // This value is too large for int64_t and prints as the nearest double, whereas 5 fits and
  // becomes an ordinary kInt.
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).String(), "1.8446744073709552e+19");
  EXPECT_EQ(Value(uint64_t{5}).kind(), Value::Kind::kInt);

  EXPECT_FALSE(Value().Truth());
  EXPECT_FALSE(Value("").Truth());
  EXPECT_FALSE(Value(List{}).Truth());
  EXPECT_FALSE(Value(0.0).Truth());
  EXPECT_TRUE(Value(" ").Truth());
  // An object is true even without fields, unlike an empty list or text.
  EXPECT_TRUE(Value::Object(Fields{}).Truth());

  // Maps give nil for a missing key; objects have no such field.
  ASSERT_TRUE(map.Field("zz").has_value());
  EXPECT_TRUE(map.Field("zz")->is_nil());
  EXPECT_FALSE(obj.Field("zz").has_value());
  EXPECT_FALSE(Value("s").Field("Name").has_value());
}

}  // namespace
}  // namespace trel::tmpl
