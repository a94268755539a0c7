// nss_lookup DIR [--sizes N,N,...] [--rounds R] [--budget-ms MS] [--services S,S,...]
//
// Lookups through glibc (getpwnam_r, getpwuid_r, getgrnam_r, getgrouplist)
// against three name services holding the same accounts:
//   trel   the module, glibc told to ask only "trel", TREL_NSS_FILE naming an
//          index this program writes with the daemon's writer;
//   files  nss_files, with this program's passwd and group text bound over
//          /etc/passwd and /etc/group in a private mount namespace;
//   ref30  nss_files on a 30-line /etc/passwd (and a 30-line /etc/group), the
//          size of a fresh host's own files.
// Each measurement runs in its own child process (its own namespace, glibc's
// lookup configuration made fresh), and the rounds alternate the services so
// that load on the machine falls on all of them alike. The machine's own /etc
// is never written: the bind mounts live and die with the child's namespace.
//
// Output, one line each, for bench/run to read:
//   size users=N index_bytes=B text_bytes=T
//   lookup service=S users=N op=O ns=WALL cpu_ns=CPU count=C
//   first_lookup users=N op=O faults=F
// The last (with --first-lookup 1): the page faults a fresh process takes
// for its first lookup of the index through the reader the module uses
// (opening the mapping included), its code made warm on another index
// first, so that only the index's pages count; each lookup in its own
// child, median of --rounds keys.
// The module must be found on LD_LIBRARY_PATH (libnss_trel.so.2); a service
// that does not answer a lookup it should is an error, not a fast result.
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "nssindex/reader.h"
#include "nssindex/writer.h"

namespace {

using trel::nssindex::Account;
using trel::nssindex::ManagedGroup;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "nss_lookup: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

// The accounts of a host with n users, shaped as bench/gen_users.py shapes
// the server's lists: user<i> with UID and GID 70000+i (a private group
// each), half with a home and shell of their own, each naming two of 200
// managed groups team<gid>.
struct Population {
  std::vector<Account> accounts;
  std::vector<ManagedGroup> groups;
};

Population MakePopulation(size_t n) {
  Population p;
  std::mt19937 rnd(1);
  std::uniform_int_distribution<uint32_t> team(1000, 1199);
  for (uint32_t gid = 1000; gid < 1200; ++gid) {
    p.groups.push_back(ManagedGroup{"team" + std::to_string(gid), gid});
  }
  p.accounts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Account a;
    a.name = "user" + std::to_string(i);
    a.uid = static_cast<uint32_t>(70000 + i);
    a.gid = a.uid;
    a.gecos = "User " + std::to_string(i);
    a.home = i % 2 == 0 ? "/srv/home/" + a.name : "/home/" + a.name;
    a.shell = i % 2 == 0 ? "/bin/zsh" : "/bin/bash";
    a.groups = {"team" + std::to_string(team(rnd)), "team" + std::to_string(team(rnd))};
    p.accounts.push_back(std::move(a));
  }
  return p;
}

// The same accounts and groups as passwd and group text, as nss_files reads
// them: the managed groups with their members, then the private groups.
void WriteText(const Population& p, const std::string& passwd, const std::string& group,
               size_t* bytes) {
  std::string pw;
  std::map<std::string, std::vector<const std::string*>> members;
  for (const Account& a : p.accounts) {
    pw += a.name + ":*:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" + a.gecos +
          ":" + a.home + ":" + a.shell + "\n";
    for (size_t i = 0; i < a.groups.size(); ++i) {
      // A user names a group once, however often the list repeats it.
      if (std::find(a.groups.begin(), a.groups.begin() + i, a.groups[i]) != a.groups.begin() + i) {
        continue;
      }
      members[a.groups[i]].push_back(&a.name);
    }
  }
  std::string gr;
  for (const ManagedGroup& g : p.groups) {
    gr += g.name + ":*:" + std::to_string(g.gid) + ":";
    const std::vector<const std::string*>& m = members[g.name];
    for (size_t i = 0; i < m.size(); ++i) gr += (i ? "," : "") + *m[i];
    gr += "\n";
  }
  for (const Account& a : p.accounts) gr += a.name + ":*:" + std::to_string(a.gid) + ":\n";
  for (const auto& [path, text] : {std::pair{&passwd, &pw}, std::pair{&group, &gr}}) {
    if (auto s = trel::base::WriteFileAtomic(*path, *text, 0644); !s.ok()) Die(s.error().Text());
  }
  *bytes = pw.size() + gr.size();
}

// What one child looks up: names and IDs that are there, and one that is not.
struct Keys {
  std::vector<std::string> users;
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;  // primary GIDs, for getgrouplist
  std::vector<std::string> groups;
};

Keys PickKeys(const Population& p, size_t count) {
  Keys k;
  std::mt19937 rnd(7);
  std::uniform_int_distribution<size_t> pick(0, p.accounts.size() - 1);
  std::uniform_int_distribution<size_t> pick_group(0, p.accounts.size() + p.groups.size() - 1);
  for (size_t i = 0; i < count; ++i) {
    const Account& a = p.accounts[pick(rnd)];
    k.users.push_back(a.name);
    k.gids.push_back(a.gid);
    k.uids.push_back(p.accounts[pick(rnd)].uid);
    const size_t g = pick_group(rnd);
    k.groups.push_back(g < p.groups.size() ? p.groups[g].name
                                           : p.accounts[g - p.groups.size()].name);
  }
  return k;
}

// The reference host: root and 29 system accounts, one group each.
Population ReferencePopulation() {
  Population p;
  for (uint32_t i = 0; i < 30; ++i) {
    Account a;
    a.name = i == 0 ? "root" : "sys" + std::to_string(i);
    a.uid = i;
    a.gid = i;
    a.gecos = a.name;
    a.home = i == 0 ? "/root" : "/var/lib/" + a.name;
    a.shell = i == 0 ? "/bin/bash" : "/usr/sbin/nologin";
    p.accounts.push_back(std::move(a));
  }
  return p;
}

double Now(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Per call: wall time, and the process's CPU time (user and system), which
// a machine shared with other work disturbs far less.
struct Timing {
  double wall_ns, cpu_ns;
  size_t count;
};

// Runs `op(i)` for i = 0, 1, ... until the budget is spent (at least
// `min_count` times, at most `keys` times).
template <typename Op>
Timing Measure(Op op, size_t keys, double budget_ns, size_t min_count) {
  const double cpu_start = Now(CLOCK_PROCESS_CPUTIME_ID);
  const double start = Now();
  size_t n = 0;
  double now = start;
  while (n < keys && (n < min_count || now - start < budget_ns)) {
    op(n++);
    if (n % 16 == 0 || n < 64) now = Now();
  }
  now = Now();
  const double cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  return {(now - start) / static_cast<double>(n), cpu / static_cast<double>(n), n};
}

struct Service {
  std::string name;  // trel, files, ref30
  std::string passwd, group, index;
};

// Bind-mounts `from` over `to` in this process's mount namespace.
void BindOver(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    DieErrno("bind " + from + " over " + to);
  }
}

// The child's work: set up the service, check it answers, measure.
void MeasureService(const Service& s, size_t users, const Keys& k, double budget_ns) {
  const char* source = s.name == "trel" ? "trel" : "files";
  if (s.name != "trel") {
    // A namespace of our own whose mounts never propagate back.
    if (::unshare(CLONE_NEWNS) != 0) DieErrno("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      DieErrno("make / private");
    }
    BindOver(s.passwd, "/etc/passwd");
    BindOver(s.group, "/etc/group");
  } else {
    ::setenv("TREL_NSS_FILE", s.index.c_str(), 1);
  }
  for (const char* db : {"passwd", "group", "initgroups"}) {
    if (__nss_configure_lookup(db, source) != 0) Die(std::string("configure ") + db);
  }

  std::vector<char> buf(1 << 16);
  passwd pw;
  group gr;
  passwd* pw_out = nullptr;
  group* gr_out = nullptr;
  std::vector<gid_t> list(64);
  auto pwnam = [&](const std::string& name) {
    return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pw_out) == 0 && pw_out != nullptr;
  };
  // Groups of a thousand members need more than any fixed buffer: grow it
  // as callers do on ERANGE.
  auto grnam = [&](const std::string& name) {
    for (;;) {
      const int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gr_out);
      if (rc != ERANGE) return rc == 0 && gr_out != nullptr;
      buf.resize(buf.size() * 2);
    }
  };
  auto grouplist = [&](size_t i) {
    for (;;) {
      int n = static_cast<int>(list.size());
      if (getgrouplist(k.users[i].c_str(), k.gids[i], list.data(), &n) >= 0) return n;
      list.resize(static_cast<size_t>(n));
    }
  };

  // The service must answer before its speed means anything.
  if (!pwnam(k.users[0])) Die(s.name + ": getpwnam " + k.users[0] + " not found");
  if (!grnam(k.groups[0])) Die(s.name + ": getgrnam " + k.groups[0] + " not found");
  if (pwnam("nosuchuser")) Die(s.name + ": getpwnam nosuchuser found");
  if (s.name != "ref30" && grouplist(0) < 2) Die(s.name + ": getgrouplist found no groups");

  const size_t n = k.users.size();
  const size_t min_count = 3;
  auto report = [&](const char* op, Timing t) {
    std::printf("lookup service=%s users=%zu op=%s ns=%.1f cpu_ns=%.1f count=%zu\n", s.name.c_str(),
                users, op, t.wall_ns, t.cpu_ns, t.count);
  };
  size_t misses = 0;
  report("getpwnam",
         Measure([&](size_t i) { misses += !pwnam(k.users[i]); }, n, budget_ns, min_count));
  report("getpwuid", Measure(
                         [&](size_t i) {
                           misses +=
                               getpwuid_r(k.uids[i], &pw, buf.data(), buf.size(), &pw_out) != 0 ||
                               pw_out == nullptr;
                         },
                         n, budget_ns, min_count));
  report("getgrnam",
         Measure([&](size_t i) { misses += !grnam(k.groups[i]); }, n, budget_ns, min_count));
  report("getgrouplist", Measure([&](size_t i) { grouplist(i); }, n, budget_ns, min_count));
  report("getpwnam-miss",
         Measure([&](size_t) { misses += pwnam("nosuchuser"); }, n, budget_ns, min_count));
  if (misses != 0) Die(s.name + ": " + std::to_string(misses) + " lookups answered wrongly");
  std::fflush(stdout);
}

void RunChild(const Service& s, size_t users, const Keys& k, double budget_ns) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) DieErrno("fork");
  if (pid == 0) {
    MeasureService(s, users, k, budget_ns);
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) DieErrno("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(s.name + " measurement failed");
}

// One lookup of each kind through the reader, on the index at `path`
// mapped afresh; returns the minor faults the mapping and the lookup took.
long FaultsOfFirstLookup(const std::string& path, int op, const Keys& k, size_t key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) DieErrno("open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) DieErrno("fstat " + path);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) DieErrno("mmap " + path);
  trel_nss_index idx;
  if (trel_nss_open(&idx, base, static_cast<size_t>(st.st_size)) != 0) Die("bad index " + path);
  trel_nss_user_view u;
  trel_nss_group_view g;
  int rc = -1;
  switch (op) {
    case 0: rc = trel_nss_user_by_name(&idx, k.users[key].c_str(), &u); break;
    case 1: rc = trel_nss_user_by_uid(&idx, k.uids[key], &u); break;
    case 2: rc = trel_nss_group_by_name(&idx, k.groups[key].c_str(), &g); break;
    default:  // initgroups: the user, then each of its groups
      rc = trel_nss_user_by_name(&idx, k.users[key].c_str(), &u);
      for (uint32_t i = 0; rc == 0 && i < u.groups_count; ++i) {
        rc = trel_nss_user_group(&idx, &u, i, &g);
      }
  }
  ::getrusage(RUSAGE_SELF, &after);
  if (rc != 0) Die("first lookup found nothing in " + path);
  ::munmap(base, static_cast<size_t>(st.st_size));
  ::close(fd);
  return after.ru_minflt - before.ru_minflt;
}

void MeasureFirstLookups(const std::string& index, const std::string& warm_index, size_t users,
                         const Keys& k, const Keys& warm_keys, int rounds) {
  const char* const names[] = {"getpwnam", "getpwuid", "getgrnam", "initgroups"};
  for (int op = 0; op < 4; ++op) {
    std::vector<long> faults;
    for (int r = 0; r < rounds; ++r) {
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) DieErrno("pipe");
      const pid_t pid = ::fork();
      if (pid < 0) DieErrno("fork");
      if (pid == 0) {
        ::close(pipe_fds[0]);
        static_cast<void>(FaultsOfFirstLookup(warm_index, op, warm_keys, 0));
        const long f =
            FaultsOfFirstLookup(index, op, k, static_cast<size_t>(r) * 7919 % k.users.size());
        if (::write(pipe_fds[1], &f, sizeof f) != sizeof f) ::_exit(1);
        ::_exit(0);
      }
      ::close(pipe_fds[1]);
      long f = -1;
      const bool got = ::read(pipe_fds[0], &f, sizeof f) == sizeof f;
      ::close(pipe_fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("first lookup child failed");
      faults.push_back(f);
    }
    std::sort(faults.begin(), faults.end());
    std::printf("first_lookup users=%zu op=%s faults=%ld\n", users, names[op],
                faults[faults.size() / 2]);
    std::fflush(stdout);
  }
}

std::vector<size_t> ParseSizes(const std::string& text) {
  std::vector<size_t> sizes;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    sizes.push_back(std::stoul(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nss_lookup DIR [--sizes N,N,...] [--rounds R] [--budget-ms MS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<size_t> sizes = {1000, 100000, 1000000};
  int rounds = 3;
  double budget_ns = 300e6;
  std::string services = ",trel,files,ref30,";  // a profile wants one at a time
  bool first_lookup = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sizes") {
      sizes = ParseSizes(argv[i + 1]);
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--services") {
      services = "," + std::string(argv[i + 1]) + ",";
    } else if (flag == "--first-lookup") {
      first_lookup = std::atoi(argv[i + 1]) != 0;
    } else if (flag == "--budget-ms") {
      budget_ns = std::atof(argv[i + 1]) * 1e6;
    } else {
      Die("unknown option " + flag);
    }
  }

  const Population ref = ReferencePopulation();
  const Service ref30{"ref30", dir + "/passwd-30", dir + "/group-30", ""};
  size_t ref_bytes = 0;
  WriteText(ref, ref30.passwd, ref30.group, &ref_bytes);
  const Keys ref_keys = PickKeys(ref, 100000);
  const std::string warm_index = dir + "/nss-warm.db";
  const Population warm = MakePopulation(first_lookup ? 100 : 0);
  const Keys warm_keys = first_lookup ? PickKeys(warm, 1) : Keys{};
  if (first_lookup) {
    auto index = trel::nssindex::BuildIndex(warm.accounts, warm.groups, {});
    if (!index.ok()) Die(index.error().Text());
    if (auto s = trel::base::WriteFileAtomic(warm_index, index->bytes(), 0644); !s.ok()) {
      Die(s.error().Text());
    }
  }

  for (size_t n : sizes) {
    const std::string tag = std::to_string(n);
    const Service trel{"trel", "", "", dir + "/nss-" + tag + ".db"};
    const Service files{"files", dir + "/passwd-" + tag, dir + "/group-" + tag, ""};
    Keys keys;
    {
      const Population p = MakePopulation(n);
      auto index = trel::nssindex::BuildIndex(p.accounts, p.groups, {});
      if (!index.ok()) Die(index.error().Text());
      if (index->users != n) Die("the index left out accounts");
      if (auto s = trel::base::WriteFileAtomic(trel.index, index->bytes(), 0644); !s.ok()) {
        Die(s.error().Text());
      }
      size_t text_bytes = 0;
      WriteText(p, files.passwd, files.group, &text_bytes);
      std::printf("size users=%zu index_bytes=%zu text_bytes=%zu\n", n, index->bytes().size(),
                  text_bytes);
      keys = PickKeys(p, 100000);
    }
    if (first_lookup) MeasureFirstLookups(trel.index, warm_index, n, keys, warm_keys, rounds);
    // Paired rounds: trel, files and the reference in turn.
    auto wanted = [&](const Service& s) {
      return services.find("," + s.name + ",") != std::string::npos;
    };
    for (int r = 0; r < rounds; ++r) {
      if (wanted(trel)) RunChild(trel, n, keys, budget_ns);
      if (wanted(files)) RunChild(files, n, keys, budget_ns);
      if (wanted(ref30)) RunChild(ref30, n, ref_keys, budget_ns);
    }
    for (const Service* s : {&trel, &files}) {
      for (const std::string& path : {s->index, s->passwd, s->group}) {
        if (!path.empty()) ::unlink(path.c_str());
      }
    }
  }
  ::unlink(warm_index.c_str());
  ::unlink(ref30.passwd.c_str());
  ::unlink(ref30.group.c_str());
  return 0;
}
