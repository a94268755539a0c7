/*
 * Pins the JSON that Marshal produces, down to indentation, key order and the missing final
 * newline. Account and Profile build the inputs for whole documents, which are compared in full.
 * String escaping is tested separately, by placing each string in a group name and searching the
 * output for it.
 */
#include "metadata/host_data.h"

#include <string>

#include <gtest/gtest.h>

namespace trel::metadata {
namespace {

// The gid repeats the uid and the home directory follows from the name; fields not set here keep
// their defaults, which is how the tests get accounts without email or groups.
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

// The profile takes its account's username as its name and holds that one account.
LoginProfile Profile(PosixAccount a) { return LoginProfile{a.username, {a}}; }

struct Case {
  const char* name;
  HostData data;
  std::string want;
};

TEST(Marshal, WritesTheExactDocument) {
  PosixAccount full = Account("ana", 1001);
  full.email = "ana@example.com";
  // The repeated "dev" must come out twice and in this order: the list is neither sorted nor
  // reduced to distinct names.
  full.groups = {"dev", "ops", "dev"};
  // The largest 32-bit unsigned value, which must not be printed as -1.
  PosixAccount plain = Account("bo", 4294967295u);

  // The first two cases differ only in groups: an absent list is written as null, a present but
  // empty one as []. In the third, the account without email and groups must omit both keys, while
  // the empty operatingSystemType is still written.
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
       HostData{{Profile(full)}, {Profile(plain)}, std::vector<Group>{{"dev", 10}, {"ops", 4294967295u}}},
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
    // The key before the string and the comma after it make the match cover the whole escaped
    // value, not just part of a longer one.
    std::string expected = "  \"groups\": [\n    {\n      \"name\": " + want + ",\n";
    EXPECT_NE(got.find(expected), std::string::npos) << want << "\n" << got;
  }
}

}  // namespace
}  // namespace trel::metadata
