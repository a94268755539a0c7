// A spool directory of the test's own, and helpers to read what it holds.
#ifndef TREL_TESTS_SPOOL_SPOOL_FIXTURE_H_
#define TREL_TESTS_SPOOL_SPOOL_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "spool/record.h"
#include "support/temp_dir.h"

namespace trel::spool::testing {

inline Record Rec(int i, const char* method = "PUT") {
  return Record{
      .method = method,
      .path = "/ssh/sessions?n=" + std::to_string(i),
      .first = std::chrono::system_clock::time_point(std::chrono::seconds(1710810786 + i))};
}

class SpoolTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Join("spool"); }
  std::string File() const { return Dir() + "/sessions"; }

  std::string Content() const {
    auto data = base::ReadFile(File());
    return data.ok() ? *data : "<" + data.error().Text() + ">";
  }

  // The records of the file, in order; unreadable lines fail the test.
  std::vector<Record> Records() const {
    std::vector<Record> out;
    const std::string data = Content();
    for (std::string_view line : SplitLines(data).complete) {
      auto r = ParseRecord(line);
      EXPECT_TRUE(r.ok()) << r.error().Text();
      if (r.ok()) out.push_back(*r);
    }
    return out;
  }

  void Write(const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(Dir(), 0700).ok());
    ASSERT_TRUE(base::WriteFile(File(), data, 0600).ok());
  }

  trel::testing::TempDir tmp_;
};

}  // namespace trel::spool::testing

#endif  // TREL_TESTS_SPOOL_SPOOL_FIXTURE_H_
