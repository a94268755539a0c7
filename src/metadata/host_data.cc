#include "metadata/host_data.h"

#include "base/json_writer.h"

namespace trel::metadata {

namespace {

void WriteAccount(base::JsonWriter& w, const PosixAccount& a) {
  w.BeginObject();
  w.Key("primary");
  w.Bool(a.primary);
  w.Key("username");
  w.String(a.username);
  w.Key("uid");
  w.Uint(a.uid);
  w.Key("gid");
  w.Uint(a.gid);
  w.Key("homeDirectory");
  w.String(a.home_dir);
  w.Key("shell");
  w.String(a.shell);
  w.Key("operatingSystemType");
  w.String(a.operating_system);
  if (!a.email.empty()) {
    w.Key("email");
    w.String(a.email);
  }
  if (!a.groups.empty()) {
    w.Key("groups");
    w.BeginArray();
    for (const std::string& g : a.groups) w.String(g);
    w.EndArray();
  }
  w.EndObject();
}

// Each profile ends with a call to `flush(false)`, the document with one to
// `flush(true)`; flush may send the text written so far elsewhere. A failed
// flush ends the writing.
template <typename Flush>
base::Status WriteProfiles(base::JsonWriter& w, const std::vector<LoginProfile>& profiles,
                           Flush& flush) {
  w.BeginArray();
  for (const LoginProfile& p : profiles) {
    w.BeginObject();
    w.Key("name");
    w.String(p.name);
    w.Key("posixAccounts");
    w.BeginArray();
    for (const PosixAccount& a : p.posix_accounts) WriteAccount(w, a);
    w.EndArray();
    w.EndObject();
    TREL_RETURN_IF_ERROR(flush(false));
  }
  w.EndArray();
  return base::Status::Ok();
}

template <typename Flush>
base::Status WriteDocument(base::JsonWriter& w, const HostData& data, Flush& flush) {
  w.BeginObject();
  w.Key("loginProfiles");
  TREL_RETURN_IF_ERROR(WriteProfiles(w, data.users, flush));
  w.Key("sudoers");
  TREL_RETURN_IF_ERROR(WriteProfiles(w, data.sudoers, flush));
  w.Key("groups");
  if (data.groups) {
    w.BeginArray();
    for (const Group& g : *data.groups) {
      w.BeginObject();
      w.Key("name");
      w.String(g.name);
      w.Key("gid");
      w.Uint(g.gid);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return flush(true);
}

// Pieces of the streamed document: large enough for few system calls, small
// enough to stay in cache.
constexpr size_t kPieceSize = 64 * 1024;

}  // namespace

std::string Marshal(const HostData& data) {
  base::JsonWriter w;
  // Roughly the size of one account, to spare most reallocations.
  w.Reserve(256 * (data.users.size() + data.sudoers.size() + 1));
  auto keep = [](bool) { return base::Status::Ok(); };
  static_cast<void>(WriteDocument(w, data, keep));  // keeping the text cannot fail
  return std::move(w).Take();
}

base::Status MarshalTo(const HostData& data,
                       const std::function<base::Status(std::string_view piece)>& write) {
  base::JsonWriter w;
  // An account takes a few hundred bytes: one piece and the account that
  // crosses its end.
  w.Reserve(kPieceSize + 4096);
  auto send = [&w, &write](bool last) -> base::Status {
    if (w.str().empty() || (!last && w.str().size() < kPieceSize)) return base::Status::Ok();
    TREL_RETURN_IF_ERROR(write(w.str()));
    w.Clear();
    return base::Status::Ok();
  };
  return WriteDocument(w, data, send);
}

}  // namespace trel::metadata
