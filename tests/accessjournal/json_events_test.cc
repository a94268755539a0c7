#include "accessjournal/json_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace trel::accessjournal {
namespace {

using ::testing::ElementsAre;

// Writes each event as a word, to compare whole streams of them.
class Recorder : public JsonEvents {
 public:
  std::vector<std::string> events;
  size_t stop_after = SIZE_MAX;

  bool Null() override { return Add("null"); }
  bool Boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool Number(uint64_t v) override {
    return Add(v == UINT64_MAX ? std::string("other") : std::to_string(v));
  }
  bool String(std::string_view v) override { return Add("s:" + std::string(v)); }
  bool Key(std::string_view k) override { return Add("k:" + std::string(k)); }
  bool StartObject() override { return Add("{"); }
  bool EndObject() override { return Add("}"); }
  bool StartArray() override { return Add("["); }
  bool EndArray() override { return Add("]"); }

 private:
  bool Add(std::string e) {
    events.push_back(std::move(e));
    return events.size() < stop_after;
  }
};

class ScanJsonTest : public ::testing::Test {
 protected:
  // Scans `text` from a file, read `piece` bytes at a time.
  JsonScan Scan(const std::string& text, size_t piece, Recorder& r) {
    const std::string file = dir_.File("t.json");
    EXPECT_TRUE(base::WriteFile(file, text, 0644).ok());
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return ScanJson(fd.get(), piece, r);
  }

  testing::TempDir dir_;
};

// Every piece size gives the same events: strings, escapes, UTF-8
// sequences and numbers cut anywhere by the end of a read.
TEST_F(ScanJsonTest, HandsOverEveryValueWhateverThePieceSize) {
  const std::string text =
      " {\"k\\u00e9y\": [1, 0, -0, -1, 1.5, 2e3, 4294967296, 18446744073709551614,\n"
      "  18446744073709551616, true, false, null, \"\", \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\",\n"
      "  \"0123456789abcdef\\\"0123456789\",\n"
      "  \"\\ud83d\\ude00 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\", {}, [], {\"x\": {}}]} \n";
  for (size_t piece : {1, 2, 3, 5, 64, 65536}) {
    Recorder r;
    const JsonScan scan = Scan(text, piece, r);
    ASSERT_EQ(scan.outcome, JsonScan::Outcome::kDone) << piece;
    EXPECT_THAT(r.events,
                ElementsAre("{", "k:k\xc3\xa9y", "[", "1", "0", "0", "other", "other", "other",
                            "4294967296", "18446744073709551614", "other", "true", "false", "null",
                            "s:", "s:a\"\\/\b\f\n\r\t", "s:0123456789abcdef\"0123456789",
                            "s:\xf0\x9f\x98\x80 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "{", "}",
                            "[", "]", "{", "k:x", "{", "}", "}", "]", "}"))
        << piece;
  }
}

TEST_F(ScanJsonTest, RefusesWhatIsNotJson) {
  const std::string cases[] = {
      "[" + std::string(400, '9') + "]",
      "",
      "  ",
      "{",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "{1: 2}",
      "[1 2]",
      "[01]",
      "[-]",
      "[1.]",
      "[1e]",
      "[.5]",
      "[+1]",
      "[tru]",
      "[nul]",
      "[True]",
      "{} {}",
      "{}x",
      "\"a\nb\"",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"\\udc00\"",           // a low surrogate alone
      "\"\\ud800\"",           // a high one alone
      "\"\\ud800\\u0041\"",    // a high one and no low one
      "\"\xc0\xaf\"",          // overlong
      "\"\xe0\x80\xaf\"",      // overlong
      "\"\xed\xa0\x80\"",      // a surrogate in UTF-8
      "\"\xf4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xc3\"",              // cut short
      "\"\x80\"",
      "\"\xff\"",
      "[1e400]",  // beyond a double
      "[-1e400]",
      "\xef\xbb\xbf{}",  // a byte order mark: left to the fallback
      "[1e-400]",        // below a double's smallest: the same
      "\"abc",
      // The same bytes after a run of plain ones, read eight at a time.
      "\"0123456789abcdef\n\"",
      "\"0123456789abcdef\x7f\x80\"",
      "\"0123456789abcdef\xed\xa0\x80\"",
  };
  for (const std::string& text : cases) {
    for (size_t piece : {1, 65536}) {
      Recorder r;
      EXPECT_EQ(Scan(text, piece, r).outcome, JsonScan::Outcome::kInvalid)
          << "piece " << piece << ": " << text;
    }
  }
}

TEST_F(ScanJsonTest, StopsWhenTheHandlerSaysSo) {
  Recorder r;
  r.stop_after = 3;
  EXPECT_EQ(Scan("[1, 2, 3, 4]", 65536, r).outcome, JsonScan::Outcome::kStopped);
  EXPECT_THAT(r.events, ElementsAre("[", "1", "2"));
}

TEST_F(ScanJsonTest, ReadsNestingOfAnyDepth) {
  const size_t depth = 100000;
  Recorder r;
  EXPECT_EQ(Scan(std::string(depth, '[') + std::string(depth, ']'), 65536, r).outcome,
            JsonScan::Outcome::kDone);
  EXPECT_EQ(r.events.size(), 2 * depth);
}

TEST_F(ScanJsonTest, SaysWhenReadFails) {
  base::UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Recorder r;
  const JsonScan scan = ScanJson(fd.get(), 65536, r);
  EXPECT_EQ(scan.outcome, JsonScan::Outcome::kReadError);
  EXPECT_EQ(scan.error, EISDIR);
}

}  // namespace
}  // namespace trel::accessjournal
