#include "accessfile/host_data.h"

#include "base/json_writer.h"

namespace trel::accessfile {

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

void WriteProfile(base::JsonWriter& w, const LoginProfile& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("posixAccounts");
  w.BeginArray();
  for (const PosixAccount& a : p.posix_accounts) WriteAccount(w, a);
  w.EndArray();
  w.EndObject();
}

void WriteGroups(base::JsonWriter& w, const std::optional<std::vector<Group>>& groups) {
  if (!groups) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Group& g : *groups) {
    w.BeginObject();
    w.Key("name");
    w.String(g.name);
    w.Key("gid");
    w.Uint(g.gid);
    w.EndObject();
  }
  w.EndArray();
}

// Pieces of the streamed document: large enough for few system calls, small
// enough to stay in cache.
constexpr size_t kPieceSize = 64 * 1024;

}  // namespace

struct DocumentWriter::State {
  explicit State(std::function<base::Status(std::string_view piece)> w) : write(std::move(w)) {}

  // Hands the text over once a piece is full, or whatever is left when
  // `last`.
  base::Status Flush(bool last) {
    if (!status.ok()) return status;
    if (w.str().empty() || (!last && w.str().size() < kPieceSize)) return status;
    status = write(w.str());
    w.Clear();
    return status;
  }

  std::function<base::Status(std::string_view piece)> write;
  base::JsonWriter w;
  base::Status status;
};

DocumentWriter::DocumentWriter(std::function<base::Status(std::string_view piece)> write)
    : state_(std::make_unique<State>(std::move(write))) {
  // An account takes a few hundred bytes: one piece and the account that
  // crosses its end.
  state_->w.Reserve(kPieceSize + 4096);
  state_->w.BeginObject();
  state_->w.Key("loginProfiles");
  state_->w.BeginArray();
}

DocumentWriter::~DocumentWriter() = default;

base::Status DocumentWriter::Profile(const LoginProfile& profile) {
  if (!state_->status.ok()) return state_->status;
  WriteProfile(state_->w, profile);
  return state_->Flush(false);
}

base::Status DocumentWriter::EndUsers() {
  if (!state_->status.ok()) return state_->status;
  state_->w.EndArray();
  state_->w.Key("sudoers");
  state_->w.BeginArray();
  return base::Status::Ok();
}

base::Status DocumentWriter::Finish(const std::optional<std::vector<Group>>& groups) {
  if (!state_->status.ok()) return state_->status;
  state_->w.EndArray();
  state_->w.Key("groups");
  WriteGroups(state_->w, groups);
  state_->w.EndObject();
  return state_->Flush(true);
}

std::string Marshal(const HostData& data) {
  std::string out;
  // Roughly the size of one account, to spare most reallocations.
  out.reserve(256 * (data.users.size() + data.sudoers.size() + 1));
  // Keeping the text cannot fail.
  static_cast<void>(MarshalTo(data, [&out](std::string_view piece) {
    out.append(piece);
    return base::Status::Ok();
  }));
  return out;
}

base::Status MarshalTo(const HostData& data,
                       const std::function<base::Status(std::string_view piece)>& write) {
  DocumentWriter writer(write);
  for (const LoginProfile& p : data.users) TREL_RETURN_IF_ERROR(writer.Profile(p));
  TREL_RETURN_IF_ERROR(writer.EndUsers());
  for (const LoginProfile& p : data.sudoers) TREL_RETURN_IF_ERROR(writer.Profile(p));
  return writer.Finish(data.groups);
}

}  // namespace trel::accessfile
