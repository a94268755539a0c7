#include "nssindex/reader.h"

#include <endian.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nssindex/format.h"
#include "nssindex/index_fixture.h"

namespace trel::nssindex {
namespace {

using testing::MakeIndex;
using testing::ThreeUsers;
using testing::TwoGroups;
using testing::User;

uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return le32toh(v);
}
void Set32(std::string& b, size_t at, uint32_t v) {
  v = htole32(v);
  std::memcpy(b.data() + at, &v, 4);
}

#define FIELD(f) offsetof(trel_nss_header, f)

// The bytes kept in a buffer of exactly their size, so that a read past
// the end is caught by the address sanitizer.
struct Bytes {
  explicit Bytes(const std::string& s) : data(s.begin(), s.end()) {}
  std::vector<unsigned char> data;
};

// Every lookup of the reader, for an index that must answer nothing wrong.
void LookUpEverything(const trel_nss_index& idx) {
  trel_nss_user_view u;
  trel_nss_group_view g;
  for (const char* name : {"alice", "bob", "carol", "dev", "ops", "zed", ""}) {
    if (trel_nss_user_by_name(&idx, name, &u) == 0) {
      EXPECT_STREQ(u.name, name);
    }
    if (trel_nss_group_by_name(&idx, name, &g) == 0) {
      EXPECT_STREQ(g.name, name);
    }
  }
  for (uint32_t id : {0u, 2001u, 2002u, 2003u, 3000u, 3001u, 0xffffffffu}) {
    if (trel_nss_user_by_uid(&idx, id, &u) == 0) {
      EXPECT_EQ(u.uid, id);
    }
    if (trel_nss_group_by_gid(&idx, id, &g) == 0) {
      EXPECT_EQ(g.gid, id);
    }
  }
  for (uint32_t i = 0; i < idx.user_count; ++i) {
    if (trel_nss_user_at(&idx, i, &u) != 0) continue;
    for (uint32_t k = 0; k < u.groups_count; ++k)
      static_cast<void>(trel_nss_user_group(&idx, &u, k, &g));
  }
  for (uint32_t i = 0; i < idx.group_count; ++i) {
    if (trel_nss_group_at(&idx, i, &g) != 0) continue;
    for (uint32_t k = 0; k < g.members_count; ++k)
      static_cast<void>(trel_nss_member_name(&idx, &g, k));
  }
}

std::vector<std::string> Members(const trel_nss_index& idx, const trel_nss_group_view& g) {
  std::vector<std::string> out;
  for (uint32_t k = 0; k < g.members_count; ++k) {
    const char* name = trel_nss_member_name(&idx, &g, k);
    out.push_back(name != nullptr ? name : "<bad>");
  }
  return out;
}

TEST(ReaderTest, AnswersEveryKindOfLookup) {
  const Bytes b(MakeIndex(ThreeUsers(), TwoGroups()));
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
  EXPECT_EQ(idx.user_count, 3u);
  EXPECT_EQ(idx.group_count, 4u);  // dev, ops, and the private groups of alice and carol

  trel_nss_user_view u;
  ASSERT_EQ(trel_nss_user_by_name(&idx, "bob", &u), 0);
  EXPECT_EQ(u.uid, 2002u);
  EXPECT_EQ(u.gid, 3000u);
  EXPECT_STREQ(u.home, "/home/bob");
  EXPECT_STREQ(u.shell, "/bin/bash");
  EXPECT_STREQ(u.gecos, "User bob");
  ASSERT_EQ(trel_nss_user_by_uid(&idx, 2003, &u), 0);
  EXPECT_STREQ(u.name, "carol");

  trel_nss_group_view g;
  ASSERT_EQ(trel_nss_group_by_name(&idx, "dev", &g), 0);
  EXPECT_EQ(g.gid, 3000u);
  EXPECT_THAT(Members(idx, g), ::testing::UnorderedElementsAre("alice", "carol"));
  ASSERT_EQ(trel_nss_group_by_gid(&idx, 2001, &g), 0);
  EXPECT_STREQ(g.name, "alice");
  EXPECT_EQ(g.members_count, 0u);

  // carol's supplementary groups, for initgroups: ops and dev; the host's
  // "sudo" that alice names is not served.
  ASSERT_EQ(trel_nss_user_by_name(&idx, "carol", &u), 0);
  std::vector<uint32_t> gids;
  for (uint32_t k = 0; k < u.groups_count; ++k) {
    ASSERT_EQ(trel_nss_user_group(&idx, &u, k, &g), 0);
    gids.push_back(g.gid);
  }
  EXPECT_THAT(gids, ::testing::UnorderedElementsAre(3000u, 3001u));
  ASSERT_EQ(trel_nss_user_by_name(&idx, "alice", &u), 0);
  ASSERT_EQ(u.groups_count, 1u);

  for (const char* absent : {"", "al", "alicea", "sudo", "zzz"}) {
    EXPECT_NE(trel_nss_user_by_name(&idx, absent, &u), 0) << absent;
  }
  EXPECT_NE(trel_nss_group_by_name(&idx, "sudo", &g), 0);
  EXPECT_NE(trel_nss_user_by_uid(&idx, 2000, &u), 0);
  EXPECT_NE(trel_nss_group_by_gid(&idx, 2002, &g), 0);
}

// Sizes and near neighbours: every entry is found and nothing between them.
TEST(ReaderTest, FindsEveryEntryAndNothingBetween) {
  struct Case {
    const char* trace;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one entry", {"solo"}},
      {"shared prefixes", {"a", "aa", "aaa", "ab", "b", "ba", "a.b", "a_b", "a-b"}},
      // Names are ASCII (the writer serves useradd's names alone): upper
      // and lower case and punctuation sort apart bytewise.
      {"case and punctuation", {"jose", "josE", "josf", "Zed", "_z", ".z", "z$"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::vector<Account> users;
    uint32_t uid = 5000;
    // Adjacent and far-apart IDs, given out of order.
    for (auto it = c.names.rbegin(); it != c.names.rend(); ++it) {
      users.push_back(User(*it, uid, uid));
      uid += (uid % 2 == 0) ? 1 : 100000;
    }
    const Bytes b(MakeIndex(users, {}));
    trel_nss_index idx;
    ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
    ASSERT_EQ(idx.user_count, c.names.size());
    trel_nss_user_view u;
    trel_nss_group_view g;
    for (const Account& a : users) {
      ASSERT_EQ(trel_nss_user_by_name(&idx, a.name.c_str(), &u), 0) << a.name;
      EXPECT_EQ(u.uid, a.uid);
      ASSERT_EQ(trel_nss_user_by_uid(&idx, a.uid, &u), 0);
      EXPECT_EQ(u.name, a.name);
      ASSERT_EQ(trel_nss_group_by_name(&idx, a.name.c_str(), &g), 0);
      EXPECT_EQ(g.gid, a.gid);
      ASSERT_EQ(trel_nss_group_by_gid(&idx, a.gid, &g), 0);
      EXPECT_EQ(g.name, a.name);
      for (uint32_t near : {a.uid - 1, a.uid + 1}) {
        const bool taken = std::any_of(users.begin(), users.end(),
                                       [near](const Account& o) { return o.uid == near; });
        EXPECT_EQ(trel_nss_user_by_uid(&idx, near, &u) == 0, taken) << near;
      }
      EXPECT_NE(trel_nss_user_by_name(&idx, (a.name + "0").c_str(), &u), 0);
    }
    EXPECT_NE(trel_nss_user_by_name(&idx, "", &u), 0);
    EXPECT_NE(trel_nss_user_by_name(&idx, "\xff", &u), 0);
  }
}

TEST(ReaderTest, RefusesAnyTruncation) {
  const std::string whole = MakeIndex(ThreeUsers(), TwoGroups());
  // The last region: the group ID hash table.
  const size_t last_end =
      Get32(whole, FIELD(group_id_hash)) + 4 * Get32(whole, FIELD(group_id_hash) + 4);
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    std::string cut = whole.substr(0, n);
    trel_nss_index idx;
    {
      const Bytes b(cut);
      EXPECT_NE(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
    }
    // Even when the header says so, a region past the end is refused.
    if (n >= sizeof(trel_nss_header)) {
      uint64_t size = htole64(n);
      std::memcpy(cut.data() + FIELD(file_size), &size, 8);
      const Bytes b(cut);
      if (trel_nss_open(&idx, b.data.data(), b.data.size()) == 0) {
        EXPECT_GE(n, last_end);  // only padding after the last region may go
        LookUpEverything(idx);
      }
    }
  }
}

// One field of a good index changed; either the index is refused or the
// lookups that touch the field find nothing, never a wrong entry.
TEST(ReaderTest, RefusesOrIgnoresBadFields) {
  const std::string good = MakeIndex(ThreeUsers(), TwoGroups());
  const size_t users = Get32(good, FIELD(users));
  const size_t groups = Get32(good, FIELD(groups));
  const uint32_t strings_size = Get32(good, FIELD(strings) + 4);
  const uint32_t member_count = Get32(good, FIELD(members) + 4);
  struct Case {
    const char* trace;
    size_t at;
    uint32_t value;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"magic", 0, 0x58455254 /* "TREX" */, false},
      {"version", FIELD(version), TREL_NSS_VERSION + 1, false},
      {"header size", FIELD(header_size), sizeof(trel_nss_header) + 8, false},
      {"file size", FIELD(file_size), static_cast<uint32_t>(good.size() + 4), false},
      {"users past the end", FIELD(users), static_cast<uint32_t>(good.size()), false},
      {"users inside the header", FIELD(users), 8, false},
      {"users misaligned", FIELD(users), static_cast<uint32_t>(users + 2), false},
      {"user count huge", FIELD(users) + 4, 0x7fffffff, false},
      {"hash table past the end", FIELD(group_id_hash) + 4, 0x40000000, false},
      {"an older version", FIELD(version), 1, false},
      {"hash table misaligned", FIELD(group_name_hash), Get32(good, FIELD(group_name_hash)) + 2,
       false},
      {"minimum uid 0", FIELD(min_uid), 0, false},
      {"minimum gid 0", FIELD(min_gid), 0, false},
      {"members past the end", FIELD(members) + 4, 0xffffffff, false},
      {"strings past the end", FIELD(strings) + 4, 0x7fffffff, false},
      // Opens: each string is checked as it is read.
      {"strings not ending in NUL", FIELD(strings) + 4, strings_size - 1, true},
      {"name offset out of the string area", users + offsetof(trel_nss_user, name), strings_size,
       true},
      {"home offset huge", users + offsetof(trel_nss_user, home), 0xffffffff, true},
      {"user's group run past its region", users + offsetof(trel_nss_user, groups_first),
       0xfffffff0, true},
      {"user's group count huge", users + offsetof(trel_nss_user, groups_count), 0xffffffff, true},
      {"group members run past its region", groups + offsetof(trel_nss_group, members_first),
       member_count, true},
      {"group name offset huge", groups + offsetof(trel_nss_group, name), 0x80000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::string bad = good;
    Set32(bad, c.at, c.value);
    const Bytes b(bad);
    trel_nss_index idx;
    const int opened = trel_nss_open(&idx, b.data.data(), b.data.size());
    ASSERT_EQ(opened == 0, c.opens);
    if (opened == 0) LookUpEverything(idx);
  }
}

TEST(ReaderTest, MemberIndexesOutOfRangeGiveNoName) {
  std::string bad = MakeIndex(ThreeUsers(), TwoGroups());
  const size_t members = Get32(bad, FIELD(members));
  Set32(bad, members, 3);  // one past the last user
  const Bytes b(bad);
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
  trel_nss_group_view g;
  ASSERT_EQ(trel_nss_group_by_name(&idx, "dev", &g), 0);
  ASSERT_EQ(g.members_first, 0u);
  EXPECT_EQ(trel_nss_member_name(&idx, &g, 0), nullptr);
  EXPECT_EQ(trel_nss_member_name(&idx, &g, g.members_count), nullptr);
}

// Records holding an ID the header rules out are never returned, whichever
// way they are reached, and make the reader say the index is invalid.
TEST(ReaderTest, IdsBelowTheMinimumAreInvalid) {
  const std::string good = MakeIndex(ThreeUsers(), TwoGroups());
  const size_t users = Get32(good, FIELD(users));
  const size_t groups = Get32(good, FIELD(groups));
  // The first records are the lowest IDs: alice (2001) and her group (2001).
  struct Case {
    const char* trace;
    size_t at;
    uint32_t value;
    const char* user;   // a lookup that must now be invalid
    const char* group;  // or this one
  };
  const std::vector<Case> cases = {
      {"uid 0", users + offsetof(trel_nss_user, uid), 0, "alice", nullptr},
      {"primary gid 0", users + offsetof(trel_nss_user, gid), 0, "alice", nullptr},
      {"gid 0", groups + offsetof(trel_nss_group, gid), 0, nullptr, "alice"},
      {"minimum uid above a uid", FIELD(min_uid), 2002, "alice", nullptr},
      {"minimum gid above a gid", FIELD(min_gid), 2002, "alice", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::string bad = good;
    Set32(bad, c.at, c.value);
    const Bytes b(bad);
    trel_nss_index idx;
    ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
    trel_nss_user_view u;
    trel_nss_group_view g;
    if (c.user != nullptr) {
      EXPECT_EQ(trel_nss_user_by_name(&idx, c.user, &u), TREL_NSS_INVALID);
      EXPECT_EQ(trel_nss_user_at(&idx, 0, &u), TREL_NSS_INVALID);
    }
    if (c.group != nullptr) {
      EXPECT_EQ(trel_nss_group_by_name(&idx, c.group, &g), TREL_NSS_INVALID);
      EXPECT_EQ(trel_nss_group_at(&idx, 0, &g), TREL_NSS_INVALID);
    }
    EXPECT_NE(trel_nss_user_by_uid(&idx, 0, &u), TREL_NSS_FOUND);
    EXPECT_NE(trel_nss_group_by_gid(&idx, 0, &g), TREL_NSS_FOUND);
    EXPECT_EQ(trel_nss_check_all(&idx), TREL_NSS_INVALID);
    LookUpEverything(idx);
  }
  const Bytes b(good);
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
  EXPECT_EQ(trel_nss_check_all(&idx), TREL_NSS_FOUND);
}

// Hash tables whose buckets lie: naming entries past the last, matching
// no tag, or full with no empty bucket. Lookups end, and never return an
// entry whose key is not the one asked for.
TEST(ReaderTest, LyingBucketsGiveNothingWrong) {
  const std::string good = MakeIndex(ThreeUsers(), TwoGroups());
  uint64_t seed = 0;
  std::memcpy(&seed, good.data() + FIELD(hash_seed), 8);
  seed = le64toh(seed);
  const uint32_t alice_tag = trel_nss_tag_of(trel_nss_hash_name(seed, "alice"));
  constexpr uint32_t kMask = TREL_NSS_BUCKET_INDEX_MASK;
  struct Case {
    const char* trace;
    std::function<uint32_t(uint32_t)> bucket;  // a bucket's new word
    int name_lookup;                           // what looking up "alice" gives
  };
  const std::vector<Case> cases = {
      {"entries past the last", [](uint32_t w) { return w == 0 ? 0 : (w & ~kMask) | 4; },
       TREL_NSS_INVALID},
      {"entries huge", [](uint32_t w) { return w == 0 ? 0 : w | kMask; }, TREL_NSS_INVALID},
      {"full, no tag matching", [&](uint32_t) { return trel_nss_bucket(alice_tag ^ 1, 1); },
       TREL_NSS_NOTFOUND},
      {"all empty", [](uint32_t) { return 0u; }, TREL_NSS_NOTFOUND},
      // Every bucket in use pointing at bob: the keys are compared, so
      // nobody else is bob.
      {"every entry bob", [](uint32_t w) { return w == 0 ? 0 : (w & ~kMask) | 2; },
       TREL_NSS_NOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::string bad = good;
    for (const size_t field : {FIELD(user_name_hash), FIELD(user_id_hash), FIELD(group_name_hash),
                               FIELD(group_id_hash)}) {
      const size_t off = Get32(bad, field);
      for (uint32_t k = 0; k < Get32(bad, field + 4); ++k) {
        Set32(bad, off + 4 * k, c.bucket(Get32(bad, off + 4 * k)));
      }
    }
    const Bytes b(bad);
    trel_nss_index idx;
    ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
    trel_nss_user_view u;
    EXPECT_EQ(trel_nss_user_by_name(&idx, "alice", &u), c.name_lookup);
    LookUpEverything(idx);
  }
}

// Many entries under several keys, the all-zero key included: long probe
// runs and runs wrapping past the table's end find every entry.
TEST(ReaderTest, FindsEveryEntryUnderAnyKey) {
  std::vector<Account> users;
  for (uint32_t i = 0; i < 3000; ++i) {
    users.push_back(User("user" + std::to_string(i), 10000 + i * 7, 10000 + i * 7));
  }
  for (const uint64_t seed :
       {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0x0123456789abcdef}}) {
    SCOPED_TRACE(seed);
    base::Result<Index> index = BuildIndex(users, {}, HostAccounts{}, {}, {.hash_seed = seed});
    ASSERT_TRUE(index.ok());
    const Bytes b(std::string(index->bytes()));
    trel_nss_index idx;
    ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
    EXPECT_EQ(idx.hash_seed, seed);
    EXPECT_EQ(idx.user_name_buckets, 4501u);  // half as many again, plus one
    trel_nss_user_view u;
    trel_nss_group_view g;
    for (const Account& a : users) {
      ASSERT_EQ(trel_nss_user_by_name(&idx, a.name.c_str(), &u), TREL_NSS_FOUND) << a.name;
      ASSERT_EQ(u.uid, a.uid);
      ASSERT_EQ(trel_nss_user_by_uid(&idx, a.uid, &u), TREL_NSS_FOUND) << a.uid;
      ASSERT_EQ(u.name, a.name);
      ASSERT_EQ(trel_nss_group_by_gid(&idx, a.gid, &g), TREL_NSS_FOUND);
      ASSERT_EQ(trel_nss_group_by_name(&idx, a.name.c_str(), &g), TREL_NSS_FOUND);
      ASSERT_EQ(trel_nss_user_by_uid(&idx, a.uid + 1, &u), TREL_NSS_NOTFOUND);
      ASSERT_EQ(trel_nss_user_by_name(&idx, (a.name + "x").c_str(), &u), TREL_NSS_NOTFOUND);
    }
    EXPECT_EQ(trel_nss_check_all(&idx), TREL_NSS_FOUND);
  }
}

// The header's words a module reads at each lookup: whether the file was
// replaced (changing under the reader) and until when it may be served.
TEST(ReaderTest, ReadsReplacedAndExpiry) {
  base::Result<Index> index =
      BuildIndex(ThreeUsers(), TwoGroups(), HostAccounts{}, {}, {.not_after = 1000});
  ASSERT_TRUE(index.ok());
  Bytes b{std::string(index->bytes())};
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, b.data.data(), b.data.size()), 0);
  EXPECT_EQ(idx.not_after, 1000u);
  EXPECT_EQ(idx.min_uid, 1000u);
  EXPECT_EQ(idx.min_gid, 1000u);
  EXPECT_FALSE(trel_nss_replaced(&idx));
  b.data[offsetof(trel_nss_header, replaced)] = 1;
  EXPECT_TRUE(trel_nss_replaced(&idx));
  for (const auto& [now, expired] : std::vector<std::pair<int64_t, bool>>{
           {-1, false}, {0, false}, {999, false}, {1000, false}, {1001, true}}) {
    EXPECT_EQ(trel_nss_expired(&idx, now) != 0, expired) << now;
  }
  idx.not_after = 0;  // no expiry
  EXPECT_FALSE(trel_nss_expired(&idx, INT64_MAX));
}

TEST(ReaderTest, RefusesNothingAtAll) {
  trel_nss_index idx;
  EXPECT_NE(trel_nss_open(&idx, nullptr, 0), 0);
  const char zeros[sizeof(trel_nss_header)] = {};
  EXPECT_NE(trel_nss_open(&idx, zeros, sizeof zeros), 0);
  trel_nss_user_view u;
  EXPECT_NE(trel_nss_user_by_name(&idx, "alice", &u), 0);  // a refused index answers nothing
}

}  // namespace
}  // namespace trel::nssindex
