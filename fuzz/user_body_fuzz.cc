// The server's user-list bodies: decoding any body either fails or gives
// records that convert and encode into a document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/posix_users.h"
#include "sync/sync.h"
#include "metadata/host_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto users = trel::sync::DecodePosixUsers(body);
  if (!users.ok()) return 0;
  std::string doc = trel::metadata::Marshal(
      trel::sync::MakeHostData(*users, trel::sync::PosixUsers{}));
  if (doc.empty() || doc.front() != '{' || doc.back() != '}') std::abort();
  return 0;
}
