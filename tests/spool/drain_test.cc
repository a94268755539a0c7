#include "spool/drain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "spool/append.h"
#include "spool_fixture.h"

namespace trel::spool {
namespace {

using std::chrono::milliseconds;
using testing::Rec;
using testing::SpoolTest;

// Answers by record (the status for its path; 204 by default) and keeps what
// it was sent.
struct FakeServer {
  std::map<std::string, long> status;
  std::map<std::string, base::Error> failure;
  std::vector<std::string> sent;
  std::function<void()> while_sending;

  Sender AsSender() {
    return [this](const Record& r, milliseconds) -> base::Result<http::Response> {
      sent.push_back(r.path);
      if (while_sending) while_sending();
      if (auto it = failure.find(r.path); it != failure.end()) return it->second;
      auto it = status.find(r.path);
      return http::Response{.status = it == status.end() ? 204 : it->second, .body = "why"};
    };
  }
};

class DrainTest : public SpoolTest {
 protected:
  void Spool(std::initializer_list<int> ids) {
    for (int i : ids) ASSERT_TRUE(Append(Dir(), Rec(i)).ok());
  }
  base::Result<DrainResult> Run() {
    options_.log = [this](const std::string& line) { log_.push_back(line); };
    options_.now = [] { return Rec(100).first; };
    return Drain(Dir(), server_.AsSender(), options_);
  }

  FakeServer server_;
  DrainOptions options_;
  std::vector<std::string> log_;
};

TEST_F(DrainTest, DeliversOldestFirstAndEmptiesTheSpool) {
  Spool({1, 2, 3});
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(server_.sent, (std::vector<std::string>{Rec(1).path, Rec(2).path, Rec(3).path}));
  EXPECT_EQ(r->delivered, 3u);
  EXPECT_EQ(r->waiting, 0u);
  EXPECT_FALSE(r->oldest_age);
  EXPECT_EQ(r->stopped, "");
  EXPECT_EQ(Content(), "");
  EXPECT_EQ(Summary(Dir(), *r), "session spool " + Dir() + ": 3 delivered, 0 waiting");
}

// What the server answers decides each record's fate; a failure keeps that
// record and every later one, in order.
TEST_F(DrainTest, AnswersDecideWhatStays) {
  struct Case {
    const char* name;
    long status;  // for record 2; 0: no answer
    size_t delivered, refused;
    std::vector<int> left;
    std::string stopped;
  } cases[] = {
      {"400 drops the record", 400, 2, 1, {}, ""},
      {"404 drops the record", 404, 2, 1, {}, ""},
      {"503 keeps it", 503, 1, 0, {2, 3}, "status 503"},
      {"500 keeps it", 500, 1, 0, {2, 3}, "status 500"},
      {"429 keeps it", 429, 1, 0, {2, 3}, "status 429"},
      {"408 keeps it", 408, 1, 0, {2, 3}, "status 408"},
      {"no answer keeps it", 0, 1, 0, {2, 3}, "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(File().c_str());
    log_.clear();
    server_ = {};
    if (c.status == 0) {
      server_.failure.emplace(Rec(2).path, base::Error("connection refused"));
    } else {
      server_.status[Rec(2).path] = c.status;
    }
    Spool({1, 2, 3});
    auto r = Run();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->delivered, c.delivered);
    EXPECT_EQ(r->refused, c.refused);
    EXPECT_EQ(r->stopped, c.stopped);
    std::vector<Record> want;
    for (int i : c.left) want.push_back(Rec(i));
    EXPECT_EQ(Records(), want);
    EXPECT_EQ(r->waiting, want.size());
    if (!want.empty()) {
      EXPECT_EQ(r->oldest_age, std::chrono::seconds(98));
    }
    if (c.refused > 0) {
      ASSERT_EQ(log_.size(), 1u);
      EXPECT_EQ(log_[0], "session spool " + Dir() + ": dropped PUT " + Rec(2).path +
                             " (first tried 2024-03-19T01:13:08Z): status=" +
                             std::to_string(c.status) + ", body=why");
    } else {
      EXPECT_TRUE(log_.empty());
    }
  }
}

// Logins go on appending while the drain sends: their records stay.
TEST_F(DrainTest, RecordsAppendedDuringTheDrainStay) {
  Spool({1, 2});
  int n = 10;
  server_.while_sending = [&] { ASSERT_TRUE(Append(Dir(), Rec(n++)).ok()); };
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(Records(), (std::vector<Record>{Rec(10), Rec(11)}));
  EXPECT_EQ(r->waiting, 2u);
}

TEST_F(DrainTest, UnreadableAndTornLinesGo) {
  Write(FormatRecord(Rec(1)) + "not a record\n" + FormatRecord(Rec(2)) + "{\"meth");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(r->malformed, 1u);
  EXPECT_EQ(Content(), "");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("session spool " + Dir() +
                              ": dropped an unreadable line: invalid spool "
                              "record: ",
                          0),
            0u)
      << log_[0];
}

TEST_F(DrainTest, ADrainIsBoundedInRecordsAndTime) {
  Spool({1, 2, 3, 4});
  options_.max_records = 2;
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(r->stopped, "record limit");
  EXPECT_EQ(Records(), (std::vector<Record>{Rec(3), Rec(4)}));

  // Each send takes a second of a three-second budget.
  auto clock = std::chrono::steady_clock::time_point();
  options_.max_records = 100;
  options_.max_time = std::chrono::seconds(3);
  options_.steady_now = [&clock] { return clock; };
  server_.while_sending = [&clock] { clock += std::chrono::seconds(1); };
  Spool({5, 6, 7});
  r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->delivered, 3u);
  EXPECT_EQ(r->stopped, "time limit");
  EXPECT_EQ(Records(), (std::vector<Record>{Rec(6), Rec(7)}));
}

// A stop while records are out (the daemon's temporary files abandoned):
// the rewrite that would take them out fails, every record stays to go
// again, and no temporary file is left beside the spool.
TEST_F(DrainTest, AStopDuringTheDrainLeavesTheSpoolWhole) {
  Spool({1, 2, 3});
  base::TempFiles temps;
  options_.temps = &temps;
  server_.while_sending = [&] { temps.Abandon(); };
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("operation canceled"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Records(), (std::vector<Record>{Rec(1), Rec(2), Rec(3)}));
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"sessions"});
}

// A link put in the spool file's place while records are out (by another
// user, were the directory not root's alone) is never written through: the
// rewrite refuses it and what it names keeps its content, mode and owner.
TEST_F(DrainTest, TheRewriteNeverGoesThroughALinkAtTheSpoolFile) {
  Spool({1, 2});
  const std::string victim = tmp_.Join("victim");
  ASSERT_TRUE(base::WriteFile(victim, "theirs", 0640).ok());
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(victim.c_str(), 4242, 4242), 0);
  }
  server_.while_sending = [&] {
    if (::unlink(File().c_str()) == 0) {
      ASSERT_EQ(::symlink(victim.c_str(), File().c_str()), 0);
    }
  };
  auto r = Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "refusing spool file " + File() + ": it is a symbolic link");
  EXPECT_EQ(*base::ReadFile(victim), "theirs");
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
  }
}

TEST_F(DrainTest, AnEmptyOrMissingSpoolHasNothingWaiting) {
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->waiting, 0u);
  EXPECT_TRUE(server_.sent.empty());
  EXPECT_EQ(base::Stat(Dir())->st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace trel::spool
