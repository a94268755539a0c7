#include "accessfile/host_data.h"

#include <cassert>
#include <charconv>

#include "accessfile/names.h"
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

// Whether `piece` holds the key of member `name` ("<name>":).
constexpr bool HoldsKey(std::string_view piece, std::string_view name) {
  for (size_t i = 0; i + name.size() + 3 <= piece.size(); ++i) {
    if (piece[i] == '"' && piece.substr(i + 1, name.size()) == name &&
        piece.substr(i + 1 + name.size(), 2) == "\":") {
      return true;
    }
  }
  return false;
}

// The fixed pieces of a profile, each holding a key of names.h.
constexpr std::string_view kNameKey = "{\n      \"name\": ";
constexpr std::string_view kNoAccounts = ",\n      \"posixAccounts\": []\n    }";
constexpr std::string_view kAccountsKey = ",\n      \"posixAccounts\": [";
constexpr std::string_view kFirstPrimaryKey = "\n        {\n          \"primary\": ";
constexpr std::string_view kPrimaryKey = ",\n        {\n          \"primary\": ";
constexpr std::string_view kUsernameKey = ",\n          \"username\": ";
constexpr std::string_view kUidKey = ",\n          \"uid\": ";
constexpr std::string_view kGidKey = ",\n          \"gid\": ";
constexpr std::string_view kHomeKey = ",\n          \"homeDirectory\": ";
constexpr std::string_view kShellKey = ",\n          \"shell\": ";
constexpr std::string_view kSystemKey = ",\n          \"operatingSystemType\": ";
constexpr std::string_view kEmailKey = ",\n          \"email\": ";
constexpr std::string_view kGroupsKey = ",\n          \"groups\": [";
static_assert(HoldsKey(kNameKey, names::kName) && HoldsKey(kNoAccounts, names::kPosixAccounts) &&
              HoldsKey(kAccountsKey, names::kPosixAccounts) &&
              HoldsKey(kFirstPrimaryKey, names::kPrimary) &&
              HoldsKey(kPrimaryKey, names::kPrimary) && HoldsKey(kUsernameKey, names::kUsername) &&
              HoldsKey(kUidKey, names::kUid) && HoldsKey(kGidKey, names::kGid) &&
              HoldsKey(kHomeKey, names::kHomeDirectory) && HoldsKey(kShellKey, names::kShell) &&
              HoldsKey(kSystemKey, names::kOperatingSystemType) &&
              HoldsKey(kEmailKey, names::kEmail) && HoldsKey(kGroupsKey, names::kAccountGroups));

// The text of a profile as base::JsonWriter lays it out at kProfileDepth
// (an entry of the document's lists), written in fixed pieces: a document
// of many profiles spends its time here.
void AppendProfile(std::string* out, const LoginProfile& p) {
  AppendMember(out, kNameKey, p.name);
  if (p.posix_accounts.empty()) {
    out->append(kNoAccounts);
    return;
  }
  out->append(kAccountsKey);
  bool first = true;
  for (const PosixAccount& a : p.posix_accounts) {
    out->append(first ? kFirstPrimaryKey : kPrimaryKey);
    first = false;
    out->append(a.primary ? "true" : "false");
    AppendMember(out, kUsernameKey, a.username);
    out->append(kUidKey);
    AppendUint(out, a.uid);
    out->append(kGidKey);
    AppendUint(out, a.gid);
    AppendMember(out, kHomeKey, a.home_dir);
    AppendMember(out, kShellKey, a.shell);
    AppendMember(out, kSystemKey, a.operating_system);
    if (!a.email.empty()) AppendMember(out, kEmailKey, a.email);
    if (!a.groups.empty()) {
      out->append(kGroupsKey);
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
    w.Key(names::kName);
    w.String(g.name);
    w.Key(names::kGid);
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
  state_->w.Key(names::kLoginProfiles);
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
  state_->w.Key(names::kSudoers);
  state_->w.BeginArray();
  return base::Status::Ok();
}

base::Status DocumentWriter::Finish(const std::optional<std::vector<Group>>& groups) {
  if (!state_->status.ok()) return state_->status;
  state_->w.EndArray();
  state_->w.Key(names::kGroups);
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
