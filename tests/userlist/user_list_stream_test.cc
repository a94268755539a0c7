#include "userlist/user_list_stream.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "userlist/posix_users.h"
#include "userlist/spill_file.h"
#include "support/temp_dir.h"

namespace trel::userlist {
namespace {

// The streamed reading of `body`, `piece` bytes at a time, as the sync does
// it: each piece to the spill file, then to the reader; a restart drops the
// users handed on so far.
base::Result<PosixUsers> Stream(const std::string& dir, std::string_view body, size_t piece,
                                StreamLimits limits) {
  auto spill = SpillFile::Create(dir);
  if (!spill.ok()) return spill.error();
  PosixUsers out;
  UserListReader reader(&*spill, limits, [&out](PosixUser& u) {
    out.posix_users.push_back(std::move(u));
    return base::Status::Ok();
  });
  while (!body.empty()) {
    const std::string_view part = body.substr(0, piece);
    body.remove_prefix(part.size());
    TREL_RETURN_IF_ERROR(spill->Append(part));
    TREL_RETURN_IF_ERROR(reader.Feed(part));
  }
  TREL_ASSIGN_OR_RETURN(UserListReader::Outcome outcome, reader.Finish());
  if (outcome == UserListReader::Outcome::kReadWhole) {
    out = {};
    TREL_RETURN_IF_ERROR(reader.ReadWhole());
  }
  return out;
}

std::string Text(const base::Result<PosixUsers>& r) { return r.ok() ? "ok" : r.error().Text(); }

std::string UserList(size_t n, const std::string& extra = "") {
  std::string body = R"({"posix_users": [)";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ",\n ";
    body += R"({"username": "u)" + std::to_string(i) + R"(", "uid": )" + std::to_string(1000 + i) +
            R"(, "user": {"groups": [{"posix_groups": [{"name": "g\"[{", "gid": 7}]}]}})";
  }
  return body + "]" + extra + "}";
}

class UserListReaderTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// Whatever the body, the piece size and the window size, the stream gives
// what the whole reading gives: the same users or the same error text.
TEST_F(UserListReaderTest, ReadsAsTheWholeReadingDoes) {
  const std::string bodies[] = {
      UserList(1),
      UserList(40),
      "\xEF\xBB\xBF" + UserList(3),
      UserList(3) + "\n\t ",
      UserList(3) + std::string("\0garbage", 8),
      R"({"posix_users": []})",
      R"( { "posix_users" : [ {"username":"a"} , {"username":"b"} ] } )",
      // Unusual shapes, read whole.
      R"({"other": 1, "posix_users": [{"username": "a"}]})",
      R"({"POSIX_USERS": [{"username": "a"}]})",
      R"({"posix_users": null})",
      "null",
      "{}",
      "[1]",
      "",
      "   ",
      R"({"posix_users": [[], {"username": "a"}]})",
      // Members after the list: the last list named wins.
      UserList(20, R"(, "posix_users": [{"username": "last"}])"),
      UserList(20, R"(, "x": {"y": [1, 2]})"),
      // Rule failures: the first in order wins, bad syntax anywhere outranks.
      R"({"posix_users": [{"uid": 1}, {"uid": -1}, {"uid": "x"}]})",
      R"({"posix_users": [{"username": "a"}, null, {"uid": -1}]})",
      R"({"posix_users": [{"username": "a"}, 5]})",
      R"({"posix_users": [{"username": "a"}, "s", null]})",
      R"({"posix_users": [{"uid": -1}, {"username": "a"}, nul]})",
      R"({"posix_users": [{"username": "a"}, {"uid": 1}] x)",
      R"({"posix_users": [{"username": "a"} {"uid": 1}]})",
      R"({"posix_users": [{"username": "a"},]})",
      R"({"posix_users": [{"username": "a\u12"}]})",
      R"({"posix_users": [{"username": "a"}]}})",
      R"({"posix_users": [{"username": "a"}])",
      R"({"posix_users": [{"username": "a")",
      "{\"posix_users\": [{\"username\": \"a\x01\"}]}",
      "{\"posix_users\": [{\"username\": \"\xff\"}]}",
      UserList(30).substr(0, 700),
  };
  for (const std::string& body : bodies) {
    const auto want = DecodePosixUsers(body);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      for (size_t window : {size_t{1}, size_t{100}, size_t{1} << 20}) {
        StreamLimits limits;
        limits.window_bytes = window;
        const auto got = Stream(dir_.path(), body, piece, limits);
        ASSERT_EQ(Text(got), Text(want)) << body << " piece " << piece << " window " << window;
        if (want.ok()) {
          EXPECT_EQ(*got, *want) << body << " piece " << piece << " window " << window;
        }
      }
    }
  }
}

TEST_F(UserListReaderTest, BoundsWhatOneUserAndAnUnusualBodyMayHold) {
  StreamLimits limits;
  limits.max_user_bytes = 1000;
  limits.max_user_values = 50;
  limits.max_depth = 20;
  limits.max_whole_bytes = 2000;
  limits.max_whole_values = 40;
  const std::string big_name(2000, 'x');
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"posix_users": [{"username": "a"}, {"username": ")" + big_name + R"("}]})",
       "user at index 1 exceeds the limit of 1000 bytes"},
      {R"({"posix_users": [{"x": )" + std::string(60, '[') + std::string(60, ']') + "}]}",
       "value at user index 0 nested deeper than 20 levels"},
      {R"({"posix_users": [{"x": [)" +
           [] {
             std::string s;
             for (int i = 0; i < 60; ++i) s += i ? ",{}" : "{}";
             return s;
           }() +
           "]}]}",
       "user at index 0 exceeds the limit of 1000 bytes"},
      // Bad syntax anywhere outranks a bound.
      {R"({"posix_users": [{"username": ")" + big_name + R"("}, nul]})",
       "invalid JSON: parse error at line 1, column 2039: syntax error while parsing value"},
      {R"({"x": 1, "posix_users": [{"username": ")" + big_name + R"("}]})",
       "user list of unusual shape exceeds the limit of 2000 bytes"},
      {R"({"x": )" + std::string(30, '[') + std::string(30, ']') + "}",
       "user list nested deeper than 20 levels"},
      // Past the depth bound the syntax is no longer checked.
      {R"({"x": )" + std::string(30, '[') + "}", "user list nested deeper than 20 levels"},
      {R"({"x": [)" +
           [] {
             std::string s;
             for (int i = 0; i < 50; ++i) s += i ? ",[]" : "[]";
             return s;
           }() +
           "]}",
       "user list of unusual shape holds more than 40 objects and arrays"},
  };
  for (const Case& c : cases) {
    const auto got = Stream(dir_.path(), c.body, 64, limits);
    const std::string text = Text(got);
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.body;
  }
}

// A "Vm...:" value of /proc/self/status in bytes (VmHWM: the peak resident
// size; VmRSS: the current one); 0 when absent.
size_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

size_t PeakRssBytes() { return StatusBytes("VmHWM"); }

// Brings the peak down to the current resident size ("5" to clear_refs), so
// that a peak read later says what happened since, not what the process
// held before (the test's own bodies, earlier tests). Fails the test when
// the kernel does not take it: a stale peak would let any growth pass.
void ResetPeakRss() {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    ASSERT_TRUE(clear.good()) << "cannot write /proc/self/clear_refs";
  }
  const size_t peak = PeakRssBytes();
  const size_t now = StatusBytes("VmRSS");
  ASSERT_LT(peak, now + (size_t{4} << 20)) << "the peak was not reset: " << peak << " vs " << now;
}

// The hostile bodies that used to grow memory with their size: many tiny
// users, a deep nest of brackets inside an unknown member, white space
// after a user. Reading 48 MiB of them must not raise the peak above what
// the process held just before by more than a generous 40 MiB (the whole
// reading held several times the body).
TEST_F(UserListReaderTest, MemoryDoesNotGrowWithTheBody) {
  const size_t size = size_t{48} << 20;
  std::string tiny = R"({"posix_users": [{})";
  tiny.reserve(size + 16);
  size_t tiny_users = 1;
  for (; tiny.size() < size; ++tiny_users) tiny += ",{}";
  tiny += "]}";
  std::string deep = R"({"posix_users": [{"x": )" + std::string(size, '[');
  std::string spaces = R"({"posix_users": [{})" + std::string(size, ' ') + "]}";
  const auto run = [&](const std::string& body, const std::string& name) {
    ResetPeakRss();
    const size_t before = PeakRssBytes();
    size_t users = 0;
    auto spill = SpillFile::Create(dir_.path());
    ASSERT_TRUE(spill.ok());
    UserListReader reader(&*spill, StreamLimits{}, [&users](PosixUser&) {
      ++users;
      return base::Status::Ok();
    });
    std::string_view rest = body;
    while (!rest.empty()) {
      const std::string_view part = rest.substr(0, 65536);
      rest.remove_prefix(part.size());
      ASSERT_TRUE(spill->Append(part).ok());
      ASSERT_TRUE(reader.Feed(part).ok());
    }
    auto outcome = reader.Finish();
    const size_t grew = PeakRssBytes() - before;
    EXPECT_LT(grew, size_t{40} << 20) << name;
    if (name == "tiny") {
      EXPECT_TRUE(outcome.ok());
      EXPECT_EQ(users, tiny_users);
    } else if (name == "spaces") {
      EXPECT_TRUE(outcome.ok());
      EXPECT_EQ(users, 1u);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().Text(), "value at user index 0 nested deeper than 10000 levels");
    }
  };
  run(tiny, "tiny");
  run(deep, "deep");
  run(spaces, "spaces");
}

}  // namespace
}  // namespace trel::userlist
