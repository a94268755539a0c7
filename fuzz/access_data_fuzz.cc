// The access data file as the access journal reads it: the journal's own
// reader, at any size of reads, and nlohmann's parser agree on every input:
// both take it with the same accounts, groups and counts, or both refuse it
// with the same words.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "accessjournal/snapshot.h"

namespace {

using trel::accessjournal::Snapshot;

std::string Dump(const Snapshot& s) {
  std::string out = std::to_string(s.users()) + " " + std::to_string(s.sudoers()) + "\n";
  for (size_t i = 0; i < s.size(); ++i) {
    const Snapshot::Account a = s.account(i);
    out += std::string(a.name) + "|" + std::to_string(a.uid) + "|" + std::to_string(a.gid) + "|" +
           std::string(a.home) + "|" + std::string(a.shell) + (a.sudo ? "|sudo|" : "||");
    for (std::string_view g : a.groups) out += std::string(g) + ",";
    out += "\n";
  }
  for (const Snapshot::Group& g : s.groups()) out += g.name + "=" + std::to_string(g.gid) + "\n";
  return out;
}

std::string Outcome(const trel::base::Result<Snapshot>& s) {
  return s.ok() ? "ok\n" + Dump(*s) : "error " + s.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("access-data", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const std::string want = Outcome(Snapshot::Read(in));
  std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
  const std::string want_counts = Outcome(Snapshot::Read(again, Snapshot::Detail::kCounts));
  // Small reads put the ends of reads inside every kind of token.
  const size_t small = size > 0 ? data[0] % 13 + 1 : 1;
  for (size_t piece : {small, Snapshot::kPieceBytes}) {
    if (Outcome(Snapshot::ReadFd(fd, Snapshot::Detail::kAccounts, piece)) != want) std::abort();
    if (Outcome(Snapshot::ReadFd(fd, Snapshot::Detail::kCounts, piece)) != want_counts) {
      std::abort();
    }
  }
  return 0;
}
