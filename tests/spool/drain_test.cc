#include "spool/drain.h"
#include "spool/drainer/drainer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "http/big_answer_server.h"
#include "http/client.h"
#include "ossl/handles.h"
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
    return [this](const Record& r, milliseconds) -> base::Result<Answer> {
      sent.push_back(r.path);
      if (while_sending) while_sending();
      if (auto it = failure.find(r.path); it != failure.end()) return it->second;
      auto it = status.find(r.path);
      return Answer{.status = it == status.end() ? 204 : it->second, .body = "why"};
    };
  }
};

class DrainTest : public SpoolTest {
 protected:
  void Spool(std::initializer_list<int> ids) {
    for (int i : ids) ASSERT_TRUE(Append(Dir(), Rec(i)).ok());
  }
  base::Result<DrainResult> Run() {
    options_.log = [this](base::LogLevel level, const std::string& line) {
      levels_.push_back(level);
      log_.push_back(line);
    };
    options_.now = [] { return Rec(100).first; };
    return Drain(Dir(), server_.AsSender(), options_);
  }

  FakeServer server_;
  DrainOptions options_;
  std::vector<std::string> log_;
  std::vector<base::LogLevel> levels_;  // of each line of log_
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
      // Dropped for good: an error.
      EXPECT_EQ(levels_.back(), base::LogLevel::kError);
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
                              ": dropped 1 unreadable line, the first: invalid spool "
                              "record: ",
                          0),
            0u)
      << log_[0];
}

// A spool of garbage costs one log line per drain, and a drain takes out a
// bounded number of unreadable lines: the others wait for the next drains,
// and the records among them still go.
TEST_F(DrainTest, GarbageIsOneLineAndBoundedPerDrain) {
  std::string data = FormatRecord(Rec(1));
  for (int i = 0; i < 250; ++i) data += "garbage " + std::to_string(i) + "\n";
  data += FormatRecord(Rec(2));
  Write(data);
  options_.max_unreadable = 100;
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(r->malformed, 100u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("session spool " + Dir() +
                              ": dropped 100 unreadable lines, the first: invalid spool record: ",
                          0),
            0u)
      << log_[0];
  std::string left;
  for (int i = 100; i < 250; ++i) left += "garbage " + std::to_string(i) + "\n";
  EXPECT_EQ(Content(), left);

  log_.clear();
  r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->malformed, 100u);
  EXPECT_EQ(log_.size(), 1u);
}

// The time limit holds while reading lines, not only between sends: a
// drain through garbage stops when its time is up.
TEST_F(DrainTest, TheTimeLimitHoldsThroughGarbage) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "garbage\n";
  Write(data + FormatRecord(Rec(1)));
  // Every look at the clock takes a millisecond.
  auto clock = std::chrono::steady_clock::time_point();
  options_.steady_now = [&clock] { return clock += milliseconds(1); };
  options_.max_time = milliseconds(100);
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->stopped, "time limit");
  EXPECT_LE(r->malformed, 100u);
  EXPECT_TRUE(server_.sent.empty());
  EXPECT_EQ(r->waiting, 1u);
}

// A file grown past the read cap while the drain sent is cut to its newest
// part by the rewrite, as an append over the bounds would cut it, and the
// log says so.
TEST_F(DrainTest, ARewriteOfAnOverlongFileSaysWhatItDrops) {
  Spool({1});
  options_.limits.max_bytes = 1000;
  server_.while_sending = [&] {
    base::UniqueFd fd(::open(File().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string more;
    for (int i = 10; more.size() < (size_t{1} << 20) + 2000; ++i) more += FormatRecord(Rec(i));
    ASSERT_EQ(::write(fd.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
  };
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("bytes of the oldest records dropped (file over "), std::string::npos)
      << log_[0];
  EXPECT_LE(Content().size(), size_t{1000} + (1 << 20));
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

// A spool this process cannot rewrite has its records sent at no drain,
// and says why once per drain. Root writes anywhere, so as root the drain
// runs in a child as an unprivileged user.
TEST_F(DrainTest, ASpoolThatCannotBeRewrittenSendsNothing) {
  Spool({1, 2, 3, 4, 5});
  const std::string before = Content();
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(Dir().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(File().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(Dir().c_str(), 0500), 0);
  // What the drain must give: nothing sent, everything waiting, and why.
  const auto check = [this]() -> std::string {
    auto r = Run();
    if (!r.ok()) return r.error().Text();
    const std::string want =
        "records could not be taken out: access " + Dir() + ": permission denied";
    if (r->stopped != want) return "stopped: " + r->stopped;
    if (!server_.sent.empty()) return std::to_string(server_.sent.size()) + " sent";
    if (r->waiting != 5) return std::to_string(r->waiting) + " waiting";
    return "";
  };
  if (root) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      ::_exit(check().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  } else {
    EXPECT_EQ(check(), "");
  }
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
  EXPECT_EQ(Content(), before);
}

// A client answering every request without a network: 503 for the paths
// in `busy`, 204 for the others.
class CountingClient final : public http::Client {
 public:
  const base::Url& ca_url() const override { return url_; }
  base::Result<http::Response> Do(std::string_view, const std::string& url,
                                  std::string_view) override {
    ++requests;
    const bool is_busy = std::any_of(busy.begin(), busy.end(), [&](const std::string& p) {
      return url.size() >= p.size() && url.compare(url.size() - p.size(), p.size(), p) == 0;
    });
    return http::Response{.status = is_busy ? 503 : 204};
  }
  void SetTimeout(milliseconds) override {}
  void SetBodyLimit(size_t) override {}

  std::vector<std::string> busy;
  int requests = 0;

 private:
  base::Url url_ = *base::Url::Parse("https://127.0.0.1:1/");
};

// Files this process writes are cut at `bytes` while it lives (writes past
// fail with EFBIG): how a rewrite is made to fail whoever runs the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cut = old_;
    cut.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cut);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

// After a rewrite failed, the daemon's drains send nothing until one
// succeeds: the records whose removal failed do not go at every sync. Each
// failed drain is one log line.
TEST_F(DrainTest, AfterAFailedRewriteNothingGoesUntilOneSucceeds) {
  Spool({1, 2, 3, 4, 5});
  std::vector<std::string> log;
  std::vector<base::LogLevel> levels;
  Drainer drainer(
      Dir(),
      [&](base::LogLevel level, const std::string& line) {
        levels.push_back(level);
        log.push_back(line);
      },
      milliseconds(1000));
  CountingClient client;
  client.busy = {Rec(5).path};
  {
    FileSizeLimit cut(16);
    drainer.Run(client);  // sends 5, cannot take the first 4 out
    ASSERT_TRUE(drainer.Last());
    EXPECT_FALSE(drainer.Last()->result.ok());
    EXPECT_EQ(client.requests, 5);
    drainer.Run(client);
    drainer.Run(client);
    EXPECT_EQ(client.requests, 5);
    EXPECT_EQ(log.size(), 3u);
  }
  drainer.Run(client);  // the rewrite works again: they go (again)
  ASSERT_TRUE(drainer.Last()->result.ok()) << drainer.Last()->result.error().Text();
  EXPECT_EQ(client.requests, 10);
  EXPECT_EQ(Records(), std::vector<Record>{Rec(5)});
  // Failed drains are errors; a drain stopped by a send that failed keeps
  // its records: a warning.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[3].find(", stopped: "), std::string::npos) << log[3];
  EXPECT_EQ(levels,
            (std::vector<base::LogLevel>{base::LogLevel::kError, base::LogLevel::kError,
                                         base::LogLevel::kError, base::LogLevel::kWarning}));
}

// A spool of a million unreadable lines (8 MB, within the read cap) costs
// three copies of the file (as read, as read again for the rewrite, as
// rewritten), not memory per line: one map entry or view per line would
// take several times the file.
TEST_F(DrainTest, MemoryDoesNotGrowWithTheNumberOfLines) {
  std::string data;
  data.reserve(size_t{8} << 20);
  for (int i = 0; i < 1000000; ++i) data += "garbage\n";
  Write(data);
  data = std::string();
  if (!trel::testing::ResetPeakMemory()) GTEST_SKIP() << "cannot reset the peak of memory";
  const size_t before = trel::testing::PeakMemory();
  options_.max_time = std::chrono::hours(1);  // only memory is measured here
  auto r = Run();
  const size_t grown = trel::testing::PeakMemory() - before;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->malformed, options_.max_unreadable);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_LT(grown, size_t{32} << 20);
}

// The daemon's sender over real TLS: a server answering a record with a
// 300 MB body (by length or chunked) costs the drain the start of it, not
// the body, even through a client whose body limit is the sync's large one;
// the refusal's log line quotes the start as it always did.
TEST_F(DrainTest, HugeAnswersDoNotGrowTheDrain) {
  const trel::testing::TestCert root = trel::testing::TestCert::NewCa();
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    ::unlink(File().c_str());
    log_.clear();
    trel::testing::BigAnswerServer server(
        root, {.status = 400, .body_bytes = size_t{300} << 20, .chunked = chunked});
    ossl::X509StorePtr roots(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(roots.get(), root.cert()), 1);
    auto client =
        http::NewClient({.ca_url = *base::Url::Parse(server.Url("/")), .roots = std::move(roots)});
    ASSERT_TRUE(client.ok()) << client.error().Text();
    (*client)->SetBodyLimit(size_t{4} << 30);
    Spool({1});
    const bool measured = trel::testing::ResetPeakMemory();
    const size_t before = trel::testing::PeakMemory();
    options_.log = [this](base::LogLevel level, const std::string& line) {
      levels_.push_back(level);
      log_.push_back(line);
    };
    options_.now = [] { return Rec(100).first; };
    auto r = Drain(Dir(), ClientSender(**client), options_);
    const size_t grown = trel::testing::PeakMemory() - before;
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->refused, 1u);
    if (measured) {
      EXPECT_LT(grown, size_t{16} << 20);
    }
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "session spool " + Dir() + ": dropped PUT " + Rec(1).path +
                           " (first tried 2024-03-19T01:13:07Z): status=400, body=" +
                           std::string(256, 'x') + "...");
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
