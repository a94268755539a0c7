#include "sync/cert_renewer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trel::sync {
namespace {

using identity::TimePoint;
using identity::Validity;
using std::chrono::hours;
using std::chrono::seconds;

const TimePoint kIssued = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// A certificate of `life` issued at kIssued, and a renewer around it whose
// clock, renewals and log the test drives.
class CertRenewerTest : public ::testing::Test {
 protected:
  CertRenewer Make(std::chrono::hours life, bool renew = true) {
    validity_ = {kIssued, kIssued + life};
    CertRenewer::Seams seams;
    seams.now = [this] { return now_; };
    seams.read = [this]() -> base::Result<identity::CertificateInfo> {
      return identity::CertificateInfo{validity_, ""};
    };
    seams.renew = [this](TimePoint at) -> base::Result<Validity> {
      ++renewals_;
      if (fail_) return base::Error("server unreachable");
      validity_ = {at, at + (validity_.not_after - validity_.not_before)};
      return validity_;
    };
    seams.log = [this](const std::string& line) { log_.push_back(line); };
    return CertRenewer(std::chrono::minutes(5), renew, std::move(seams));
  }

  TimePoint now_ = kIssued;
  Validity validity_;
  int renewals_ = 0;
  bool fail_ = false;
  std::vector<std::string> log_;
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
}

TEST(RenewalTimeTest, TwoThirdsWithASpreadFromTheHostId) {
  const Validity v{kIssued, kIssued + hours(300)};
  EXPECT_EQ(identity::RenewalTime(v, ""), kIssued + hours(200));
  const std::vector<std::string> ids = {
      "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "6fa459ea-ee8a-3ca4-894e-db77e160355e",
      "886313e1-3b8a-5372-9b90-0c9aee199e5d", "a8098c1a-f86e-11da-bd1a-00112444be1e"};
  std::vector<TimePoint> times;
  for (const auto& id : ids) {
    const TimePoint t = identity::RenewalTime(v, id);
    EXPECT_EQ(t, identity::RenewalTime(v, id)) << "stable for " << id;
    EXPECT_GE(t, kIssued + hours(200) - hours(9)) << id;  // 3% of 300h
    EXPECT_LE(t, kIssued + hours(200) + hours(9)) << id;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  EXPECT_NE(times.front(), times.back());
}

}  // namespace
}  // namespace trel::sync
