#include "base/result.h"

#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

// Success is asked with ok() only: a Result<bool> that tested as its own
// success could be mistaken for its value.
static_assert(!std::is_constructible_v<bool, Result<bool>>);
static_assert(!std::is_constructible_v<bool, Result<int*>>);
static_assert(!std::is_constructible_v<bool, Status>);

Result<std::unique_ptr<int>> Make(int v) {
  if (v < 0) return Error("negative");
  return std::make_unique<int>(v);
}

// Declares, assigns to an existing variable, and uses the macros twice in
// one function (names of the hidden results must not clash).
Result<int> Sum(int a, int b) {
  TREL_ASSIGN_OR_RETURN(std::unique_ptr<int> x, Make(a));  // move-only values move
  int y = 0;
  TREL_ASSIGN_OR_RETURN_WRAP(auto p, Make(b), "reading b");
  y = *p;
  return *x + y;
}

TEST(AssignOrReturn, GivesTheValueOrReturnsTheError) {
  struct Case {
    int a, b;
    const char* error;  // nullptr: a value of a + b
  } cases[] = {
      {1, 2, nullptr},
      {-1, 2, "negative"},
      {1, -2, "reading b: negative"},
  };
  for (const auto& c : cases) {
    Result<int> got = Sum(c.a, c.b);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.a + c.b);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(AssignOrReturn, WrappedErrorKeepsItsChain) {
  auto read = []() -> Status {
    TREL_ASSIGN_OR_RETURN_WRAP(auto fd, Result<int>(Error::Path("open", "/x", ENOENT)),
                               "error reading /x");
    (void)fd;
    return Status::Ok();
  };
  Status s = read();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "error reading /x: open /x: no such file or directory");
  EXPECT_NE(s.error().Find(OsErrorKind::kPath), nullptr);
}

}  // namespace
}  // namespace trel::base
