// The module's entry points called directly, the module compiled into this
// test with the build's sanitizers, so that ThreadSanitizer sees its
// reference counts and its replacing of the current mapping (the module
// itself is built without sanitizers, and glibc loads that one).
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nssindex/index_fixture.h"
#include "nss/replace_index.h"
#include "support/temp_dir.h"

extern "C" {
enum nss_status _nss_trel_getpwnam_r(const char* name, struct passwd* pw, char* buf, size_t len,
                                     int* errnop);
enum nss_status _nss_trel_getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len,
                                     int* errnop);
enum nss_status _nss_trel_setpwent(int stayopen);
enum nss_status _nss_trel_getpwent_r(struct passwd* pw, char* buf, size_t len, int* errnop);
}

namespace trel::nssindex {
namespace {

using testing::MakeIndex;
using testing::ThreeUsers;
using testing::TwoGroups;

// The index with every user's home under /home/<tag>/.
std::string Tagged(const std::string& tag) {
  std::vector<Account> users = ThreeUsers();
  for (Account& a : users) a.gecos = tag, a.home = "/home/" + tag + "/" + a.name;
  return MakeIndex(users, TwoGroups());
}

// Several threads look up while the index is replaced over and over, as the
// daemon replaces it: every answer comes whole from one index, none is
// "unavailable", and the last index is the one served at the end.
TEST(ModuleDirectTest, ThreadsAnswerWhileTheIndexIsReplaced) {
  trel::testing::TempDir dir;
  const std::string path = dir.Join("nss.db");
  ::setenv("TREL_NSS_FILE", path.c_str(), 1);
  auto install = [&](const std::string& bytes) { testing::ReplaceIndex(path, bytes); };
  const std::string one = Tagged("one"), two = Tagged("two"), last = Tagged("last");
  install(one);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, lookups{0};
  auto whole = [](const passwd& pw) {
    const std::string gecos = pw.pw_gecos;
    return (gecos == "one" || gecos == "two" || gecos == "last") &&
           std::string(pw.pw_dir) == "/home/" + gecos + "/" + pw.pw_name;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      char buf[1024];
      int err = 0;
      passwd pw{};
      group gr{};
      while (!stop.load()) {
        if (_nss_trel_getpwnam_r("carol", &pw, buf, sizeof buf, &err) != NSS_STATUS_SUCCESS ||
            !whole(pw)) {
          bad.fetch_add(1);
        }
        if (_nss_trel_getgrgid_r(3000, &gr, buf, sizeof buf, &err) != NSS_STATUS_SUCCESS ||
            gr.gr_mem[0] == nullptr || gr.gr_mem[1] == nullptr || gr.gr_mem[2] != nullptr) {
          bad.fetch_add(1);
        }
        if (t == 0) {  // one enumerating thread, as glibc serialises enumeration
          _nss_trel_setpwent(0);
          while (_nss_trel_getpwent_r(&pw, buf, sizeof buf, &err) == NSS_STATUS_SUCCESS) {
            if (!whole(pw)) bad.fetch_add(1);
          }
        }
        lookups.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) install(i % 2 == 0 ? two : one);
  install(last);
  while (lookups.load() < 2000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  char buf[1024];
  int err = 0;
  passwd pw{};
  ASSERT_EQ(_nss_trel_getpwnam_r("alice", &pw, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(pw.pw_gecos, "last");
  ::unsetenv("TREL_NSS_FILE");
}

}  // namespace
}  // namespace trel::nssindex
