#include "sync/sync.h"

#include <fmt/format.h>

#include "base/api_paths.h"
#include "base/file.h"
#include "base/path.h"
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

base::Status sync(http::Client& client, const std::string& host_id, const std::string& filename) {
  TREL_ASSIGN_OR_RETURN(PosixUsers users,
                        doGetPosixUsers(client, HostUrl(client, host_id, base::api::kUsers)));
  TREL_ASSIGN_OR_RETURN(PosixUsers sudoers,
                        doGetPosixUsers(client, HostUrl(client, host_id, base::api::kSudoers)));

  // The document goes to the file in pieces, never whole in memory.
  const metadata::HostData data = MakeHostData(std::move(users), std::move(sudoers));
  auto marshal = [&data](const base::PieceWriter& write) {
    return metadata::MarshalTo(data, write);
  };
  if (base::Status s = base::WriteFileAtomicWith(filename, 0644, marshal); !s.ok()) {
    return base::Error::Wrap("error syncing access data", s.error());
  }
  return base::Status::Ok();
}

}  // namespace trel::sync
