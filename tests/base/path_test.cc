/*
 * Pins path cleaning and joining with tables of literal text; none of the paths has to exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace trel::base {
namespace {

TEST(CleanPath, Table) {
  // A ".." with nothing left to remove stays in a relative path but vanishes at the root.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/etc/x/../y/", "/etc/y"},
      {"a/./b", "a/b"},    {"../a", "../a"},
      {"/../a", "/a"},     {"a/..", "."},
      {"~/cfg", "~/cfg"},  {"a/../../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, DropsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"/home/u", ".trel"}), "/home/u/.trel");
  EXPECT_EQ(JoinPath({"", "config", "defaults.json"}), "config/defaults.json");
  // A leading slash in a later element does not restart the path.
  EXPECT_EQ(JoinPath({"/1.0", "/ssh/hosts", "x"}), "/1.0/ssh/hosts/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace trel::base
