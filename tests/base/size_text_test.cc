#include "base/size_text.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace trel::base {
namespace {

// One wording for every size a message names: file limits, response body
// limits and user-list limits alike.
TEST(SizeTextTest, NamesTheLargestWholeUnit) {
  const struct {
    size_t bytes;
    const char* text;
  } cases[] = {
      {kConfigFileLimit, "1 MiB"},
      {kPemFileLimit, "16 MiB"},
      {kSystemFileLimit, "4 KiB"},
      {100, "100 bytes"},
      {0, "0 bytes"},
      {1, "1 bytes"},
      {64 * 1024, "64 KiB"},
      {1536, "1536 bytes"},                    // not a whole KiB
      {(size_t{3} << 20) + 1024, "3073 KiB"},  // not a whole MiB
      {size_t{4} << 30, "4096 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace trel::base
