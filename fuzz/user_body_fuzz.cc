// The server's user-list bodies: decoding any body either fails or gives
// records that convert and encode into a document; reading it in windows of
// every user gives the same result as reading it whole, and so does reading
// it as a stream, in pieces of a size the input picks, through the spill
// file the sync uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "accessfile/host_data.h"
#include "userlist/posix_users.h"
#include "userlist/spill_file.h"
#include "sync/sync.h"
#include "userlist/user_list_stream.h"

namespace {

// The streamed reading of `body` in pieces of `piece` bytes, with small
// windows so that even short inputs span several.
trel::base::Result<trel::userlist::PosixUsers> Streamed(std::string_view body, size_t piece) {
  static const char* const dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  auto spill = trel::userlist::SpillFile::Create(dir);
  if (!spill.ok()) std::abort();
  trel::userlist::PosixUsers out;
  trel::userlist::StreamLimits limits;
  limits.window_bytes = 16;
  trel::userlist::UserListReader reader(&*spill, limits, [&out](trel::userlist::PosixUser& u) {
    out.posix_users.push_back(std::move(u));
    return trel::base::Status::Ok();
  });
  while (!body.empty()) {
    const std::string_view part = body.substr(0, piece);
    body.remove_prefix(part.size());
    if (!spill->Append(part).ok()) std::abort();
    if (!reader.Feed(part).ok()) std::abort();
  }
  auto outcome = reader.Finish();
  if (!outcome.ok()) return outcome.error();
  if (*outcome == trel::userlist::UserListReader::Outcome::kReadWhole) {
    out = {};
    if (trel::base::Status s = reader.ReadWhole(); !s.ok()) return s.error();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto users = trel::userlist::DecodePosixUsersInWindows(body, 0);
  auto windowed = trel::userlist::DecodePosixUsersInWindows(body, 1);
  if (users.ok() != windowed.ok()) std::abort();
  // The first byte picks the size of the pieces the stream comes in.
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
  auto streamed = Streamed(body, piece);
  if (users.ok() != streamed.ok()) std::abort();
  if (!users.ok()) {
    if (users.error().Text() != windowed.error().Text()) std::abort();
    if (users.error().Text() != streamed.error().Text()) std::abort();
    return 0;
  }
  if (!(*users == *windowed)) std::abort();
  if (!(*users == *streamed)) std::abort();
  std::string doc =
      trel::accessfile::Marshal(trel::sync::MakeHostData(*users, trel::userlist::PosixUsers{}));
  if (doc.empty() || doc.front() != '{' || doc.back() != '}') std::abort();
  return 0;
}
