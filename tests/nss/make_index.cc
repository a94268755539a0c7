// Writes a lookup index for the shell tests, from lines on standard input:
//   user NAME UID GID HOME [sudoer]
//   group NAME GID
// under the rules of this machine's own account files (read, never
// written), with the sudo group trel-sudo (GID 59999) unless told otherwise;
// and, when SUDOERS is given, the daemon's sudoers drop-in for its sudoers
// (checked by visudo; no file when there are none).
//
//   make_index OUT [SUDO_GROUP SUDO_GID] [SUDOERS]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "nssindex/writer.h"
#include "sudoers/dropin.h"

int main(int argc, char** argv) {
  using namespace trel::nssindex;
  if (argc < 2 || argc > 5) {
    std::cerr << "usage: make_index OUT [SUDO_GROUP SUDO_GID] [SUDOERS]\n";
    return 2;
  }
  SudoGroup sudo{kDefaultSudoGroup, kDefaultSudoGid};
  if (argc >= 4) sudo = {argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))};
  const char* sudoers_out = argc == 3 ? argv[2] : argc == 5 ? argv[4] : nullptr;
  std::vector<Account> accounts;
  std::vector<ManagedGroup> groups;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "user") {
      Account a;
      std::string flag;
      in >> a.name >> a.uid >> a.gid >> a.home >> flag;
      a.shell = "/bin/sh";
      a.gecos = a.name;
      a.sudoer = flag == "sudoer";
      accounts.push_back(a);
    } else if (kind == "group") {
      ManagedGroup g;
      in >> g.name >> g.gid;
      groups.push_back(g);
    } else if (!kind.empty()) {
      std::cerr << "make_index: bad line: " << line << "\n";
      return 2;
    }
  }
  trel::base::Result<HostAccounts> host = ReadHostAccounts(HostPaths{});
  if (!host.ok()) {
    std::cerr << "make_index: " << host.error().Text() << "\n";
    return 1;
  }
  trel::base::Result<Index> index = BuildIndex(accounts, groups, *host, sudo);
  if (!index.ok()) {
    std::cerr << "make_index: " << index.error().Text() << "\n";
    return 1;
  }
  for (const LeftOut& l : index->left_out)
    std::cerr << "left out: " << l.name << ": " << l.reason << "\n";
  trel::base::Result<PendingFile> file = PendingFile::Write(argv[1], index->bytes(), nullptr);
  if (!file.ok() || !file->Commit().ok()) {
    std::cerr << "make_index: cannot write " << argv[1] << "\n";
    return 1;
  }
  if (sudoers_out != nullptr) {
    trel::base::Result<bool> kept = trel::sudoers::UpdateDropIn(sudoers_out, index->sudoer_uids);
    if (!kept.ok()) {
      std::cerr << "make_index: " << kept.error().Text() << "\n";
      return 1;
    }
  }
  return 0;
}
