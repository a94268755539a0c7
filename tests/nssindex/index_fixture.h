// Small indexes for the reader and module tests, made by the writer.
#ifndef TREL_TESTS_NSSINDEX_INDEX_FIXTURE_H_
#define TREL_TESTS_NSSINDEX_INDEX_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nssindex/writer.h"

namespace trel::nssindex::testing {

inline Account User(std::string name, uint32_t uid, uint32_t gid,
                    std::vector<std::string> groups = {}) {
  Account a;
  a.home = "/home/" + name;
  a.name = std::move(name);
  a.uid = uid;
  a.gid = gid;
  a.gecos = "User " + a.name;
  a.shell = "/bin/bash";
  a.groups = std::move(groups);
  return a;
}

// alice, bob and carol, with the managed groups dev (alice, carol) and ops
// (carol); bob's primary GID is dev's, the others get private groups.
inline std::vector<Account> ThreeUsers() {
  return {User("alice", 2001, 2001, {"dev", "sudo"}), User("bob", 2002, 3000),
          User("carol", 2003, 2003, {"ops", "dev"})};
}
inline std::vector<ManagedGroup> TwoGroups() { return {{"dev", 3000}, {"ops", 3001}}; }

// An index of the given accounts and groups on a host with no accounts.
inline std::string MakeIndex(const std::vector<Account>& accounts,
                             const std::vector<ManagedGroup>& groups) {
  base::Result<Index> index = BuildIndex(accounts, groups, HostAccounts{});
  return index.ok() ? std::string(index->bytes()) : std::string();
}

}  // namespace trel::nssindex::testing

#endif  // TREL_TESTS_NSSINDEX_INDEX_FIXTURE_H_
