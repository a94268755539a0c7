/*
 * Pins down the state file's JSON text, its time format, and the line between text that decodes
 * and a state that is accepted. One sample state feeds the tests of encoding, round trip and
 * validation, which change just the members they are about. The decoder is also given hand-written
 * text, and its error messages are compared in full, so a change of wording fails here too.
 * Decoding and validation are separate steps: an empty object decodes without error and is then
 * refused by validation.
 */
#include "statefile/state.h"

#include <gtest/gtest.h>

namespace trel::statefile {
namespace {

using namespace std::chrono_literals;

// 2024-03-19T01:13:06Z
constexpr Time kT{1710810786s};

// Leaves the members that are written only once set unset, so that a test adds just those it
// needs. The times are offsets from kT that reappear in the expected text: an hour back gives
// 00:13:06, 300 seconds back gives 01:08:06, and 30 days on gives 2024-04-18T01:13:06Z.
DaemonState FullState() {
  DaemonState s;
  s.version = "0.25.2";
  s.pid = 4242;
  s.started = kT - 3600s;
  s.host_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  s.server = "https://reg.example:8443";
  s.sync_file = "/etc/trel-ssh-acl.json";
  s.sync_period_seconds = 300;
  s.last_attempt = kT;
  s.last_success = kT - 300s;
  s.last_error = "error syncing users access data: statusCode=503";
  s.users = 12;
  s.sudoers = 2;
  s.groups = 3;
  s.changed = true;
  s.certificate = "/etc/trel/certs/identity.crt";
  s.certificate_not_after = kT + 86400s * 30;
  s.reload_error = "error loading identity client: error unmarshaling defaults.json";
  s.renew = true;
  return s;
}

// Compares the whole text, so member order, two-space indentation and the missing final newline
// all count. The unknown member put in through `extra` comes after the known ones.
TEST(StateTest, EncodesEveryMemberInOrder) {
  DaemonState s = FullState();
  s.extra["spool_waiting"] = 7;
  EXPECT_EQ(EncodeState(s), R"({
  "format": 1,
  "version": "0.25.2",
  "pid": 4242,
  "started": "2024-03-19T00:13:06Z",
  "host_id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
  "server": "https://reg.example:8443",
  "sync_file": "/etc/trel-ssh-acl.json",
  "sync_period_seconds": 300,
  "last_attempt": "2024-03-19T01:13:06Z",
  "last_success": "2024-03-19T01:08:06Z",
  "last_error": "error syncing users access data: statusCode=503",
  "users": 12,
  "sudoers": 2,
  "groups": 3,
  "changed": true,
  "certificate": "/etc/trel/certs/identity.crt",
  "certificate_not_after": "2024-04-18T01:13:06Z",
  "reload_error": "error loading identity client: error unmarshaling defaults.json",
  "renew": true,
  "spool_waiting": 7
})");
}

// The members added later are written only once set, in name order among
// the unknown ones; the two that may be null are written as null.
TEST(StateTest, EncodesTheLaterMembersInNameOrder) {
  DaemonState s;
  s.extra["later"] = true;
  s.spool_waiting = 2;
  // The member is an optional inside an optional: the outer one says whether it is written, the
  // inner one whether it is null. Assigning std::nullopt would clear the outer one and drop the
  // member from the text, so emplace is needed to get a null.
  s.spool_oldest_age.emplace(std::nullopt);
  s.nss_file = "/run/trel/index";
  s.nss_error.emplace(std::nullopt);
  s.not_modified = false;
  const std::string text = EncodeState(s);
  // Compares only from the first of the sorted members on. The search string includes the newline
  // and indentation, so it matches the start of a member's line and not a value.
  const size_t tail = text.find("\n  \"later\"");
  ASSERT_NE(tail, std::string::npos) << text;
  EXPECT_EQ(text.substr(tail), R"(
  "later": true,
  "not_modified": false,
  "nss_error": null,
  "nss_file": "/run/trel/index",
  "spool_oldest_age_seconds": null,
  "spool_waiting": 2
})");
}

TEST(StateTest, ReadsBackWhatItWrites) {
  DaemonState full = FullState();
  // A nested value with mixed types and a null shows that an unknown member comes back whole, not
  // only when it is a plain number or string.
  full.extra["later"] = base::Json{{"a", {1, "b", nullptr}}};
  full.not_modified = true;
  full.nss_file = "/run/trel/index";
  full.nss_users = 3;
  full.nss_groups = 4;
  full.nss_left_out = 1;
  full.nss_error = "open /etc/passwd: permission denied";
  full.spool_waiting = 7;
  full.spool_oldest_age = 330;
  DaemonState nulls = FullState();
  nulls.nss_error.emplace(std::nullopt);
  nulls.spool_oldest_age.emplace(std::nullopt);
  const DaemonState empty;  // before the first sync: nulls throughout
  // Three states cover the three forms of a later member: set to a value, set to null, and not set
  // at all. Each must survive the round trip as itself, so null may not turn into unset.
  for (const DaemonState& s : {full, nulls, empty}) {
    auto got = DecodeState(EncodeState(s));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, s) << EncodeState(s);
  }
}

// A later member of another type than this version writes is not an error:
// it is kept, and written back, as an unknown one.
TEST(StateTest, KeepsALaterMemberOfAnotherTypeAsExtra) {
  // The string "3" does not fit nss_users, so the typed member stays unset and the JSON value
  // lands in `extra`. spool_waiting has the right type, so it is decoded and does not show up in
  // `extra` as well.
  auto got = DecodeState(R"({"nss_users": "3", "spool_waiting": 2})");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->nss_users, std::nullopt);
  EXPECT_EQ(got->spool_waiting, 2);
  EXPECT_EQ(got->extra, (std::map<std::string, base::Json>{{"nss_users", "3"}}));
}

TEST(StateTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Members such as pid and users are strict, unlike the later ones: a wrong type fails the whole
  // decode. The time cases keep two failures apart, text in the wrong form and a well-formed time
  // outside the years allowed.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "state file is not a JSON object"},
      {R"({"pid": "x"})", R"(json: cannot unmarshal string into "pid" of type integer)"},
      {R"({"users": -1})", R"(json: cannot unmarshal number -1 into "users" of type uint64)"},
      {R"({"last_success": "2024-03-19 01:13:06"})",
       R"(invalid time "2024-03-19 01:13:06" in "last_success")"},
      {R"({"started": 5})", R"(json: cannot unmarshal number into "started" of type string)"},
      {R"({"started": "0001-01-01T00:00:00Z"})",
       R"(time "0001-01-01T00:00:00Z" out of range (years 1970 to 9999) in "started")"},
  };
  for (const Case& c : cases) {
    auto got = DecodeState(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

TEST(StateTest, TimesHaveExactlyOneForm) {
  EXPECT_EQ(FormatTime(kT), "2024-03-19T01:13:06Z");
  ASSERT_TRUE(ParseTime("2024-03-19T01:13:06Z").ok());
  EXPECT_EQ(*ParseTime("2024-03-19T01:13:06Z"), kT);
  EXPECT_EQ(*ParseTime("1970-01-01T00:00:00Z"), Time(0s));
  // Each entry breaks one rule: no zone, an offset in place of Z, a day February lacks, hour 24, a
  // one-digit month, a lowercase t, empty text, a fraction, a sign in the year, minute 60.
  for (const char* bad :
       {"2024-03-19T01:13:06", "2024-03-19T01:13:06+00:00", "2024-02-30T01:13:06Z",
        "2024-03-19T24:00:00Z", "2024-3-19T01:13:06Z", "2024-03-19t01:13:06Z", "",
        "2024-03-19T01:13:06.5Z", "+024-03-19T01:13:06Z", "2024-03-19T01:60:06Z"}) {
    auto got = ParseTime(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), std::string("invalid time \"") + bad + "\"");
  }
  // Whole seconds all the way: no nanosecond clock to wrap past 2262.
  for (const char* far : {"9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "2100-02-28T12:00:00Z"}) {
    auto got = ParseTime(far);
    ASSERT_TRUE(got.ok()) << far;
    EXPECT_EQ(FormatTime(*got), far);
  }
  EXPECT_EQ(*ParseTime("9999-12-31T23:59:59Z"), Time(253402300799s));
  // One second before the epoch is well formed, so it gets the range message and not the "invalid
  // time" one.
  auto early = ParseTime("1969-12-31T23:59:59Z");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Text(),
            "time \"1969-12-31T23:59:59Z\" out of range (years 1970 to 9999)");
}

TEST(StateTest, ValidateRefusesWhatNoRunningDaemonWrites) {
  struct Case {
    const char* name;
    int64_t pid;
    double period;
    std::string want;  // "" when valid
  };
  // The limits are tried from both sides: kMaxPid passes and kMaxPid + 1, which prints as 4194305,
  // fails. A period may be zero or exactly the maximum, but not negative.
  const Case cases[] = {
      {"a daemon's state", 4242, 300, ""},
      {"a period of zero: syncs back to back", 1, 0, ""},
      {"the longest period", kMaxPid, kMaxSyncPeriodSeconds, ""},
      {"no pid, as in {}", 0, 0, "pid 0 is not a process ID"},
      {"negative pid", -1, 300, "pid -1 is not a process ID"},
      {"pid beyond the kernel's", kMaxPid + 1, 300, "pid 4194305 is not a process ID"},
      {"a period no duration holds", 4242, 1e308,
       "sync_period_seconds 1e+308 out of range (0 to 9223372036)"},
      {"negative period", 4242, -1, "sync_period_seconds -1 out of range (0 to 9223372036)"},
  };
  for (const Case& c : cases) {
    // Starts from a valid state each time, so that an error can only come from the pid or the
    // period of the case.
    DaemonState s = FullState();
    s.pid = c.pid;
    s.sync_period_seconds = c.period;
    const base::Status got = ValidateState(s);
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want) << c.name;
  }
  // No member is required by the decoder; the missing pid is left at 0, and that is what
  // validation turns down.
  auto empty = DecodeState("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(ValidateState(*empty).ok());
}

}  // namespace
}  // namespace trel::statefile
