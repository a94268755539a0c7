/*
 * Runs userSyncer against a fake HTTP client and a temporary directory, both by calling Sync
 * directly and through its own schedule. The fixture's loader hands out a client that answers 404
 * for one host's users and sudoers, which still counts as a good sync and writes the access file.
 * Some tests give the host ID, others let it be derived from a certificate named in an identity
 * file. Those that call Start keep their shared state outside the syncer's block, because its
 * destructor waits for a sync still running, and that sync may still use the state.
 */
#include "programs/trel-ssh-metadata/user_syncer.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "identity/identity.h"
#include "sync/fake_client.h"
#include "support/test_certs.h"

namespace trel::metadata_daemon {
namespace {

// Lower case matters: one test puts the same UUID in upper case into a certificate and expects
// this form back.
constexpr char kHost[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kBase[] = "https://ca.test:8443/1.0/ssh/hosts/";

std::string Url(const std::string& host, const char* last) { return kBase + host + "/" + last; }

// Log lines collected from any thread.
class Lines {
 public:
  // The function keeps a pointer to this object, so a Lines must outlive the syncer that logs to
  // it. Line and level are added under one lock, which keeps the two vectors the same length.
  userSyncer::LogFunc Func() {
    return [this](base::LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      levels_.push_back(level);
      cv_.notify_all();
    };
  }
  // There is no time limit here, so `n` must be a count that the running syncer is sure to reach.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() >= n; });
  }
  std::vector<base::LogLevel> Levels() {
    std::lock_guard<std::mutex> lock(mu_);
    return levels_;
  }
  // Returns a copy, so the caller can go through it while a sync adds more lines.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<base::LogLevel> levels_;
};

// Holds the files and the fake client that the tests share. The loader's counter and client
// pointer have no lock, so with a scheduled syncer they may be read only after its destructor has
// run.
class UserSyncerTest : public ::testing::Test {
 protected:
  // A loader handing out a fresh fake client answering 404 for `host`, and
  // counting its calls.
  userSyncer::ClientLoader Loader(const std::string& host) {
    return [this, host]() -> base::Result<std::unique_ptr<http::Client>> {
      ++loads_;
      auto client = std::make_unique<sync::FakeClient>();
      client->SetAnswer(Url(host, "users"), {404, ""});
      client->SetAnswer(Url(host, "sudoers"), {404, ""});
      // The syncer takes ownership of the client, so this pointer is good only while that syncer
      // lives.
      last_client_ = client.get();
      return std::unique_ptr<http::Client>(std::move(client));
    };
  }

  // Writes an identity whose certificate carries `uris`, in PEM with
  // `prefix` before it.
  void WriteIdentity(std::vector<std::string> uris, const std::string& prefix = "") {
    // Each call makes a new CA and leaf and overwrites id.crt, id.key and the identity file, so
    // the last call in a test counts.
    auto ca = testing::TestCert::NewCa();
    auto leaf = ca.Issue({.common_name = "host", .uris = std::move(uris)});
    testing::WriteTestFile(dir_.Join("id.crt"), prefix + leaf.CertPem());
    leaf.WriteKeyPem(dir_.Join("id.key"));
    WriteIdentityJson(R"({"type": "mTLS", "crt": ")" + dir_.Join("id.crt") + R"(", "key": ")" +
                      dir_.Join("id.key") + R"("})");
  }
  void WriteIdentityJson(const std::string& json) { testing::WriteTestFile(identity_file_, json); }

  testing::TempDir dir_;
  std::string identity_file_ = dir_.Join("identity.json");
  std::string file_ = dir_.Join("acl.json");
  int loads_ = 0;
  sync::FakeClient* last_client_ = nullptr;
};

TEST_F(UserSyncerTest, GivenHostIdNeedsOnlyTheClientWhichIsKept) {
  // No identity file exists: reading it would fail the sync.
  userSyncer syncer(kHost, file_, std::chrono::minutes(5), Loader(kHost));
  // Both answers are 404, yet the sync succeeds.
  ASSERT_TRUE(syncer.Sync().ok());
  ASSERT_TRUE(syncer.Sync().ok());
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(last_client_->timeout(), std::chrono::milliseconds(kRequestTimeout));
  // 4 GiB. The shift is done in size_t because 4 << 30 does not fit a 32-bit int.
  EXPECT_EQ(last_client_->body_limit(), size_t{4} << 30);
  // Two syncs with two requests each, users and sudoers, all on the one client.
  EXPECT_EQ(last_client_->requests().size(), 4u);
  EXPECT_TRUE(base::ReadFile(file_).ok());
}

TEST_F(UserSyncerTest, ClientLoadFailureIsRetriedAtTheNextSync) {
  int calls = 0;
  userSyncer syncer(kHost, file_, std::chrono::minutes(5),
                    [&]() -> base::Result<std::unique_ptr<http::Client>> {
                      ++calls;
                      return base::Error::Wrap("error reading /h/defaults.json",
                                               base::Error("no such file or directory"));
                    });
  for (int i = 0; i < 2; ++i) {
    base::Status s = syncer.Sync();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(),
              "error loading identity client: error reading /h/defaults.json: no such file or "
              "directory");
  }
  // A failed load is not remembered: two syncs made two calls. A client that did load is kept
  // instead.
  EXPECT_EQ(calls, 2);
}

TEST_F(UserSyncerTest, DerivesTheHostIdFromTheCertificate) {
  // The UUID is in upper case and a second URI follows it. The ID must come out in lower case, as
  // the loader's answers are set only for kHost's URLs.
  WriteIdentity({"urn:uuid:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "https://second.test"});
  userSyncer syncer("", file_, std::chrono::minutes(5), Loader(kHost));
  syncer.SetIdentity({.identity_file = identity_file_});
  ASSERT_TRUE(syncer.Sync().ok());
  EXPECT_EQ(syncer.host_id(), kHost);
  EXPECT_EQ(last_client_->requests()[0], "GET " + Url(kHost, "users"));

  // Kept for good: later changes of the identity are not read again.
  WriteIdentityJson("not json");
  ASSERT_TRUE(syncer.Sync().ok());
  EXPECT_EQ(loads_, 1);
}

TEST_F(UserSyncerTest, HostIdDerivationFailures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // prefix of the error text
  };
  const Case cases[] = {
      {"no identity file", [] {},
       "error loading default identity: error reading " + identity_file_ + ": open " +
           identity_file_ + ": no such file or directory"},
      {"identity not valid", [&] { WriteIdentityJson(R"({"type": "mTLS"})"); },
       "error validating identity file: identity.crt cannot be empty"},
      {"no certificate path", [&] { WriteIdentityJson("{}"); },
       "error parsing default identity: open  failed: no such file or directory"},
      {"no URI name", [&] { WriteIdentity({}); }, "incompatible certificate: missing host uuid"},
      {"URI that is no UUID", [&] { WriteIdentity({"https://host.test"}); },
       "error parsing host-id: invalid UUID length: 17"},
      {"PEM after a blank line is read as DER", [&] { WriteIdentity({"urn:uuid:x"}, "\n"); },
       "error parsing default identity: error parsing " + dir_.Join("id.crt") + ": "},
  };
  for (const auto& c : cases) {
    c.setup();
    // Each case has a new syncer with no client yet, so the count starts over and should equal the
    // number of syncs.
    loads_ = 0;
    userSyncer syncer("", file_, std::chrono::minutes(5), Loader(kHost));
    syncer.SetIdentity({.identity_file = identity_file_});
    for (int i = 1; i <= 2; ++i) {
      base::Status s = syncer.Sync();
      ASSERT_FALSE(s.ok()) << c.name;
      // Only the start is compared, since the last case leaves the parser's own message open after
      // the path.
      EXPECT_EQ(s.error().Text().substr(0, c.want.size()), c.want) << c.name;
      // The client is loaded again while the host ID is still unknown.
      EXPECT_EQ(loads_, i) << c.name;
    }
    EXPECT_EQ(syncer.host_id(), "") << c.name;
    // No case may write the access file. They all share its path, so a file left by one would also
    // fail those after it.
    EXPECT_FALSE(base::ReadFile(file_).ok()) << c.name;
  }
}

TEST(ReadCertificateBundle, ReadFailureIsTheFileError) {
  testing::TempDir dir;
  auto got = readCertificateBundle(dir.Join("nope.crt"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "open " + dir.Join("nope.crt") + " failed: no such file or directory");
}

TEST_F(UserSyncerTest, ScheduledSyncsLogAndReArm) {
  Lines lines;
  size_t at_stop = 0;
  {
    // A zero period makes the next sync due as soon as one ends, so the test need not wait on a
    // clock.
    userSyncer syncer(kHost, file_, std::chrono::nanoseconds(0), Loader(kHost), lines.Func());
    syncer.Start();
    // Three lines show that the schedule goes on after the first sync.
    lines.WaitFor(3);
    syncer.Stop();
    at_stop = lines.Get().size();
  }  // the destructor waits for a sync still running
  // At most the sync running when Stop returned can have finished since.
  const std::vector<std::string> got = lines.Get();
  EXPECT_LE(got.size(), at_stop + 1);
  for (const std::string& line : got) EXPECT_EQ(line, "access data updated");
  for (base::LogLevel level : lines.Levels()) EXPECT_EQ(level, base::LogLevel::kInfo);
  // All the scheduled syncs shared one loaded client.
  EXPECT_EQ(loads_, 1);
}

TEST_F(UserSyncerTest, ScheduledSyncFailuresAreLogged) {
  Lines lines;
  {
    // Without a host ID or an identity file, every sync fails while deriving the ID.
    userSyncer syncer("", file_, std::chrono::nanoseconds(0), Loader(kHost), lines.Func());
    syncer.SetIdentity({.identity_file = identity_file_});
    syncer.Start();
    // The second line proves that a failure does not end the schedule.
    lines.WaitFor(2);
    syncer.Stop();
  }
  for (const std::string& line : lines.Get()) {
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(line.rfind("error loading default identity: ", 0), 0u) << line;
  }
  for (base::LogLevel level : lines.Levels()) EXPECT_EQ(level, base::LogLevel::kError);
}

TEST_F(UserSyncerTest, StopReturnsWhileASyncRunsAndNoSyncFollows) {
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  bool release = false;
  // Runs before each answer and blocks the sync inside its request. Once release is set it stays
  // set, so the sudoers request that follows users passes straight through.
  auto hold = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++requests;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  {
    userSyncer syncer(
        kHost, file_, std::chrono::nanoseconds(0),
        [&]() -> base::Result<std::unique_ptr<http::Client>> {
          auto c = std::make_unique<sync::FakeClient>();
          c->SetAnswer(Url(kHost, "users"), {404, ""});
          c->SetAnswer(Url(kHost, "sudoers"), {404, ""});
          c->SetBeforeAnswer(hold);
          return std::unique_ptr<http::Client>(std::move(c));
        },
        [](base::LogLevel, const std::string&) {});
    syncer.Start();
    {
      std::unique_lock<std::mutex> lock(mu);
      // From here the sync is known to be inside its first request, so the checks below do not
      // depend on timing.
      cv.wait(lock, [&] { return requests > 0; });
    }
    EXPECT_TRUE(syncer.Syncing());
    syncer.Stop();  // returns although the sync is held in its first request
    EXPECT_TRUE(syncer.Syncing());
    {
      std::lock_guard<std::mutex> lock(mu);
      // This must come before the block ends, or the destructor would wait forever for the held
      // sync.
      release = true;
    }
    cv.notify_all();
  }  // the destructor waits for the running sync
  // Read without the lock, as the destructor has already waited for the sync's thread.
  EXPECT_EQ(requests, 2) << "one sync (users, sudoers) and none after Stop";
  auto data = base::ReadFile(file_);
  ASSERT_TRUE(data.ok()) << "the running sync completed its write";
  EXPECT_TRUE(base::ParseJson(*data).ok());
}

TEST_F(UserSyncerTest, PostSyncTasksSeeEverySyncInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Makes a task that writes each outcome as one string. The name is copied because the argument
  // is gone by the time the task runs; the rest is captured by reference.
  auto task = [&](const std::string& name) {
    return [&, name](const SyncOutcome& o) {
      std::lock_guard lock(mu);
      seen.push_back(name + " " + std::to_string(static_cast<int>(o.trigger)) + " " +
                     (o.status.ok() ? "ok" : o.status.error().Text()) + " " + o.host_id + " " +
                     o.server);
      cv.notify_all();
    };
  };
  Lines lines;
  {
    // With an hour's period no scheduled sync falls due during the test, so just the two syncs
    // asked for below are seen.
    userSyncer syncer(kHost, file_, std::chrono::hours(1), Loader(kHost), lines.Func());
    syncer.AddPostSyncTask(task("a"));
    syncer.AddPostSyncTask(task("b"));
    EXPECT_FALSE(syncer.SyncNow()) << "nothing to ask before Start";
    ASSERT_TRUE(syncer.RunSync().ok());
    syncer.Start();
    ASSERT_TRUE(syncer.SyncNow());
    std::unique_lock lock(mu);
    // Two syncs times two tasks make four entries.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return seen.size() >= 4; }));
    // A task needs this mutex, so it is released before the syncer is stopped and destroyed.
    lock.unlock();
    syncer.Stop();
  }
  const std::string tail = std::string(" ok ") + kHost + " https://ca.test:8443/";
  // Tasks run in the order they were added, and all of one sync's come before the next sync's. The
  // trigger prints as 0 for the direct RunSync and 2 for SyncNow.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a 0" + tail, "b 0" + tail, "a 2" + tail, "b 2" + tail}));
  // Only the scheduler's syncs log their success; the first is the entry's.
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"access data updated"});
}

}  // namespace
}  // namespace trel::metadata_daemon
