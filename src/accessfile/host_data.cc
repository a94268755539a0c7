#include "accessfile/host_data.h"

#include <cassert>
#include <charconv>

#include "base/json_writer.h"

namespace trel::accessfile {

namespace {

// Appends `n` in decimal.
void AppendUint(std::string* out, uint32_t n) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof(buf), n);
  out->append(buf, r.ptr);
}

// Appends a member's line: the separator, the indentation of the profile's
// depth and the name (`line`), then the value.
void AppendMember(std::string* out, std::string_view line, std::string_view value) {
  out->append(line);
  base::AppendJsonString(out, value);
}

// The text of a profile as base::JsonWriter lays it out at kProfileDepth
// (an entry of the document's lists), written in fixed pieces: a document
// of many profiles spends its time here.
void AppendProfile(std::string* out, const LoginProfile& p) {
  AppendMember(out, "{\n      \"name\": ", p.name);
  if (p.posix_accounts.empty()) {
    out->append(",\n      \"posixAccounts\": []\n    }");
    return;
  }
  out->append(",\n      \"posixAccounts\": [");
  bool first = true;
  for (const PosixAccount& a : p.posix_accounts) {
    out->append(first ? "\n        {\n          \"primary\": "
                      : ",\n        {\n          \"primary\": ");
    first = false;
    out->append(a.primary ? "true" : "false");
    AppendMember(out, ",\n          \"username\": ", a.username);
    out->append(",\n          \"uid\": ");
    AppendUint(out, a.uid);
    out->append(",\n          \"gid\": ");
    AppendUint(out, a.gid);
    AppendMember(out, ",\n          \"homeDirectory\": ", a.home_dir);
    AppendMember(out, ",\n          \"shell\": ", a.shell);
    AppendMember(out, ",\n          \"operatingSystemType\": ", a.operating_system);
    if (!a.email.empty()) AppendMember(out, ",\n          \"email\": ", a.email);
    if (!a.groups.empty()) {
      out->append(",\n          \"groups\": [");
      bool first_group = true;
      for (const std::string& g : a.groups) {
        AppendMember(out, first_group ? "\n            " : ",\n            ", g);
        first_group = false;
      }
      out->append("\n          ]");
    }
    out->append("\n        }");
  }
  out->append("\n      ]\n    }");
}

// The depth of the profiles in the document: { "loginProfiles": [ here.
[[maybe_unused]] constexpr size_t kProfileDepth = 2;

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
  assert(state_->w.depth() == kProfileDepth);
  AppendProfile(state_->w.BeginRawValue(), profile);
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
