#include "sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/api_paths.h"
#include "base/file.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "identity/validity.h"
#include "sync/convert.h"

namespace trel::sync {

namespace {

std::string HostUrl(const http::Client& client, const std::string& host_id, std::string_view last) {
  base::Url ref;
  ref.path = base::JoinPath({base::api::kPrefix, base::api::kHosts, host_id, last});
  return client.ResolveReference(ref).ToString();
}

// Follows a new document piece by piece and tells whether it differs from
// what the file held, reading the old content alongside instead of keeping
// a copy of it (the file can be tens of megabytes).
class ContentComparer {
 public:
  explicit ContentComparer(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    struct stat st {};
    differs_ = !fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode);
  }

  void Feed(std::string_view piece) {
    while (!differs_ && !piece.empty()) {
      const size_t want = std::min(piece.size(), sizeof(buf_));
      const size_t got = ReadOld(want);
      if (got != want || std::memcmp(buf_, piece.data(), want) != 0) differs_ = true;
      piece.remove_prefix(want);
    }
  }

  // Whether the whole document differed; call once the last piece went by.
  bool Differs() {
    if (!differs_ && ReadOld(1) != 0) differs_ = true;  // the old file was longer
    return differs_;
  }

 private:
  // Reads up to `n` bytes of the old file into buf_; fewer only at its end.
  size_t ReadOld(size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_.get(), buf_ + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // an unreadable file counts as changed
      got += static_cast<size_t>(r);
    }
    return got;
  }

  base::UniqueFd fd_;
  bool differs_ = false;
  char buf_[65536];
};

}  // namespace

// Bodies come with the spare bytes the decoder reads past their end, so it
// reads them where they are.
static_assert(http::kBodySpare >= kBodyPadding);

base::Result<PosixUsers> doGetPosixUsers(http::Client& client, const std::string& url) {
  base::Result<http::Response> got = client.Do("GET", url, "");
  if (!got.ok()) {
    // An expired identity shows as an alert or a reset; say what it is.
    return base::Error::Wrap(
        "error syncing user access data",
        identity::ExplainRequestFailure(got.error(), std::chrono::system_clock::now()));
  }
  http::Response resp = std::move(got).value();
  if (resp.status == 404) return PosixUsers{};
  if (resp.status >= 400) {
    return base::Error(fmt::format("error syncing users access data: statusCode={}", resp.status));
  }
  base::Result<PosixUsers> users = DecodePosixUsersInPlace(&resp.body);
  if (!users.ok()) return base::Error::Wrap("error unmarshalling user access data", users.error());
  return users;
}

metadata::HostData MakeHostData(PosixUsers users, PosixUsers sudoers) {
  GroupMap groups;
  metadata::HostData data;
  data.users = convert(std::move(users.posix_users), groups);
  data.sudoers = convert(std::move(sudoers.posix_users), groups);
  if (!groups.empty()) data.groups = SortedGroups(groups);
  return data;
}

base::Result<SyncStats> sync(http::Client& client, const std::string& host_id,
                             const std::string& filename, base::TempFiles* temps) {
  TREL_ASSIGN_OR_RETURN(PosixUsers users,
                        doGetPosixUsers(client, HostUrl(client, host_id, base::api::kUsers)));
  TREL_ASSIGN_OR_RETURN(PosixUsers sudoers,
                        doGetPosixUsers(client, HostUrl(client, host_id, base::api::kSudoers)));

  // The document goes to the file in pieces, never whole in memory.
  const metadata::HostData data = MakeHostData(std::move(users), std::move(sudoers));
  auto comparer = std::make_unique<ContentComparer>(filename);
  auto marshal = [&data, &comparer](const base::PieceWriter& write) {
    return metadata::MarshalTo(data, [&](std::string_view piece) {
      comparer->Feed(piece);
      return write(piece);
    });
  };
  if (base::Status s = base::WriteFileAtomicWith(filename, 0644, marshal, temps); !s.ok()) {
    return base::Error::Wrap("error syncing access data", s.error());
  }
  return SyncStats{.users = data.users.size(),
                   .sudoers = data.sudoers.size(),
                   .groups = data.groups ? data.groups->size() : 0,
                   .changed = comparer->Differs()};
}

}  // namespace trel::sync
