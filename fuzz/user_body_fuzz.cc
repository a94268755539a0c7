// The server's user-list bodies: decoding any body either fails or gives
// records that convert and encode into a document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/trel-ssh-metadata/posix_users.h"
#include "cmd/trel-ssh-metadata/sync.h"
#include "metadata/host_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto users = trel::metadata_daemon::DecodePosixUsers(body);
  if (!users.ok()) return 0;
  std::string doc = trel::metadata::Marshal(
      trel::metadata_daemon::MakeHostData(*users, trel::metadata_daemon::PosixUsers{}));
  if (doc.empty() || doc.front() != '{' || doc.back() != '}') std::abort();
  return 0;
}
