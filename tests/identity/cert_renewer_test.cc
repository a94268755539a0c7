#include "identity/cert_renewer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trel::identity {
namespace {

using identity::CertTime;
using identity::TimePoint;
using identity::Validity;
using std::chrono::hours;
using std::chrono::seconds;

const CertTime kIssued = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// A certificate of `life` issued at kIssued, and a renewer around it whose
// clock, renewals and log the test drives.
class CertRenewerTest : public ::testing::Test {
 protected:
  CertRenewer Make(std::chrono::hours life, bool renew = true) {
    validity_ = {kIssued, kIssued + life};
    CertRenewer::Seams seams;
    seams.now = [this] { return now_; };
    // The monotonic clock moves with the wall clock, except by what a test
    // steps the wall clock by (skew_).
    seams.monotonic = [this] { return CertRenewer::Monotonic{} + (now_ - kIssued) + skew_; };
    seams.read = [this]() -> base::Result<identity::CertificateInfo> {
      return identity::CertificateInfo{validity_, ""};
    };
    seams.renew = [this](TimePoint at) -> base::Result<Validity> {
      ++renewals_;
      if (fail_) return base::Error("server unreachable");
      const auto life =
          next_life_.count() > 0 ? next_life_ : validity_.not_after - validity_.not_before;
      const identity::CertTime from = identity::ToCertTime(at) - backdate_;
      validity_ = {from, from + life};
      return validity_;
    };
    seams.log = [this](base::LogLevel level, const std::string& line) {
      levels_.push_back(level);
      log_.push_back(line);
    };
    return CertRenewer(std::chrono::minutes(5), renew, std::move(seams));
  }

  TimePoint now_ = kIssued;
  std::chrono::nanoseconds skew_{0};
  // How far back the server dates a renewed certificate.
  std::chrono::seconds backdate_{0};
  // The life of renewed certificates; 0: the current one's.
  std::chrono::seconds next_life_{0};
  Validity validity_;
  int renewals_ = 0;
  bool fail_ = false;
  std::vector<std::string> log_;
  std::vector<base::LogLevel> levels_;  // of each line of log_
};

TEST_F(CertRenewerTest, RenewsAtTwoThirdsAndSchedulesTheNextOne) {
  CertRenewer r = Make(hours(90 * 24));
  now_ = kIssued + hours(59 * 24);  // before two thirds (60 days)
  EXPECT_EQ(r.Check(), kMaxCheckDelay);
  EXPECT_EQ(renewals_, 0);
  EXPECT_TRUE(log_.empty());

  now_ = kIssued + hours(60 * 24) - std::chrono::minutes(30);
  EXPECT_EQ(r.Check(), std::chrono::minutes(30));  // the wait ends at the renewal time

  now_ = kIssued + hours(60 * 24);
  EXPECT_EQ(r.Check(), kMaxCheckDelay);
  EXPECT_EQ(renewals_, 1);
  EXPECT_THAT(log_, ::testing::ElementsAre("identity certificate renewed, valid until "
                                           "2026-05-31T00:00:00Z"));
  EXPECT_EQ(validity_.not_after, now_ + hours(90 * 24));
}

// A certificate authority that shortens its certificates' lifetime: the
// shorter certificate is installed, with a warning.
TEST_F(CertRenewerTest, AShorterCertificateIsTakenWithAWarning) {
  CertRenewer r = Make(hours(90 * 24));
  next_life_ = hours(10 * 24);
  now_ = kIssued + hours(60 * 24);
  (void)r.Check();
  EXPECT_EQ(renewals_, 1);
  EXPECT_THAT(log_, ::testing::ElementsAre(
                        "renewed identity certificate ends at 2026-03-12T00:00:00Z, earlier than "
                        "the certificate it replaced (2026-04-01T00:00:00Z)",
                        "identity certificate renewed, valid until 2026-03-12T00:00:00Z"));
  EXPECT_THAT(levels_, ::testing::ElementsAre(base::LogLevel::kWarning, base::LogLevel::kInfo));
  // The next renewal, as long as the one before: no warning of its end.
  now_ += hours(7 * 24);
  (void)r.Check();
  EXPECT_EQ(renewals_, 2);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.find("earlier than") != l.npos; }),
            1)
      << ::testing::PrintToString(log_);
}

// A short certificate: the wait is until its renewal time, not an hour.
TEST_F(CertRenewerTest, ShortCertificateIsCheckedAtItsRenewalTime) {
  CertRenewer r = Make(hours(3));
  EXPECT_EQ(r.Check(), kMaxCheckDelay);
  now_ = kIssued + hours(2);
  (void)r.Check();
  EXPECT_EQ(renewals_, 1);
  // Renewed at 2h for 3h: due 2h later, the wait capped at an hour.
  now_ += hours(1) + std::chrono::minutes(30);
  EXPECT_EQ(r.Check(), std::chrono::minutes(30));
}

TEST_F(CertRenewerTest, FailuresAreRetriedAndLoggedOnceAnHour) {
  CertRenewer r = Make(hours(90 * 24));
  fail_ = true;
  now_ = kIssued + hours(61 * 24);
  EXPECT_EQ(r.Check(), std::chrono::minutes(5));  // the retry delay
  for (int i = 0; i < 11; ++i) {
    now_ += std::chrono::minutes(5);
    EXPECT_EQ(r.Check(), std::chrono::minutes(5));
  }
  EXPECT_EQ(renewals_, 12);
  EXPECT_THAT(log_,
              ::testing::ElementsAre("error renewing identity certificate: server unreachable"));
  now_ += std::chrono::minutes(5);  // an hour after the first
  (void)r.Check();
  EXPECT_EQ(log_.size(), 2u);

  // A success resets the limit: the next failure is logged at once.
  fail_ = false;
  now_ += std::chrono::minutes(5);
  (void)r.Check();
  EXPECT_EQ(log_.back(), "identity certificate renewed, valid until 2026-06-01T01:05:00Z");
  fail_ = true;
  now_ = validity_.not_before + hours(60 * 24);
  (void)r.Check();
  EXPECT_EQ(log_.back(), "error renewing identity certificate: server unreachable");
  EXPECT_THAT(levels_, ::testing::ElementsAre(base::LogLevel::kError, base::LogLevel::kError,
                                              base::LogLevel::kInfo, base::LogLevel::kError));
}

// From 14 days before the end, a warning a day; with renewal off only the
// warnings.
TEST_F(CertRenewerTest, WarnsDailyBeforeExpiryWithRenewalOff) {
  CertRenewer r = Make(hours(60 * 24), /*renew=*/false);
  const std::string expires = "identity certificate expires at 2026-03-02T00:00:00Z";
  const struct {
    hours at;  // since issue
    std::vector<std::string> log;
  } steps[] = {
      {hours(46 * 24 - 1), {}},
      {hours(46 * 24), {expires}},
      {hours(46 * 24 + 23), {expires}},
      {hours(47 * 24), {expires, expires}},
      {hours(60 * 24 + 1),
       {expires, expires, "identity certificate expired at 2026-03-02T00:00:00Z"}},
  };
  for (const auto& step : steps) {
    now_ = kIssued + step.at;
    EXPECT_EQ(r.Check(), kMaxCheckDelay);
    EXPECT_EQ(log_, step.log) << step.at.count();
  }
  EXPECT_EQ(renewals_, 0);
  // Still valid is a warning; expired, an error.
  EXPECT_THAT(levels_, ::testing::ElementsAre(base::LogLevel::kWarning, base::LogLevel::kWarning,
                                              base::LogLevel::kError));
}

// A server that answers with certificates already past their renewal time
// (backdated by most of their life): the renewals back off from the retry
// delay, doubling up to an hour, and the episode is logged once.
TEST_F(CertRenewerTest, RenewalsAlreadyDueBackOffAndLogOnce) {
  using std::chrono::minutes;
  CertRenewer r = Make(hours(3));
  backdate_ = std::chrono::duration_cast<seconds>(hours(2) + minutes(30));
  now_ = kIssued + hours(2);
  const struct {
    minutes wait;  // what Check returns
    int renewals;  // so far
  } steps[] = {
      {minutes(5), 1},  {minutes(10), 2}, {minutes(20), 3},
      {minutes(40), 4}, {minutes(60), 5}, {minutes(60), 6},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(r.Check(), step.wait) << step.renewals;
    EXPECT_EQ(renewals_, step.renewals);
    // A check before the wait is over (a restart of the timer) does not
    // renew.
    now_ += step.wait / 2;
    EXPECT_EQ(r.Check(), step.wait - step.wait / 2);
    EXPECT_EQ(renewals_, step.renewals);
    now_ += step.wait - step.wait / 2;
  }
  // The expiry warning (a three-hour certificate), then the episode's line.
  EXPECT_THAT(log_, ::testing::ElementsAre(
                        "identity certificate expires at 2026-01-01T03:00:00Z",
                        "identity certificate renewed, valid until 2026-01-01T02:30:00Z, but "
                        "already due for renewal at 2026-01-01T01:30:00Z: renewing again in 5m0s, "
                        "then less and less often, up to once every 1h0m0s"));
  // Renewed yet due again at once is degraded, not failed.
  EXPECT_THAT(levels_, ::testing::ElementsAre(base::LogLevel::kWarning, base::LogLevel::kWarning));

  // The server mends its ways: a renewal not due at once ends the episode.
  backdate_ = seconds(0);
  EXPECT_EQ(r.Check(), kMaxCheckDelay);
  EXPECT_EQ(renewals_, 7);
  EXPECT_EQ(log_.size(), 3u);
  EXPECT_THAT(log_.back(), ::testing::StartsWith("identity certificate renewed, valid until "));
  backdate_ = std::chrono::duration_cast<seconds>(hours(2) + minutes(30));
  now_ = validity_.not_before + hours(2);
  EXPECT_EQ(r.Check(), minutes(5));  // a new episode starts from the retry delay
  EXPECT_EQ(log_.size(), 4u);
}

// The failure log's hourly limit runs on the monotonic clock: a wall clock
// stepped back an hour neither silences nor repeats it.
TEST_F(CertRenewerTest, FailureLogLimitIgnoresTheWallClockStepping) {
  CertRenewer r = Make(hours(90 * 24));
  fail_ = true;
  now_ = kIssued + hours(61 * 24);
  (void)r.Check();
  ASSERT_EQ(log_.size(), 1u);
  now_ -= hours(2);  // stepped back; still past the renewal time
  skew_ += hours(2);
  (void)r.Check();
  EXPECT_EQ(log_.size(), 1u);
  now_ += std::chrono::minutes(59);
  (void)r.Check();
  EXPECT_EQ(log_.size(), 1u);  // 59 minutes of real time
  now_ += std::chrono::minutes(1);
  (void)r.Check();
  EXPECT_EQ(log_.size(), 2u);  // an hour of real time, though the wall clock went back
}

// A certificate valid until 9999 is not due: its dates are whole seconds,
// where a nanosecond clock would have wrapped to the past.
TEST_F(CertRenewerTest, CertificateEndingIn9999IsNotRenewed) {
  CertRenewer r = Make(hours(1));
  validity_.not_after = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31};
  now_ = kIssued + hours(24 * 365);
  EXPECT_EQ(r.Check(), kMaxCheckDelay);
  EXPECT_EQ(renewals_, 0);
  EXPECT_TRUE(log_.empty());
}

TEST(RenewalTimeTest, TwoThirdsWithASpreadFromTheHostId) {
  const Validity v{kIssued, kIssued + hours(300)};
  EXPECT_EQ(identity::RenewalTime(v, ""), kIssued + hours(200));
  // Pinned: the spread is FNV-1a of the ID modulo 20001, mapped onto
  // [-3%, +3%] of the 300 hours, to the nearest second.
  const struct {
    const char* id;
    seconds after_issue;
  } pinned[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", hours(197) + seconds(2195)},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e", hours(195) + seconds(394)},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5d", hours(198) + seconds(3105)},
      {"a8098c1a-f86e-11da-bd1a-00112444be1e", hours(205) + seconds(1048)},
  };
  for (const auto& p : pinned) {
    EXPECT_EQ(identity::RenewalTime(v, p.id), kIssued + p.after_issue) << p.id;
  }
  // A span up to 9999 does not overflow.
  const Validity long_lived{kIssued, std::chrono::sys_days{std::chrono::year{9999} / 1 / 1}};
  EXPECT_GT(identity::RenewalTime(long_lived, ""),
            std::chrono::sys_days{std::chrono::year{6000} / 1 / 1});
  const std::vector<std::string> ids = {
      "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "6fa459ea-ee8a-3ca4-894e-db77e160355e",
      "886313e1-3b8a-5372-9b90-0c9aee199e5d", "a8098c1a-f86e-11da-bd1a-00112444be1e"};
  std::vector<CertTime> times;
  for (const auto& id : ids) {
    const CertTime t = identity::RenewalTime(v, id);
    EXPECT_EQ(t, identity::RenewalTime(v, id)) << "stable for " << id;
    EXPECT_GE(t, kIssued + hours(200) - hours(9)) << id;  // 3% of 300h
    EXPECT_LE(t, kIssued + hours(200) + hours(9)) << id;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  EXPECT_NE(times.front(), times.back());
}

}  // namespace
}  // namespace trel::identity
