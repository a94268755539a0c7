/*
 * Tests parsing of UUID texts, the messages for bad ones, and the generation of random values.
 * Whatever form is read, ToString gives the lower-case hyphenated one, so a single wanted string
 * serves for all inputs.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace trel::base {
namespace {

TEST(Uuid, ParsesTheFourForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Hex digits and the URN prefix are read without regard to case. Braces may surround the
  // hyphenated form, and the hyphens may be left out altogether.
  for (const char* in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "URN:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = Uuid::Parse(in);
    ASSERT_TRUE(u.ok()) << in;
    EXPECT_EQ(u->ToString(), want) << in;
  }
}

TEST(Uuid, Errors) {
  // The length selects the form, and only then is the content checked. 45 characters must begin
  // with the nine of the URN prefix; 36 need hyphens in their places, so the "x" at index 8 is a
  // format error; 32 must all be hex.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"urx:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urx:uuid:\""},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"https://example.com/x", "invalid UUID length: 21"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::Parse(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Text(), c.want) << c.in;
  }
}

TEST(Uuid, RandomIsVersionFour) {
  auto a = Uuid::NewRandom();
  auto b = Uuid::NewRandom();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  std::string s = a->ToString();
  // Index 14 is the first digit of the third group (8+1+4+1) and holds the version. Index 19
  // starts the fourth group, where the variant's top bits 10 leave 8, 9, a or b.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
}

}  // namespace
}  // namespace trel::base
