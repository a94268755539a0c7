// bench_convert USERS.json SUDOERS.json OUT.json: the daemon's conversion on
// two body files, for comparison with the jq and Python versions.
#include <cstdio>

#include "base/file.h"
#include "userlist/posix_users.h"
#include "sync/sync.h"
#include "accessfile/host_data.h"

int main(int argc, char** argv) {
  using namespace trel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_convert USERS.json SUDOERS.json OUT.json\n");
    return 2;
  }
  userlist::PosixUsers lists[2];
  for (int i = 0; i < 2; ++i) {
    // Like a sync, each body is freed once decoded.
    auto body = base::ReadFile(argv[i + 1]);
    if (!body.ok()) {
      std::fprintf(stderr, "%s\n", body.error().Text().c_str());
      return 1;
    }
    auto users = userlist::DecodePosixUsers(*body);
    if (!users.ok()) {
      std::fprintf(stderr, "%s\n", users.error().Text().c_str());
      return 1;
    }
    lists[i] = std::move(*users);
  }
  // Written as a sync writes it: in pieces, straight to the file.
  const accessfile::HostData data = sync::MakeHostData(std::move(lists[0]), std::move(lists[1]));
  auto marshal = [&data](const base::PieceWriter& write) {
    return accessfile::MarshalTo(data, write);
  };
  if (auto s = base::WriteFileAtomicWith(argv[3], 0644, marshal); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  return 0;
}
