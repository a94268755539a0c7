/*
 * Checks the inventory of hosts and sessions at two levels: its text form, through EncodeInventory
 * and DecodeInventory, and the Inventory object, whose changes must show both in Snapshot() and in
 * the file. The fixture hands each test a path where no file exists yet, so opening has to take a
 * missing file as an empty inventory. To prove that a change was written, a test opens the same
 * path a second time and compares the two snapshots.
 */
#include "regserver/inventory.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"

namespace trel::regserver {
namespace {

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trel-inventory-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/inventory.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed open is recorded as a test failure and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<Inventory> Open() {
    auto inv = Inventory::Open(path_);
    EXPECT_TRUE(inv.ok()) << inv.error().Text();
    return inv.ok() ? std::move(*inv) : nullptr;
  }

  // Records from here differ only in host and session ID, which makes those two the deciding
  // fields in the matching tests. `remote_user` stays unset.
  static SessionRecord Session(const std::string& host, const std::string& session_id) {
    return {.host = host,
            .user = "alice",
            .timestamp = "t",
            .boot_id = "b",
            .session_id = session_id,
            .tty = "pts/1"};
  }

  std::string dir_, path_;
};

TEST_F(InventoryTest, EncodingRoundTripsAndLeavesOutEmptySessionFields) {
  InventoryState state;
  // `b` goes in before `a`, so the order checked below cannot come from the order of insertion.
  state.hosts["b"] = {.hostname = "web2"};
  state.hosts["a"] = {
      .hostname = "web1", .bastion = "gw", .is_bastion = true, .tags = {"k=v", "x=y"}};
  state.sessions.push_back(Session("a", "7"));
  const std::string text = EncodeInventory(state);
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));  // hosts ordered by ID
  EXPECT_EQ(text.find("remote_user"), std::string::npos);
  auto back = DecodeInventory(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, state);
}

TEST_F(InventoryTest, DecodingRejectsWrongTypes) {
  const struct {
    const char* text;
    // The message names the innermost member at fault. A string in place of the tag list is
    // reported against []string, a number inside the list against string, both under "tags".
    std::string want;
  } cases[] = {
      {R"({"hosts": []})", R"(json: cannot unmarshal array into "hosts" of type object)"},
      {R"({"hosts": {"a": {"tags": "k=v"}}})",
       R"(json: cannot unmarshal string into "tags" of type []string)"},
      {R"({"hosts": {"a": {"tags": [1]}}})",
       R"(json: cannot unmarshal number into "tags" of type string)"},
      {R"({"sessions": {}})", R"(json: cannot unmarshal object into "sessions" of type array)"},
      {R"({"sessions": [{"user": 1}]})",
       R"(json: cannot unmarshal number into "user" of type string)"},
      {"[]", R"(json: cannot unmarshal array into "inventory" of type object)"},
      // The parser's error, unchanged.
      {"{", base::ParseJson("{").error().Text()},
  };
  for (const auto& c : cases) {
    auto got = DecodeInventory(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
  // A null member is accepted like an absent one, unlike a value of another type.
  EXPECT_TRUE(DecodeInventory(R"({"hosts": null, "sessions": null})").ok());
}

TEST_F(InventoryTest, ChangesAreOnDiskWhenTheyReturn) {
  auto inv = Open();
  ASSERT_TRUE(inv);
  ASSERT_TRUE(inv->PutHost("id1", {.hostname = "web1"}).ok());
  ASSERT_TRUE(inv->PutHost("id2", {.hostname = "web2"}).ok());
  ASSERT_TRUE(inv->OpenSession(Session("id1", "7")).ok());
  auto removed = inv->DeleteHost("id2");
  ASSERT_TRUE(removed.ok());
  // The result has two layers: ok() says that the operation worked, the value whether there was an
  // entry to remove.
  EXPECT_TRUE(*removed);

  // The second object knows only what is in the file, so the comparison covers the two additions,
  // the session and the removal.
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  const InventoryState state = reopened->Snapshot();
  EXPECT_EQ(state, inv->Snapshot());
  EXPECT_EQ(state.hosts.size(), 1u);
  EXPECT_EQ(state.hosts.at("id1").hostname, "web1");
  EXPECT_EQ(state.sessions.size(), 1u);
}

TEST_F(InventoryTest, UnknownEntriesAreReportedNotWritten) {
  auto inv = Open();
  ASSERT_TRUE(inv);
  auto removed = inv->DeleteHost("nobody");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  auto closed = inv->CloseSession(Session("", "1"));
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(*closed);
  // Since nothing changed, nothing was written, and the file still does not exist.
  EXPECT_FALSE(base::Stat(path_).ok());
}

TEST_F(InventoryTest, SessionsMatchWithoutTheHost) {
  auto inv = Open();
  ASSERT_TRUE(inv);
  ASSERT_TRUE(inv->OpenSession(Session("id1", "7")).ok());
  ASSERT_TRUE(inv->OpenSession(Session("id1", "8")).ok());
  // A repeated opening replaces the earlier report.
  ASSERT_TRUE(inv->OpenSession(Session("id1", "7")).ok());
  EXPECT_EQ(inv->Snapshot().sessions.size(), 2u);

  SessionRecord substitute = Session("", "7");
  substitute.substitute = true;
  // The substitute flag is part of the match: the same session ID with another flag closes
  // nothing.
  EXPECT_FALSE(*inv->CloseSession(substitute));
  // The host is empty here, yet the record opened for `id1` is found by its other fields.
  EXPECT_TRUE(*inv->CloseSession(Session("", "7")));
  ASSERT_EQ(inv->Snapshot().sessions.size(), 1u);
  EXPECT_EQ(inv->Snapshot().sessions[0].session_id, "8");
}

TEST_F(InventoryTest, CorruptFileIsAnErrorNamingIt) {
  // The text is valid JSON with a wrong type, so the error comes from decoding and has to gain the
  // path on its way out.
  ASSERT_TRUE(base::WriteFile(path_, "{\"hosts\": 1}", 0644).ok());
  auto inv = Inventory::Open(path_);
  ASSERT_FALSE(inv.ok());
  EXPECT_THAT(inv.error().Text(), ::testing::StartsWith("error parsing " + path_ + ": "));
}

TEST_F(InventoryTest, FailedWriteLeavesStateUnchanged) {
  // Opening succeeds although the directory is missing, so the first write is what fails. The host
  // must then not show up in memory either, or memory and disk would disagree.
  auto inv = Inventory::Open(dir_ + "/missing-dir/inventory.json");
  ASSERT_TRUE(inv.ok());
  EXPECT_FALSE((*inv)->PutHost("id1", {.hostname = "web1"}).ok());
  EXPECT_TRUE((*inv)->Snapshot().hosts.empty());
}

}  // namespace
}  // namespace trel::regserver
