// The server's user-list bodies: decoding any body either fails or gives
// records that convert and encode into a document, and reading it in
// windows of every user gives the same result as reading it whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/posix_users.h"
#include "sync/sync.h"
#include "metadata/host_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto users = trel::sync::DecodePosixUsersInWindows(body, 0);
  auto windowed = trel::sync::DecodePosixUsersInWindows(body, 1);
  if (users.ok() != windowed.ok()) std::abort();
  if (!users.ok()) {
    if (users.error().Text() != windowed.error().Text()) std::abort();
    return 0;
  }
  if (!(*users == *windowed)) std::abort();
  std::string doc =
      trel::metadata::Marshal(trel::sync::MakeHostData(*users, trel::sync::PosixUsers{}));
  if (doc.empty() || doc.front() != '{' || doc.back() != '}') std::abort();
  return 0;
}
