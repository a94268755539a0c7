/*
 * Pins down the bytes that Marshal and MarshalTo produce for a HostData. Account and Profile build
 * the input, and Marshal is compared with literal documents for its layout and with fragments for
 * its string escaping. MarshalTo is then held to Marshal's result: the pieces it gives its
 * callback must join up to the same text, and an error from the callback must end the writing.
 */
#include "accessfile/host_data.h"

#include <string>

#include <gtest/gtest.h>

namespace trel::accessfile {
namespace {

// Fills in what the cases share: gid repeats the uid and the home directory comes from the name.
// Email, groups and the operating system type are left alone, so a test adds only what it wants to
// see written.
PosixAccount Account(std::string username, uint32_t uid) {
  PosixAccount a;
  a.primary = true;
  a.username = username;
  a.uid = uid;
  a.gid = uid;
  a.home_dir = "/home/" + username;
  a.shell = "/bin/bash";
  return a;
}

// Wraps one account in a profile that takes the account's name; profiles with no account or with
// several are built by hand below.
LoginProfile Profile(PosixAccount a) { return LoginProfile{a.username, {a}}; }

struct Case {
  const char* name;
  HostData data;
  std::string want;
};

TEST(Marshal, WritesTheExactDocument) {
  PosixAccount full = Account("ana", 1001);
  full.email = "ana@example.com";
  // The repeated name must come out twice and in place: an account's groups are written as given.
  full.groups = {"dev", "ops", "dev"};
  // The largest uint32_t, which must be written as 4294967295 and not as a negative number.
  PosixAccount plain = Account("bo", 4294967295u);

  // The document's own `groups` tells unset (null) from set but empty ([]). An account differs:
  // without email or groups those keys are left out, while an empty operatingSystemType is still
  // written.
  const Case cases[] = {
      {"nothing at all", HostData{},
       "{\n"
       "  \"loginProfiles\": [],\n"
       "  \"sudoers\": [],\n"
       "  \"groups\": null\n"
       "}"},
      {"present but empty groups", HostData{{}, {}, std::vector<Group>{}},
       "{\n"
       "  \"loginProfiles\": [],\n"
       "  \"sudoers\": [],\n"
       "  \"groups\": []\n"
       "}"},
      {"accounts with and without email and groups",
       HostData{{Profile(full)},
                {Profile(plain)},
                std::vector<Group>{{"dev", 10}, {"ops", 4294967295u}}},
       "{\n"
       "  \"loginProfiles\": [\n"
       "    {\n"
       "      \"name\": \"ana\",\n"
       "      \"posixAccounts\": [\n"
       "        {\n"
       "          \"primary\": true,\n"
       "          \"username\": \"ana\",\n"
       "          \"uid\": 1001,\n"
       "          \"gid\": 1001,\n"
       "          \"homeDirectory\": \"/home/ana\",\n"
       "          \"shell\": \"/bin/bash\",\n"
       "          \"operatingSystemType\": \"\",\n"
       "          \"email\": \"ana@example.com\",\n"
       "          \"groups\": [\n"
       "            \"dev\",\n"
       "            \"ops\",\n"
       "            \"dev\"\n"
       "          ]\n"
       "        }\n"
       "      ]\n"
       "    }\n"
       "  ],\n"
       "  \"sudoers\": [\n"
       "    {\n"
       "      \"name\": \"bo\",\n"
       "      \"posixAccounts\": [\n"
       "        {\n"
       "          \"primary\": true,\n"
       "          \"username\": \"bo\",\n"
       "          \"uid\": 4294967295,\n"
       "          \"gid\": 4294967295,\n"
       "          \"homeDirectory\": \"/home/bo\",\n"
       "          \"shell\": \"/bin/bash\",\n"
       "          \"operatingSystemType\": \"\"\n"
       "        }\n"
       "      ]\n"
       "    }\n"
       "  ],\n"
       "  \"groups\": [\n"
       "    {\n"
       "      \"name\": \"dev\",\n"
       "      \"gid\": 10\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"ops\",\n"
       "      \"gid\": 4294967295\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"a profile without accounts", HostData{{LoginProfile{"x", {}}}, {}, std::nullopt},
       "{\n"
       "  \"loginProfiles\": [\n"
       "    {\n"
       "      \"name\": \"x\",\n"
       "      \"posixAccounts\": []\n"
       "    }\n"
       "  ],\n"
       "  \"sudoers\": [],\n"
       "  \"groups\": null\n"
       "}"},
      {"two profiles, the first with two accounts",
       HostData{{LoginProfile{"x", {Account("x", 1), Account("y", 2)}}, Profile(Account("z", 3))},
                {},
                std::nullopt},
       "{\n"
       "  \"loginProfiles\": [\n"
       "    {\n"
       "      \"name\": \"x\",\n"
       "      \"posixAccounts\": [\n"
       "        {\n"
       "          \"primary\": true,\n"
       "          \"username\": \"x\",\n"
       "          \"uid\": 1,\n"
       "          \"gid\": 1,\n"
       "          \"homeDirectory\": \"/home/x\",\n"
       "          \"shell\": \"/bin/bash\",\n"
       "          \"operatingSystemType\": \"\"\n"
       "        },\n"
       "        {\n"
       "          \"primary\": true,\n"
       "          \"username\": \"y\",\n"
       "          \"uid\": 2,\n"
       "          \"gid\": 2,\n"
       "          \"homeDirectory\": \"/home/y\",\n"
       "          \"shell\": \"/bin/bash\",\n"
       "          \"operatingSystemType\": \"\"\n"
       "        }\n"
       "      ]\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"z\",\n"
       "      \"posixAccounts\": [\n"
       "        {\n"
       "          \"primary\": true,\n"
       "          \"username\": \"z\",\n"
       "          \"uid\": 3,\n"
       "          \"gid\": 3,\n"
       "          \"homeDirectory\": \"/home/z\",\n"
       "          \"shell\": \"/bin/bash\",\n"
       "          \"operatingSystemType\": \"\"\n"
       "        }\n"
       "      ]\n"
       "    }\n"
       "  ],\n"
       "  \"sudoers\": [],\n"
       "  \"groups\": null\n"
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.data), c.want) << c.name;
}

TEST(Marshal, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", R"("a\u0026b")"},
      {"<script>", R"("\u003cscript\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xF0\x9F\x94\x91\""},
      {"bad\xFF\xC3(end", R"("bad\ufffd\ufffd(end")"},
  };
  for (const auto& [in, want] : cases) {
    HostData data;
    data.groups = std::vector<Group>{{in, 1}};
    std::string got = Marshal(data);
    // Takes in the key before the value and the comma after it, so a match covers the whole string
    // and not just part of it.
    std::string expected = "  \"groups\": [\n    {\n      \"name\": " + want + ",\n";
    EXPECT_NE(got.find(expected), std::string::npos) << want << "\n" << got;
  }
}

TEST(MarshalTo, SendsTheSameBytesInBoundedPieces) {
  HostData data;
  // Multiples of 3 go to the sudoers, which makes both lists long: 1000 profiles there and 2000
  // among the users.
  for (uint32_t i = 0; i < 3000; ++i) {
    PosixAccount a = Account("user" + std::to_string(i), 10000 + i);
    a.email = std::to_string(i);
    a.email += "@example.com";
    a.groups = {"dev", "ops&qa"};
    (i % 3 == 0 ? data.sudoers : data.users).push_back(Profile(a));
  }
  data.groups = std::vector<Group>{{"dev", 10}, {"ops&qa", 11}};

  std::vector<std::string> pieces;
  ASSERT_TRUE(MarshalTo(data, [&](std::string_view piece) {
                // The view owns no bytes, so each piece is copied before the callback returns.
                pieces.emplace_back(piece);
                return base::Status::Ok();
              }).ok());
  // With a single piece, the joining below would prove nothing about the cuts.
  ASSERT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_FALSE(p.empty());
    EXPECT_LT(p.size(), 128u * 1024);
    joined += p;
  }
  EXPECT_EQ(joined, Marshal(data));

  // A small document is one piece.
  pieces.clear();
  ASSERT_TRUE(MarshalTo(HostData{}, [&](std::string_view piece) {
                pieces.emplace_back(piece);
                return base::Status::Ok();
              }).ok());
  EXPECT_EQ(pieces, std::vector<std::string>{Marshal(HostData{})});
}

TEST(MarshalTo, StopsAtTheFirstFailedWrite) {
  HostData data;
  // At more than 200 bytes an account, 3000 of them exceed 600,000 bytes, well above the 128 KiB
  // bound on a piece. There is more to write after the first piece, so a count of one call shows
  // that the error stopped it.
  for (uint32_t i = 0; i < 3000; ++i) data.users.push_back(Profile(Account("u", i)));
  int calls = 0;
  base::Status s = MarshalTo(data, [&](std::string_view) -> base::Status {
    ++calls;
    return base::Error("disk full");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace trel::accessfile
