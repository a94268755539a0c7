// The module as the host's programs use it: through glibc's lookups, with
// glibc told to ask only "trel" and the module found on LD_LIBRARY_PATH.
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "nssindex/format.h"
#include "nssindex/index_fixture.h"
#include "nssindex/writer.h"
#include "nss/replace_index.h"
#include "support/temp_dir.h"

namespace trel::nssindex {
namespace {

using ::testing::ElementsAre;
using testing::MakeIndex;
using testing::ReplaceIndex;
using testing::ReplaceIndexWith;
using testing::ThreeUsers;
using testing::TwoGroups;
using ::testing::UnorderedElementsAre;
using testing::User;
using trel::testing::TempDir;

// Points glibc and the module at an index in a fresh directory.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(__nss_configure_lookup("passwd", "trel"), 0);
    ASSERT_EQ(__nss_configure_lookup("group", "trel"), 0);
    ASSERT_EQ(__nss_configure_lookup("initgroups", "trel"), 0);
    path_ = dir_.Join("nss.db");
    ::setenv("TREL_NSS_FILE", path_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TREL_NSS_FILE"); }

  // Replaces the index as the daemon does.
  void Install(const std::string& bytes) { ReplaceIndex(path_, bytes); }
  void ReplaceWith(const std::function<void(const std::string&)>& make) {
    ReplaceIndexWith(path_, make);
  }

  TempDir dir_;
  std::string path_;
};

struct Passwd {
  bool found = false;
  std::string name, passwd, gecos, dir, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};

Passwd ByName(const char* name) {
  passwd pw{};
  passwd* result = nullptr;
  char buf[1024];
  Passwd out;
  if (getpwnam_r(name, &pw, buf, sizeof buf, &result) != 0 || result == nullptr) return out;
  return {true,      pw.pw_name,  pw.pw_passwd, pw.pw_gecos,
          pw.pw_dir, pw.pw_shell, pw.pw_uid,    pw.pw_gid};
}

std::vector<std::string> MembersOf(const group& gr) {
  std::vector<std::string> out;
  for (char** m = gr.gr_mem; *m != nullptr; ++m) out.push_back(*m);
  return out;
}

// Runs a command and gives its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(ModuleTest, AnswersUsersAndGroups) {
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  const Passwd alice = ByName("alice");
  ASSERT_TRUE(alice.found);
  EXPECT_EQ(alice.uid, 2001u);
  EXPECT_EQ(alice.gid, 2001u);
  EXPECT_EQ(alice.passwd, "*");
  EXPECT_EQ(alice.gecos, "User alice");
  EXPECT_EQ(alice.dir, "/home/alice");
  EXPECT_EQ(alice.shell, "/bin/bash");
  EXPECT_FALSE(ByName("nobody-here").found);

  passwd pw{};
  passwd* pr = nullptr;
  char buf[1024];
  ASSERT_EQ(getpwuid_r(2003, &pw, buf, sizeof buf, &pr), 0);
  ASSERT_NE(pr, nullptr);
  EXPECT_STREQ(pw.pw_name, "carol");
  EXPECT_EQ(getpwuid_r(2004, &pw, buf, sizeof buf, &pr), 0);
  EXPECT_EQ(pr, nullptr);

  group gr{};
  group* gres = nullptr;
  ASSERT_EQ(getgrnam_r("dev", &gr, buf, sizeof buf, &gres), 0);
  ASSERT_NE(gres, nullptr);
  EXPECT_EQ(gr.gr_gid, 3000u);
  EXPECT_THAT(MembersOf(gr), UnorderedElementsAre("alice", "carol"));
  ASSERT_EQ(getgrgid_r(2003, &gr, buf, sizeof buf, &gres), 0);  // carol's private group
  ASSERT_NE(gres, nullptr);
  EXPECT_STREQ(gr.gr_name, "carol");
  EXPECT_THAT(MembersOf(gr), ElementsAre());
  EXPECT_EQ(getgrnam_r("sudo", &gr, buf, sizeof buf, &gres), 0);
  EXPECT_EQ(gres, nullptr);
}

// glibc grows its buffer on ERANGE: every size short of the answer must
// say so, and the exact size must do.
TEST_F(ModuleTest, ShortBuffersAskForMore) {
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  const size_t pw_need = sizeof("alice") + sizeof("*") + sizeof("User alice") +
                         sizeof("/home/alice") + sizeof("/bin/bash");
  alignas(char*) char buf[256];
  for (size_t len = 0; len <= pw_need; ++len) {
    passwd pw{};
    passwd* result = nullptr;
    const int rc = getpwnam_r("alice", &pw, buf, len, &result);
    if (len < pw_need) {
      EXPECT_EQ(rc, ERANGE) << len;
      EXPECT_EQ(result, nullptr);
    } else {
      EXPECT_EQ(rc, 0);
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(pw.pw_shell, "/bin/bash");
    }
  }
  const size_t gr_need =
      3 * sizeof(char*) + sizeof("dev") + sizeof("*") + sizeof("alice") + sizeof("carol");
  for (size_t len = 0; len <= gr_need; ++len) {
    group gr{};
    group* result = nullptr;
    const int rc = getgrgid_r(3000, &gr, buf, len, &result);
    if (len < gr_need) {
      EXPECT_EQ(rc, ERANGE) << len;
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_NE(result, nullptr);
      EXPECT_THAT(MembersOf(gr), UnorderedElementsAre("alice", "carol"));
    }
  }
  // The non-reentrant calls retry with a larger buffer themselves.
  std::vector<Account> users = {User(std::string(32, 'l'), 4000, 4000)};
  users[0].home = "/home/" + std::string(3000, 'h');
  Install(MakeIndex(users, {}));
  struct passwd* big = getpwnam(std::string(32, 'l').c_str());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(std::string(big->pw_dir).size(), 3006u);
}

TEST_F(ModuleTest, EnumeratesInIdOrder) {
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  std::vector<std::string> names;
  setpwent();
  while (passwd* pw = getpwent()) names.push_back(pw->pw_name);
  endpwent();
  EXPECT_THAT(names, ElementsAre("alice", "bob", "carol"));
  names.clear();
  setgrent();
  while (group* gr = getgrent()) names.push_back(gr->gr_name);
  endgrent();
  EXPECT_THAT(names, ElementsAre("alice", "carol", "dev", "ops"));
}

TEST_F(ModuleTest, InitgroupsGivesTheServedGroups) {
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  struct Case {
    const char* user;
    gid_t primary;
    std::vector<gid_t> groups;
  };
  const std::vector<Case> cases = {
      {"carol", 2003, {2003, 3000, 3001}},
      {"alice", 2001, {2001, 3000}},  // the host's "sudo" she names is not granted
      {"bob", 3000, {3000}},
      {"nobody-here", 100, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    gid_t groups[16];
    int n = 16;
    ASSERT_GE(getgrouplist(c.user, c.primary, groups, &n), 0);
    std::vector<gid_t> got(groups, groups + n);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.groups);
  }
  // Too small a list: glibc says how many there are.
  gid_t one[1];
  int n = 1;
  EXPECT_EQ(getgrouplist("carol", 2003, one, &n), -1);
  EXPECT_EQ(n, 3);
}

// The index with the 32-bit word at `offset` set to `value`.
std::string Patched(std::string bytes, size_t offset, uint32_t value) {
  if (offset + sizeof value <= bytes.size()) std::memcpy(&bytes[offset], &value, sizeof value);
  return bytes;
}

// The offset of a region's first record.
size_t RegionStart(const std::string& bytes, size_t region_field) {
  uint32_t offset = 0;
  std::memcpy(&offset, bytes.data() + region_field, sizeof offset);
  return offset;
}

// How glibc reports the module's answer to getgrnam_r and getpwnam_r: 0 with
// an entry (found), 0 without (NOTFOUND), or the module's errno (UNAVAIL).
// The group dev's record and its members' (alice among them) are read first:
// the module checks the records it reads, and refuses the whole index from
// the first bad one on.
struct Answer {
  int pw_rc = -1;
  bool pw_found = false;
  int gr_rc = -1;
};

Answer Ask() {
  Answer a;
  passwd pw{};
  passwd* pr = nullptr;
  group gr{};
  group* gres = nullptr;
  char buf[1024];
  a.gr_rc = getgrnam_r("dev", &gr, buf, sizeof buf, &gres);
  a.pw_rc = getpwnam_r("alice", &pw, buf, sizeof buf, &pr);
  a.pw_found = pr != nullptr;
  return a;
}

// Whatever lies at the path that the module must not serve: each answers
// "unavailable" at every lookup, whether it replaced a served index or was
// there first, and a good index is served again at the next lookup once the
// daemon puts one in place. A FIFO at the path does not block.
TEST_F(ModuleTest, UntrustedIndexesAreUnavailableEveryTime) {
  const std::string good = MakeIndex(ThreeUsers(), TwoGroups());
  const std::string good_elsewhere = dir_.Join("elsewhere.db");
  ASSERT_TRUE(base::WriteFileAtomic(good_elsewhere, good, 0644).ok());
  auto bytes = [](const std::string& b, mode_t mode = 0644, uid_t owner = 0) {
    return [b, mode, owner](const std::string& at) {
      ASSERT_TRUE(base::WriteFileAtomic(at, b, mode).ok());
      ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(at.c_str(), mode), 0);  // past the umask
    };
  };
  std::string truncated = good;
  truncated.resize(truncated.size() / 2);
  const size_t users = RegionStart(good, offsetof(trel_nss_header, users));
  const size_t groups = RegionStart(good, offsetof(trel_nss_header, groups));
  struct Case {
    const char* trace;
    std::function<void(const std::string&)> make;  // puts the thing at a path
  };
  const std::vector<Case> cases = {
      {"garbage", bytes(std::string(200, 'x'))},
      {"truncated", bytes(truncated)},
      {"owned by another user", bytes(good, 0644, 65534)},
      {"group-writable", bytes(good, 0664)},
      {"world-writable", bytes(good, 0646)},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a symbolic link to a good index",
       [&](const std::string& at) { ASSERT_EQ(::symlink(good_elsewhere.c_str(), at.c_str()), 0); }},
      {"a user of uid 0", bytes(Patched(good, users + offsetof(trel_nss_user, uid), 0))},
      {"a user of gid 0", bytes(Patched(good, users + offsetof(trel_nss_user, gid), 0))},
      {"a group of gid 0",  // dev, third in gid order
       bytes(
           Patched(good, groups + 2 * sizeof(trel_nss_group) + offsetof(trel_nss_group, gid), 0))},
      {"uids below the minimum", bytes(Patched(good, offsetof(trel_nss_header, min_uid), 2002))},
      {"gids below the minimum", bytes(Patched(good, offsetof(trel_nss_header, min_gid), 3001))},
      {"expired", bytes(Patched(good, offsetof(trel_nss_header, not_after), 1))},
      {"another version",
       bytes(Patched(good, offsetof(trel_nss_header, version), TREL_NSS_VERSION + 1))},
  };
  ::alarm(60);  // a lookup that blocks fails the test rather than hanging it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    for (const bool served_before : {true, false}) {
      SCOPED_TRACE(served_before ? "replacing a served index" : "there first");
      if (served_before) {
        Install(good);
        ASSERT_TRUE(Ask().pw_found);
      }
      ReplaceWith(c.make);
      for (int i = 0; i < 3; ++i) {
        const Answer a = Ask();
        EXPECT_EQ(a.pw_rc, ENOENT) << i;
        EXPECT_FALSE(a.pw_found) << i;
        EXPECT_EQ(a.gr_rc, ENOENT) << i;
      }
      setpwent();
      EXPECT_EQ(getpwent(), nullptr);
      endpwent();
      ASSERT_EQ(::rename(path_.c_str(), dir_.Join("gone").c_str()), 0);
      ASSERT_EQ(std::system(("rm -rf " + dir_.Join("gone")).c_str()), 0);
      EXPECT_EQ(Ask().pw_rc, ENOENT);  // no file at all
    }
  }
  Install(good);
  EXPECT_TRUE(Ask().pw_found);
  ::alarm(0);
}

TEST_F(ModuleTest, SeesAReplacedIndexAtTheNextLookup) {
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  EXPECT_TRUE(ByName("alice").found);
  EXPECT_FALSE(ByName("dave").found);
  std::vector<Account> next = {User("dave", 2004, 2004)};
  Install(MakeIndex(next, {}));
  EXPECT_TRUE(ByName("dave").found);
  EXPECT_FALSE(ByName("alice").found);
  // An index with an expiry is served until it passes (the past one is in
  // the table of untrusted indexes).
  const uint32_t in_an_hour = static_cast<uint32_t>(::time(nullptr) + 3600);
  Install(Patched(MakeIndex(ThreeUsers(), TwoGroups()), offsetof(trel_nss_header, not_after),
                  in_an_hour));
  EXPECT_TRUE(ByName("alice").found);
}

// Lookups on several threads while the index is replaced over and over:
// each answer comes whole from one index or the other.
TEST_F(ModuleTest, ThreadsSeeWholeIndexesWhileItIsReplaced) {
  auto version = [](const std::string& tag) {
    std::vector<Account> users = ThreeUsers();
    for (Account& a : users) a.gecos = tag, a.home = "/home/" + tag + "/" + a.name;
    return MakeIndex(users, TwoGroups());
  };
  const std::string v1 = version("one"), v2 = version("two");
  Install(v1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const Passwd p = ByName("carol");
        const bool whole = p.found && (p.dir == "/home/" + p.gecos + "/carol") &&
                           (p.gecos == "one" || p.gecos == "two");
        if (!whole) bad.fetch_add(1);
        group* unused = nullptr;
        group gr{};
        char buf[512];
        if (getgrnam_r("dev", &gr, buf, sizeof buf, &unused) != 0 || unused == nullptr ||
            MembersOf(gr).size() != 2) {
          bad.fetch_add(1);
        }
        lookups.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) Install(i % 2 == 0 ? v2 : v1);
  while (lookups.load() < 1000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A child forked while another thread is inside the module, whichever entry
// point that thread uses, can look up (nothing is left held in it). A child
// that does not answer within its alarm counts as hung.
TEST_F(ModuleTest, ForkedChildrenCanLookUp) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime does not support fork() while other threads
  // run: its own locks can be left held in the child. The plain and
  // AddressSanitizer runs keep this test.
  GTEST_SKIP() << "fork from a multi-threaded process under ThreadSanitizer";
#endif
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  struct Case {
    const char* trace;
    std::function<void()> busy;  // what the other thread does, over and over
  };
  const std::vector<Case> cases = {
      {"lookups", [] { static_cast<void>(ByName("bob")); }},
      {"enumeration started and ended",
       [] {
         setpwent();
         endpwent();
         setgrent();
         endgrent();
       }},
      {"enumeration",
       [] {
         setpwent();
         while (getpwent() != nullptr) {
         }
         endpwent();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      while (!stop.load()) c.busy();
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < 200; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(5);
        _exit(getpwnam("alice") != nullptr && getgrnam("dev") != nullptr ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        ++hung;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
  }
}

// Once a process has mapped the index, its lookups, enumeration included,
// make no system call: the child below runs them under seccomp's strict mode,
// which kills it at any call but read, write and exit.
TEST_F(ModuleTest, LookupsMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes make system calls of their own";
#endif
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  auto lookups = [] {
    passwd pw{};
    passwd* pr = nullptr;
    group gr{};
    group* gres = nullptr;
    char buf[1024];
    int ok = getpwnam_r("alice", &pw, buf, sizeof buf, &pr) == 0 && pr != nullptr;
    ok &= getpwuid_r(2003, &pw, buf, sizeof buf, &pr) == 0 && pr != nullptr;
    ok &= getpwnam_r("nobody-here", &pw, buf, sizeof buf, &pr) == 0 && pr == nullptr;
    ok &= getgrnam_r("dev", &gr, buf, sizeof buf, &gres) == 0 && gres != nullptr;
    ok &= getgrgid_r(3001, &gr, buf, sizeof buf, &gres) == 0 && gres != nullptr;
    gid_t groups[8];
    int n = 8;
    ok &= getgrouplist("carol", 2003, groups, &n) == 3;
    int entries = 0;
    setpwent();
    while (getpwent_r(&pw, buf, sizeof buf, &pr) == 0) ++entries;
    endpwent();
    return ok && entries == 3;
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    const bool warm = lookups();  // maps the index, and lets glibc set up
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) _exit(3);
    const bool ok = warm && lookups() && lookups();
    ::syscall(SYS_exit, ok ? 0 : 1);  // exit_group is not allowed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status))
      << "killed by signal " << WTERMSIG(status) << " (SIGKILL: a system call)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ModuleTest, GetentUsesTheModule) {
  Install(MakeIndex(ThreeUsers(), TwoGroups()));
  EXPECT_EQ(Output("getent -s trel passwd alice"),
            "alice:*:2001:2001:User alice:/home/alice:/bin/bash\n");
  EXPECT_EQ(Output("getent -s trel passwd 2002"), "bob:*:2002:3000:User bob:/home/bob:/bin/bash\n");
  EXPECT_EQ(Output("getent -s trel group dev"), "dev:*:3000:alice,carol\n");
  EXPECT_EQ(Output("getent -s trel passwd | cut -d: -f1 | tr '\\n' ' '"), "alice bob carol ");
  EXPECT_EQ(Output("getent -s trel passwd root; echo $?"), "2\n");
}

// What a module loaded into every process may bring: its own functions and
// libc, nothing else.
TEST(ModuleLinkTest, ExportsOnlyItsFunctionsAndNeedsOnlyLibc) {
  const std::string module = TREL_NSS_MODULE;
  const std::string exports = Output("nm -D --defined-only " + module + " | awk '{print $3}'");
  ASSERT_FALSE(exports.empty());
  size_t count = 0;
  for (size_t start = 0; start < exports.size();) {
    const size_t end = exports.find('\n', start);
    const std::string sym = exports.substr(start, end - start);
    EXPECT_TRUE(sym.rfind("_nss_trel_", 0) == 0) << sym;
    ++count;
    start = end == std::string::npos ? exports.size() : end + 1;
  }
  EXPECT_EQ(count, 11u);
  const std::string needed =
      Output("objdump -p " + module + " | awk '$1 == \"NEEDED\" {print $2}'");
  EXPECT_EQ(needed, "libc.so.6\n");
}

}  // namespace
}  // namespace trel::nssindex
