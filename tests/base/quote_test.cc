#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace trel::base {
namespace {

TEST(ClipTest, KeepsShortValuesAndCutsLongOnesOnASequenceBoundary) {
  const std::string at_limit(kMaxQuotedBytes, 'a');
  // "é" is two bytes: placed across the cut it is dropped whole.
  const std::string split = std::string(kMaxQuotedBytes - 1, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {at_limit, at_limit},
      {at_limit + "b", at_limit + "..."},
      {split, std::string(kMaxQuotedBytes - 1, 'a') + "..."},
      // Not UTF-8 at all: cut at the limit.
      {std::string(kMaxQuotedBytes + 10, '\x80'), std::string(kMaxQuotedBytes, '\x80') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Clip(c.in), c.want);
  EXPECT_EQ(Quote(at_limit + "b"), "\"" + at_limit + "...\"");
}

// The messages that repeat outside values stay small however large the value.
TEST(ClipTest, MessagesRepeatOnlyTheStartOfAHugeValue) {
  const std::string huge(1 << 20, 'x');
  const Error path = Error::Path("stat", huge, 36);
  EXPECT_EQ(path.path(), huge);
  EXPECT_LT(path.Text().size(), 2 * kMaxQuotedBytes);

  auto json = ParseJson("{\"crt\": \"" + huge);
  ASSERT_FALSE(json.ok());
  EXPECT_LT(json.error().Text().size(), 2 * kMaxQuotedBytes);
  EXPECT_NE(json.error().Text().find("last read: '\"xxx"), std::string::npos)
      << json.error().Text();
}

}  // namespace
}  // namespace trel::base
