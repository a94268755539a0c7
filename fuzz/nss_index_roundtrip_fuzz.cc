// The lookup index from writer to reader: accounts and groups made of the
// input are built into an index, which must open, hold only well-formed
// records, and give back each account served (by name and by ID) as it was
// given, and nothing for an account left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nssindex/reader.h"
#include "nssindex/writer.h"

namespace {

// Takes bytes off the front of the input; past its end, zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint32_t Id() {
    // Mostly small IDs near one another, so that they clash and sit near
    // the minimums; now and then any 32-bit value.
    const uint8_t kind = Byte();
    if (kind < 200) return 990 + (uint32_t{Byte()} | static_cast<uint32_t>(kind % 4) << 8);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::string Text(size_t most) {
    const size_t n = Byte() % (most + 1);
    std::string s;
    for (size_t i = 0; i < n && size_ > 0; ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

const char* const kGroupPool[] = {"dev", "ops", "sudo", "trel-sudo", "a", "b"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trel::nssindex;
  Input in(data, size);
  HostAccounts host;
  host.uid_min = 990 + in.Byte() % 16;
  host.gid_min = 990 + in.Byte() % 16;
  std::vector<ManagedGroup> groups;
  for (const char* name : kGroupPool) {
    if (in.Byte() % 2 != 0) groups.push_back({name, in.Id()});
  }
  std::vector<Account> accounts;
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    Account a;
    a.name = in.Text(12);
    a.uid = in.Id();
    a.gid = in.Id();
    a.gecos = in.Text(8);
    a.home = "/home/" + in.Text(6);
    a.shell = in.Byte() % 8 == 0 ? in.Text(6) : "/bin/sh";
    const uint8_t member = in.Byte();
    for (size_t g = 0; g < sizeof kGroupPool / sizeof *kGroupPool; ++g) {
      if ((member >> g) & 1) a.groups.push_back(kGroupPool[g]);
    }
    a.sudoer = (member & 0x80) != 0;
    accounts.push_back(a);
  }
  const SudoGroup sudo{in.Byte() % 2 != 0 ? kDefaultSudoGroup : "", kDefaultSudoGid};
  trel::base::Result<Index> index =
      BuildIndex(accounts, groups, host, sudo, {.not_after = 0, .hash_seed = in.Id()});
  if (!index.ok()) std::abort();  // far below 4 GiB

  // An exact-size copy at an aligned address, so that a read past the end
  // is caught.
  std::vector<uint32_t> words((index->size + 3) / 4);
  std::memcpy(words.data(), index->data.get(), index->size);
  trel_nss_index idx;
  if (trel_nss_open(&idx, words.data(), index->size) != 0) std::abort();
  if (trel_nss_check_all(&idx) != TREL_NSS_FOUND) std::abort();
  if (idx.user_count != index->users || idx.group_count != index->groups) std::abort();

  std::set<std::string, std::less<>> left_out;
  for (const LeftOut& l : index->left_out) left_out.insert(l.name);
  std::map<std::string, std::vector<const Account*>> by_name;
  for (const Account& a : accounts) by_name[a.name].push_back(&a);
  for (const auto& [name, same] : by_name) {
    if (name.find('\0') != std::string::npos) continue;  // no C string asks for it
    trel_nss_user_view u;
    const int rc = trel_nss_user_by_name(&idx, name.c_str(), &u);
    if (rc == TREL_NSS_INVALID) std::abort();
    if (rc == TREL_NSS_NOTFOUND) {
      if (left_out.count(name) == 0) std::abort();  // dropped without a reason
      continue;
    }
    // Served as one of the accounts of its name, whole.
    bool given = false;
    for (const Account* a : same) {
      given =
          given || (u.uid == a->uid && u.gid == a->gid && a->home == u.home && a->shell == u.shell);
    }
    if (!given || u.uid < idx.min_uid || u.gid < idx.min_gid) std::abort();
    trel_nss_user_view by_id;
    if (trel_nss_user_by_uid(&idx, u.uid, &by_id) != TREL_NSS_FOUND ||
        std::strcmp(by_id.name, u.name) != 0) {
      std::abort();
    }
  }
  // Every record is found through the tables at its own position's key.
  for (uint32_t i = 0; i < idx.user_count; ++i) {
    trel_nss_user_view u, again;
    if (trel_nss_user_at(&idx, i, &u) != TREL_NSS_FOUND) std::abort();
    if (trel_nss_user_by_name(&idx, u.name, &again) != TREL_NSS_FOUND || again.uid != u.uid) {
      std::abort();
    }
  }
  for (uint32_t i = 0; i < idx.group_count; ++i) {
    trel_nss_group_view g, again;
    if (trel_nss_group_at(&idx, i, &g) != TREL_NSS_FOUND) std::abort();
    if (trel_nss_group_by_name(&idx, g.name, &again) != TREL_NSS_FOUND || again.gid != g.gid ||
        trel_nss_group_by_gid(&idx, g.gid, &again) != TREL_NSS_FOUND ||
        std::strcmp(again.name, g.name) != 0) {
      std::abort();
    }
  }
  return 0;
}
