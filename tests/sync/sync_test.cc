/*
 * Runs whole syncs against in-memory clients and checks what lands on disk, along with the result
 * or the error text. FakeClient answers by URL and serves the tests of content, limits and
 * failures; ConditionalServer also answers conditional requests and serves those of validators and
 * index renewal. The fixture gives each test its own directory, so a count of one entry means
 * nothing was left beside the file. Failure tests put a known file in place first and expect it
 * back unchanged. In the conditional tests a first sync has to come before the others, because it
 * fills the validators they send.
 */
#include "sync/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "userlist/posix_users.h"
#include "sync/fake_client.h"
#include "support/test_certs.h"

namespace trel::sync {
namespace {

constexpr char kHost[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kUsersUrl[] =
    "https://ca.test:8443/1.0/ssh/hosts/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/users";
constexpr char kSudoersUrl[] =
    "https://ca.test:8443/1.0/ssh/hosts/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/sudoers";

// Ana has no home_dir or shell, so the expected document shows the defaults /home/ana and
// /bin/bash. Her group "users" is not managed: it is listed in her account but not among the
// document's top-level groups.
constexpr char kUsers[] = R"({"posix_users": [{
  "user": {"emails": [{"email": "ana@x.io", "primary": true}],
           "groups": [{"posix_groups": [{"name": "dev&ops", "gid": 500, "managed": true},
                                        {"name": "users", "gid": 100}]}]},
  "username": "ana", "uid": 1001, "gid": 1001}]})";
// The group's gid of -1 is accepted and written as 4294967295, which is 2^32 - 1; a uid of -1 is
// an error, as a failure case below shows. With no emails given, root2's account has no "email"
// member.
constexpr char kSudoers[] = R"({"posix_users": [{
  "username": "root2", "uid": 0, "gid": 0, "shell": "/bin/sh", "home_dir": "/root",
  "user": {"groups": [{"posix_groups": [{"name": "wheel", "gid": -1, "managed": true}]}]}}]})";

constexpr char kDocument[] = R"({
  "loginProfiles": [
    {
      "name": "ana",
      "posixAccounts": [
        {
          "primary": true,
          "username": "ana",
          "uid": 1001,
          "gid": 1001,
          "homeDirectory": "/home/ana",
          "shell": "/bin/bash",
          "operatingSystemType": "",
          "email": "ana@x.io",
          "groups": [
            "dev\u0026ops",
            "users"
          ]
        }
      ]
    }
  ],
  "sudoers": [
    {
      "name": "root2",
      "posixAccounts": [
        {
          "primary": true,
          "username": "root2",
          "uid": 0,
          "gid": 0,
          "homeDirectory": "/root",
          "shell": "/bin/sh",
          "operatingSystemType": "",
          "groups": [
            "wheel"
          ]
        }
      ]
    }
  ],
  "groups": [
    {
      "name": "dev\u0026ops",
      "gid": 500
    },
    {
      "name": "wheel",
      "gid": 4294967295
    }
  ]
})";

class SyncTest : public ::testing::Test {
 protected:
  std::string ReadBack() { return base::ReadFile(file_).value(); }
  // Follows links, and masks with 07777 so that set-user-ID, set-group-ID and sticky bits would
  // show as well as the permission bits.
  mode_t Mode() {
    struct stat st {};
    EXPECT_EQ(::stat(file_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  size_t Entries() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }

  testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared before it: members are initialized in
  // order of declaration.
  std::string file_ = dir_.Join("acl.json");
  FakeClient client_;
};

// The umask is pinned because it could otherwise strip bits from the mode: 0644 with 022 masked
// out is still 0644. The trace also fixes the order, users before sudoers, and that neither
// request has a body.
TEST_F(SyncTest, WritesTheDocumentWithMode0644) {
  client_.SetAnswer(kUsersUrl, {200, kUsers});
  client_.SetAnswer(kSudoersUrl, {200, kSudoers});
  ::umask(022);
  ASSERT_TRUE(sync::sync(client_, {.host_id = kHost, .filename = file_}).ok());
  EXPECT_EQ(ReadBack(), kDocument);
  EXPECT_EQ(Mode(), 0644u);
  EXPECT_EQ(client_.requests(), (std::vector<std::string>{std::string("GET ") + kUsersUrl,
                                                          std::string("GET ") + kSudoersUrl}));
}

TEST_F(SyncTest, TellsWhatItWroteAndWhetherTheContentChanged) {
  client_.SetAnswer(kUsersUrl, {200, kUsers});
  client_.SetAnswer(kSudoersUrl, {200, kSudoers});
  auto first = sync::sync(client_, {.host_id = kHost, .filename = file_});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->users, 1u);
  EXPECT_EQ(first->sudoers, 1u);
  EXPECT_EQ(first->groups, 2u);
  EXPECT_TRUE(first->changed) << "there was no file";

  // The same answers give the same bytes, so the second sync must report no change even though it
  // fetched both lists again.
  auto same = sync::sync(client_, {.host_id = kHost, .filename = file_});
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);

  // The old file longer, shorter, or differing in one byte.
  const std::string doc = kDocument;
  // Flipping the lowest bit of the middle byte keeps the length equal, so a comparison of sizes
  // alone would miss this case.
  std::string one_byte = doc;
  one_byte[doc.size() / 2] ^= 1;
  for (const std::string& old : {doc + " ", doc.substr(0, doc.size() - 1), one_byte}) {
    ASSERT_TRUE(base::WriteFile(file_, old, 0644).ok());
    auto got = sync::sync(client_, {.host_id = kHost, .filename = file_});
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->changed) << old.size();
    EXPECT_EQ(ReadBack(), kDocument);
  }

  // A 404 counts as an empty list, not as a failure. Without root2 the group wheel goes too,
  // leaving dev&ops, so groups falls from 2 to 1.
  client_.SetAnswer(kSudoersUrl, {404, ""});
  auto fewer = sync::sync(client_, {.host_id = kHost, .filename = file_});
  ASSERT_TRUE(fewer.ok());
  EXPECT_EQ(fewer->sudoers, 0u);
  EXPECT_EQ(fewer->groups, 1u);
  EXPECT_TRUE(fewer->changed);
}

// A link in the file's place, even to a file that holds the very document,
// is not the file: it is replaced (the content changed for its readers), and
// what it named is neither read nor written.
TEST_F(SyncTest, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  client_.SetAnswer(kUsersUrl, {200, kUsers});
  client_.SetAnswer(kSudoersUrl, {200, kSudoers});
  // The target holds the right content but has mode 0600. Had the sync compared through the link,
  // it would report no change; had it taken the mode through the link, the new file would not have
  // 0644.
  const std::string target = dir_.Join("elsewhere");
  ASSERT_TRUE(base::WriteFile(target, kDocument, 0600).ok());
  ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);
  auto got = sync::sync(client_, {.host_id = kHost, .filename = file_});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->changed);
  struct stat st {};
  // lstat looks at the name itself, so a link still in place would fail the regular-file check,
  // where stat would follow it and pass.
  ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Mode(), 0644u);
  EXPECT_EQ(ReadBack(), kDocument);
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SyncTest, RewritesAnExistingFileKeepingItsMode) {
  ASSERT_TRUE(base::WriteFile(file_, "old", 0600).ok());
  // 0640 differs from the 0644 of a new file, so the check below can tell a kept mode from a
  // default one. chmod is used because the umask does not affect it.
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  // The body of a 404 must not be parsed: this one is not JSON, and the sync still succeeds.
  client_.SetAnswer(kUsersUrl, {404, "not json"});
  client_.SetAnswer(kSudoersUrl, {404, ""});
  ASSERT_TRUE(sync::sync(client_, {.host_id = kHost, .filename = file_}).ok());
  // With nothing to list, the two account lists are written as [] but the groups as null.
  EXPECT_EQ(ReadBack(), "{\n  \"loginProfiles\": [],\n  \"sudoers\": [],\n  \"groups\": null\n}");
  EXPECT_EQ(Mode(), 0640u);
  EXPECT_EQ(Entries(), 1u) << "no temporary file stays behind";
}

TEST_F(SyncTest, NoUsersButSudoers) {
  client_.SetAnswer(kUsersUrl, {404, ""});
  client_.SetAnswer(kSudoersUrl,
                    {200, R"({"posix_users": [{"username": "a"}, {"username": "b"}]})"});
  ASSERT_TRUE(sync::sync(client_, {.host_id = kHost, .filename = file_}).ok());
  std::string got = ReadBack();
  // rfind with start 0 can match only at the beginning, so this is a test for a prefix.
  EXPECT_EQ(got.rfind("{\n  \"loginProfiles\": [],\n  \"sudoers\": [\n", 0), 0u) << got;
  EXPECT_NE(got.find("\"name\": \"b\""), std::string::npos);
  EXPECT_NE(got.find("\n  \"groups\": null\n}"), std::string::npos);
}

TEST_F(SyncTest, ResolvesAgainstTheBaseUrl) {
  // The lists' paths are absolute: the base URL's own path is replaced.
  FakeClient client("https://ca.test/api/");
  // Answers exist only for paths without /api. A URL that kept the base's own path would find no
  // answer in the fake, and the sync would fail.
  const std::string users = std::string("https://ca.test/1.0/ssh/hosts/") + kHost + "/users";
  const std::string sudoers = std::string("https://ca.test/1.0/ssh/hosts/") + kHost + "/sudoers";
  client.SetAnswer(users, {404, ""});
  client.SetAnswer(sudoers, {404, ""});
  auto got = sync::sync(client, {.host_id = kHost, .filename = file_});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(client.requests(), (std::vector<std::string>{"GET " + users, "GET " + sudoers}));
}

TEST_F(SyncTest, FailuresLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    Answer users;
    Answer sudoers;
    std::string want;
    // How many requests the sync makes before it gives up: 1 when the users list fails, as sudoers
    // is then not asked for, and 2 when the fault is in sudoers.
    size_t requests;
  };
  // When an error is set, FakeClient ignores the status, hence the 0 in the first case. The 204
  // case gets the same text as an empty 200 body, so it fails in decoding and not on its status.
  const Case cases[] = {
      {"users request fails",
       {0, "", "connection refused"},
       {200, kSudoers},
       std::string("error syncing user access data: Get \"") + kUsersUrl + "\": connection refused",
       1},
      {"sudoers forbidden",
       {200, kUsers},
       {403, "{}"},
       "error syncing users access data: statusCode=403",
       2},
      {"users server error",
       {500, "oops"},
       {200, kSudoers},
       "error syncing users access data: statusCode=500",
       1},
      {"no content",
       {204, ""},
       {200, kSudoers},
       "error unmarshalling user access data: unexpected end of JSON input",
       1},
      {"empty body",
       {200, ""},
       {200, kSudoers},
       "error unmarshalling user access data: unexpected end of JSON input",
       1},
      {"not json",
       {200, "<html>"},
       {200, kSudoers},
       "error unmarshalling user access data: invalid JSON: ",
       1},
      {"negative uid",
       {200, kUsers},
       {200, R"({"posix_users": [{"uid": -1}]})"},
       "error unmarshalling user access data: json: cannot unmarshal number -1 into \"uid\" of "
       "type uint32",
       2},
      {"null entry",
       {200, R"({"posix_users": [null]})"},
       {200, kSudoers},
       "error unmarshalling user access data: null entry in \"posix_users\" at index 0",
       1},
  };
  for (const auto& c : cases) {
    // Restored for each case, so that damage done by one cannot be hidden or blamed on the next.
    // The client is new too, which starts its request count at zero.
    ASSERT_TRUE(base::WriteFile(file_, "last good", 0644).ok());
    FakeClient client;
    client.SetAnswer(kUsersUrl, c.users);
    client.SetAnswer(kSudoersUrl, c.sudoers);
    auto s = sync::sync(client, {.host_id = kHost, .filename = file_});
    ASSERT_FALSE(s.ok()) << c.name;
    // Compares only the first want.size() characters, since some texts go on with details, such as
    // the parser's message after "invalid JSON: ".
    EXPECT_EQ(s.error().Text().substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(client.requests().size(), c.requests) << c.name;
    EXPECT_EQ(ReadBack(), "last good") << c.name;
    EXPECT_EQ(Entries(), 1u) << c.name;
  }
}

// Streamed bodies write what the whole reading would write, byte for byte,
// including bodies read twice (a member after the list names the list
// again) and bodies of another shape; a failure late in a body spanning
// many windows keeps the last good file and leaves nothing behind.
TEST_F(SyncTest, StreamedBodiesWriteWhatTheWholeReadingWrites) {
  // Left without its closing "]}" so that the failure cases below can add their own endings. At
  // over 100 bytes a user, 30000 users make a body of more than three megabytes.
  std::string many = R"({"posix_users": [)";
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) many += ",";
    // i % 7 makes the users share seven managed groups, g0 to g6, each with its number as gid, so
    // the same group turns up again far apart in the body.
    many += R"({"username": "user)" + std::to_string(i) + R"(", "uid": )" + std::to_string(i) +
            R"(, "user": {"groups": [{"posix_groups": [{"name": "g)" + std::to_string(i % 7) +
            R"(", "gid": )" + std::to_string(i % 7) + R"(, "managed": true}]}]}})";
  }
  const std::string many_list = many + "]}";
  // Read twice: small enough to be read whole.
  std::string some = R"({"posix_users": [)";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) some += ",";
    some += R"({"username": "s)" + std::to_string(i) + R"(", "uid": )" + std::to_string(i) + "}";
  }
  struct Case {
    const char* name;
    std::string users;
    std::string sudoers;
  };
  // "Posix_Users" checks that a key differing only in letter case also counts as naming the list
  // again. In the last case a member comes before the list, and the long body is given as sudoers
  // so that the second list is also read at length.
  const Case cases[] = {
      {"many users", many_list, kSudoers},
      {"list named again after it", some + R"(], "Posix_Users": [{"username": "last"}]})",
       kSudoers},
      {"sudoers named again", many_list, some + R"(], "posix_users": [{"username": "s"}]})"},
      // Each list read again whole: as many readings again as the sync allows.
      {"both named again", some + R"(], "posix_users": [{"username": "u"}]})",
       some + R"(], "posix_users": [{"username": "s"}]})"},
      {"another shape", R"({"next": null, "posix_users": [{"username": "a"}]})", many_list},
  };
  for (const Case& c : cases) {
    FakeClient client;
    client.SetAnswer(kUsersUrl, {200, c.users});
    client.SetAnswer(kSudoersUrl, {200, c.sudoers});
    auto s = sync::sync(client, {.host_id = kHost, .filename = file_});
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    // The expected text comes from decoding each body whole and marshalling the result, so the
    // test compares two ways of reading instead of a fixed document. The counts are taken from the
    // same data.
    const accessfile::HostData want = MakeHostData(userlist::DecodePosixUsers(c.users).value(),
                                                   userlist::DecodePosixUsers(c.sudoers).value());
    EXPECT_EQ(ReadBack(), accessfile::Marshal(want)) << c.name;
    EXPECT_EQ(s->users, want.users.size()) << c.name;
    EXPECT_EQ(s->sudoers, want.sudoers.size()) << c.name;
    // Still two requests for bodies that are read twice: the second reading must not ask the
    // server again.
    EXPECT_EQ(client.requests().size(), 2u) << c.name;
    EXPECT_EQ(Entries(), 1u) << c.name;
  }

  // Each fault sits after the 30000 good users, so the sync has already taken in most of the list
  // when it fails. The last case simply leaves the list unclosed.
  const struct {
    const char* name;
    std::string users;
    std::string want;
  } failures[] = {
      {"bad value in the last user", many + R"(, {"uid": "x"}]})",
       "error unmarshalling user access data: json: cannot unmarshal string into \"uid\""},
      {"bad syntax at the end", many + "]}x",
       "error unmarshalling user access data: invalid JSON: parse error at line 1"},
      {"cut short", many, "error unmarshalling user access data: unexpected end of JSON input"},
  };
  for (const auto& c : failures) {
    ASSERT_TRUE(base::WriteFile(file_, "last good", 0644).ok());
    FakeClient client;
    client.SetAnswer(kUsersUrl, {200, c.users});
    client.SetAnswer(kSudoersUrl, {200, kSudoers});
    auto s = sync::sync(client, {.host_id = kHost, .filename = file_});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Text().substr(0, c.want.size()), c.want) << c.name;
    // The prefix above pins the wording; this pins the rest, as the full text must be what the
    // whole decoder says about the same body, after the sync's own prefix.
    EXPECT_EQ(s.error().Text(), "error unmarshalling user access data: " +
                                    userlist::DecodePosixUsers(c.users).error().Text())
        << c.name;
    EXPECT_EQ(client.requests().size(), 1u) << c.name;
    EXPECT_EQ(ReadBack(), "last good") << c.name;
    EXPECT_EQ(Entries(), 1u) << c.name;
  }
}

// The bounds fail the sync with their own error and keep the last good
// file: what is written, what one user and an unusual body may hold.
TEST_F(SyncTest, BoundsFailTheSyncAndKeepTheFile) {
  // 2001 empty users take about 6 KB here, but each is written out with indentation and member
  // names. About 50 bytes per user are enough to pass the limit of 100000.
  std::string tiny = R"({"posix_users": [{})";
  for (int i = 0; i < 2000; ++i) tiny += ",{}";
  tiny += "]}";
  SyncLimits limits;
  limits.max_access_data_bytes = 100000;
  // The cases separate the limits: "{}" is well under 100 bytes, while a name of 200 characters is
  // over. The tiny body is itself longer than 1000 bytes yet does not hit max_whole_bytes, which
  // applies to the body with a member before its list.
  limits.stream.max_user_bytes = 100;
  limits.stream.max_whole_bytes = 1000;
  const struct {
    const char* name;
    std::string users;
    std::string want;
  } cases[] = {
      {"access data", tiny,
       "error syncing access data: access data exceeds the limit of 100000 bytes"},
      {"one user", R"({"posix_users": [{"username": ")" + std::string(200, 'x') + R"("}]})",
       "error unmarshalling user access data: user at index 0 exceeds the limit of 100 bytes"},
      {"unusual shape", "{\"x\": \"" + std::string(2000, 'x') + R"(", "posix_users": []})",
       "error unmarshalling user access data: user list of unusual shape exceeds the limit of "
       "1000 bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(file_, "last good", 0644).ok());
    FakeClient client;
    client.SetAnswer(kUsersUrl, {200, c.users});
    client.SetAnswer(kSudoersUrl, {200, kSudoers});
    auto s = sync::sync(client, {.host_id = kHost, .filename = file_, .limits = limits});
    ASSERT_FALSE(s.ok()) << c.name;
    // The whole text is compared, so a limit reported by the wrong check, or with the wrong
    // number, fails the case.
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    EXPECT_EQ(ReadBack(), "last good") << c.name;
    EXPECT_EQ(Entries(), 1u) << c.name;
  }
}

TEST_F(SyncTest, UnwritableDirectoryIsAnError) {
  client_.SetAnswer(kUsersUrl, {404, ""});
  client_.SetAnswer(kSudoersUrl, {404, ""});
  // Both lists answer 404 and so succeed as empty, which leaves the write as the step that fails.
  // The missing directory must not be created.
  const std::string file = dir_.Join("missing/acl.json");
  auto s = sync::sync(client_, {.host_id = kHost, .filename = file});
  ASSERT_FALSE(s.ok());
  const std::string text = s.error().Text();
  // The prefix stops at the directory, so the name of the file that could not be opened in it is
  // left unchecked.
  EXPECT_EQ(text.rfind("error syncing access data: open " + dir_.Join("missing/"), 0), 0u) << text;
  EXPECT_NE(text.find(": no such file or directory"), std::string::npos) << text;
}

// A server for conditional requests: each list has a body and a tag (the
// body itself, quoted); If-None-Match naming the tag gets 304. Requests are
// traced as "<list>:<status>", with "?" before the status when the request
// was conditional.
class ConditionalServer : public http::Client {
 public:
  const base::Url& ca_url() const override { return ca_url_; }
  void SetTimeout(std::chrono::milliseconds) override {}
  void SetBodyLimit(size_t) override {}
  base::Result<http::Response> Do(std::string_view, const std::string& url,
                                  std::string_view) override {
    // Fails so that a sync fetching a list through Do instead of Stream is noticed.
    return base::Error("unexpected Do " + url);
  }
  base::Status Stream(std::string_view, const std::string& url, std::string_view,
                      const http::StreamHandler& handler) override {
    // Takes the last part of the path, "users" or "sudoers", which is the key into both maps
    // below.
    const std::string list = url.substr(url.rfind('/') + 1);
    std::string asked;
    for (const http::HeaderField& f : handler.headers) {
      if (f.name == "If-None-Match") asked = f.value;
    }
    // The tag is the std::hash of the body as a quoted decimal number, so giving a list a new body
    // is enough to make an old tag stop matching.
    const std::string tag = "\"" + std::to_string(std::hash<std::string>()(bodies[list])) + "\"";
    // Looking up a list without an entry adds a 0, which means that it does not fail and is
    // answered with 200.
    long status = failing[list] != 0 ? failing[list] : 200;
    // Only a 200 can turn into a 304, so a list set to fail does so even when the request names
    // its current tag.
    if (status == 200 && !asked.empty() && asked == tag) status = 304;
    trace += (trace.empty() ? "" : " ") + list + ":" + (handler.headers.empty() ? "" : "?") +
             std::to_string(status);
    // The handler gets the validators first, then the status, then the body. A 304 carries the tag
    // as well, while statuses from 400 up carry an empty one.
    if (handler.on_validators) handler.on_validators({status < 400 ? tag : "", ""});
    // A handler that returns false does not want the body; the request then ends without an error,
    // and judging the status is left to the caller.
    if (!handler.on_status(status)) return base::Status::Ok();
    return handler.on_piece(bodies[list]);
  }

  std::map<std::string, std::string> bodies = {{"users", kUsers}, {"sudoers", kSudoers}};
  std::map<std::string, long> failing;
  std::string trace;

 private:
  base::Url ca_url_ = base::Url::Parse("https://ca.test:8443/").value();
};

// Tells whether a file was touched: replacing it by another file normally changes the inode, and
// writing to it in place changes the modification time. Equal stamps are taken to mean that
// neither happened.
struct FileStamp {
  ino_t ino;
  int64_t sec, nsec;
  bool operator==(const FileStamp&) const = default;
};

FileStamp Stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Each case: a first sync fetches both lists, then the server changes (or
// not) and a second sync runs with the validators the first one left.
TEST_F(SyncTest, ConditionalSyncsWriteWhatTwoFullFetchesGive) {
  const std::string other = R"({"posix_users": [{"username": "cy", "uid": 1003, "gid": 1003}]})";
  // A 304 brings no body, so when one list changed, the unchanged one must be fetched again
  // without a condition before the document can be built: "users:?304 sudoers:?200 users:200". If
  // both give 304, nothing more is fetched.
  const struct {
    const char* name;
    const char* list;  // the list to change, or null
    std::string body;
    long fail = 0;  // the changed list's status instead
    std::string want_trace;
    bool want_ok = true;
    bool want_not_modified = false;
  } cases[] = {
      {"nothing changed", nullptr, "", 0, "users:?304 sudoers:?304", true, true},
      {"sudoers changed", "sudoers", other, 0, "users:?304 sudoers:?200 users:200"},
      {"users changed", "users", other, 0, "users:?200 sudoers:?304 sudoers:200"},
      {"sudoers gone", "sudoers", "", 404, "users:?304 sudoers:?404 users:200"},
      {"sudoers failing", "sudoers", "", 500, "users:?304 sudoers:?500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConditionalServer server;
    SyncValidators validators;
    // The validators start empty, so this sync asks without conditions and stores the tags it is
    // given. It also rewrites whatever the previous case left in the file.
    ASSERT_TRUE(
        sync(server, {.host_id = kHost, .filename = file_, .validators = &validators}).ok());
    ASSERT_FALSE(validators.users.etag.empty());
    ASSERT_FALSE(validators.sudoers.etag.empty());
    const FileStamp before = Stamp(file_);
    const std::string content = ReadBack();
    // Drops the first sync's requests, so that the trace compared below holds the second one's
    // alone.
    server.trace.clear();
    if (c.list != nullptr) {
      server.bodies[c.list] = c.body;
      server.failing[c.list] = c.fail;
    }
    auto second = sync(server, {.host_id = kHost, .filename = file_, .validators = &validators});
    EXPECT_EQ(server.trace, c.want_trace);
    ASSERT_EQ(second.ok(), c.want_ok) << (second.ok() ? "" : second.error().Text());
    if (!c.want_ok) {
      EXPECT_TRUE(validators.empty()) << "a failed sync keeps no validator";
      EXPECT_EQ(Stamp(file_), before);
      continue;
    }
    EXPECT_EQ(second->not_modified, c.want_not_modified);
    if (c.want_not_modified) {
      EXPECT_EQ(Stamp(file_), before) << "the file was replaced";
      EXPECT_EQ(ReadBack(), content);
      EXPECT_FALSE(second->changed);
      continue;
    }
    // What a sync without validators writes from the same server.
    const std::string fresh = dir_.Join("fresh.json");
    server.trace.clear();
    ASSERT_TRUE(sync(server, {.host_id = kHost, .filename = fresh}).ok());
    // Both requests are unconditional here, without "?". Only the 404 case reaches this point with
    // a failing status, and that one is for sudoers.
    EXPECT_EQ(server.trace, "users:200 sudoers:" + std::to_string(c.fail ? c.fail : 200));
    EXPECT_EQ(ReadBack(), base::ReadFile(fresh).value());
    EXPECT_TRUE(second->changed);
  }
}

// A 304 to a request that was not conditional fails the sync and keeps the
// file; so does one to a list whose validator was not usable (not sent).
TEST_F(SyncTest, AnUnrequested304FailsTheSync) {
  ASSERT_TRUE(base::WriteFile(file_, "previous", 0644).ok());
  const struct {
    const char* name;
    SyncValidators validators;
  } cases[] = {
      {"no validators", {}},
      {"a tag with a control character", {.users = {.etag = "\"a\nb\""}}},
  };
  // Both cases must end in the same plain status error, since a 304 has a meaning only for a
  // request that sent a validator.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.SetAnswer(kUsersUrl, {304, ""});
    client_.SetAnswer(kSudoersUrl, {200, kSudoers});
    // Copied because the sync writes to the validators it is given and the table is const. They
    // must come back empty, so that the next sync fetches in full.
    SyncValidators validators = c.validators;
    auto got = sync(client_, {.host_id = kHost, .filename = file_, .validators = &validators});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "error syncing users access data: statusCode=304");
    EXPECT_EQ(ReadBack(), "previous");
    EXPECT_TRUE(validators.empty());
  }
}

TEST_F(SyncTest, AnIndexBeyondItsMemoryLimitIsLeftOutNotTheFile) {
  client_.SetAnswer(kUsersUrl, {200, kUsers});
  client_.SetAnswer(kSudoersUrl, {200, kSudoers});
  // The host's account files are empty, so ana is the one account that can be counted. login.defs
  // is named below but not created, and the index must be written without it.
  ASSERT_TRUE(base::WriteFile(dir_.Join("passwd"), "", 0644).ok());
  ASSERT_TRUE(base::WriteFile(dir_.Join("group"), "", 0644).ok());
  IndexOptions index{.path = dir_.Join("nss.db"),
                     .host = {.passwd = dir_.Join("passwd"),
                              .group = dir_.Join("group"),
                              .login_defs = dir_.Join("login.defs")}};
  const struct {
    const char* name;
    size_t limit;
    bool want_index;
    std::string want_error;
  } cases[] = {
      {"within", kMaxIndexAccountBytes, true, ""},
      // One account (ana) fits in a record and its strings; not in 100 bytes.
      {"beyond", 100, false,
       "error writing lookup index: accounts exceed the lookup index's memory limit of 100 "
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An index of an earlier sync, which must not outlive a failed one.
    ASSERT_TRUE(base::WriteFile(index.path, "old index", 0644).ok());
    index.max_account_bytes = c.limit;
    auto got = sync::sync(client_, {.host_id = kHost, .filename = file_, .index = index});
    // An index that cannot be built does not fail the sync: the document is written as usual and
    // the reason is given in index_error.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(ReadBack(), kDocument);
    EXPECT_EQ(got->index_error, c.want_error);
    EXPECT_EQ(got->index_users, c.want_index ? 1u : 0u);  // root2's uid 0 is left out
    const auto old = base::ReadFile(index.path);
    if (c.want_index) {
      ASSERT_TRUE(old.ok());
      EXPECT_NE(*old, "old index");
    } else {
      // The old index must be gone, not left in place, since it would go on answering from the
      // lists of an earlier sync.
      EXPECT_FALSE(old.ok());
    }
  }
}

}  // namespace
}  // namespace trel::sync

namespace trel::sync {
namespace {

// An index with an expiry: written with not_after = now + max age, and
// renewed on syncs whose lists did not change once a quarter of its max age
// has passed, or rebuilt in full when there is none to renew.
TEST_F(SyncTest, AnIndexWithAnExpiryIsRenewedWhenTheListsDoNotChange) {
  ASSERT_TRUE(base::WriteFile(dir_.Join("passwd"), "", 0644).ok());
  ASSERT_TRUE(base::WriteFile(dir_.Join("group"), "", 0644).ok());
  // The clock below captures this by reference, so assigning to it moves the sync's time without
  // waiting.
  int64_t now = 1'000'000;
  IndexOptions index{
      .path = dir_.Join("nss.db"),
      .host = {.passwd = dir_.Join("passwd"),
               .group = dir_.Join("group"),
               .login_defs = dir_.Join("login.defs")},
      .max_age = std::chrono::seconds(4000),
      .now = [&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); }};
  ConditionalServer server;
  SyncValidators validators;
  auto first = sync(
      server, {.host_id = kHost, .filename = file_, .validators = &validators, .index = index});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_EQ(first->index_error, "");
  // 1,000,000 + 4,000 seconds gives 1,004,000.
  EXPECT_EQ(nssindex::IndexNotAfter(index.path).value(), 1'004'000u);

  // The cases run in order on one index, and a quarter of the max age is 1000 seconds. At 999 the
  // index is kept; at 1001 it is renewed to 1,001,001 + 4,000 = 1,005,001. At 1900 only 899
  // seconds have passed since that renewal, so it is kept again. At 2100 it is missing, and both
  // lists are fetched in full to rebuild it, giving 1,002,100 + 4,000 = 1,006,100.
  const struct {
    const char* name;
    int64_t later;  // seconds after the first sync
    bool remove;    // the index is gone before the sync
    uint64_t want;  // the index's not_after afterwards
    bool want_not_modified;
    std::string want_trace = "users:?304 sudoers:?304";
  } cases[] = {
      {"within a quarter of the max age", 999, false, 1'004'000, true},
      {"past a quarter", 1001, false, 1'005'001, true},
      {"within a quarter of the renewed one", 1900, false, 1'005'001, true},
      {"no index to renew", 2100, true, 1'006'100, false,
       "users:?304 sudoers:?304 users:200 sudoers:200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = 1'000'000 + c.later;
    if (c.remove) {
      ASSERT_EQ(::unlink(index.path.c_str()), 0);
    }
    // Read before the sync, to tell a renewed index from a kept one afterwards. A removed index
    // has no expiry or stamp to read, so placeholders stand in and the last check is skipped.
    const uint64_t previous = c.remove ? 0 : nssindex::IndexNotAfter(index.path).value();
    const FileStamp index_before = c.remove ? FileStamp{} : Stamp(index.path);
    const FileStamp before = Stamp(file_);
    server.trace.clear();
    auto got = sync(
        server, {.host_id = kHost, .filename = file_, .validators = &validators, .index = index});
    EXPECT_EQ(server.trace, c.want_trace);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->not_modified, c.want_not_modified);
    EXPECT_EQ(got->index_error, "");
    EXPECT_EQ(nssindex::IndexNotAfter(index.path).value(), c.want);
    if (c.want_not_modified) {
      // Renewing the index must leave the access file alone, even when the index itself is written
      // again.
      EXPECT_EQ(Stamp(file_), before);
    }
    if (!c.remove) {
      // The index file must be untouched exactly when its expiry stays the same, so a needless
      // rewrite fails here as well as a missing one.
      EXPECT_EQ(Stamp(index.path) == index_before, c.want == previous);
    }
  }
}

}  // namespace
}  // namespace trel::sync
