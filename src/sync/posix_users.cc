#include "sync/posix_users.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"
#include "sync/json_cursor.h"

// The body is decoded as it is read, with no document in between, but gives
// exactly what base/json.h's rules give on the parsed document: the same
// records, and for a bad body the same error. Hence the care below about
// which of several members supplies a field, and about the order in which
// failures are reported.

namespace trel::sync {

namespace {

using base::Status;
using Kind = JsonCursor::Kind;

// The field of a record that the member `name` stands for: its index in
// `fields`, matched exactly, else without regard to case; -1 when unknown.
template <size_t N>
int FieldOf(const std::array<std::string_view, N>& fields, std::string_view name, bool* exact) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i] == name) {
      *exact = true;
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (base::EqualFold(fields[i], name)) {
      *exact = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// One field of a record while its object is read. In a parsed document a
// repeated name keeps its last value, and the field is read from the member
// with the exact name, else from the first member (in name order) matching
// without case. Each member that takes the field's place is decoded afresh,
// straight into the record, its failure kept with it: a value that loses its
// place takes its failure along.
template <typename T>
class Member {
 public:
  // `field` belongs to a new record: a field never decoded, or decoded from
  // null, keeps its initial value.
  explicit Member(T* field) : field_(field) {}

  // Decodes the member `name` with `read` if it takes the field's place,
  // else skips its value.
  template <typename Read>
  void Offer(JsonCursor& cur, bool exact, std::string_view name, Read read) {
    if (exact) {
      from_ = From::kExact;
    } else if (from_ == From::kExact || (from_ == From::kFolded && name > folded_name_)) {
      cur.Skip();
      return;
    } else {
      from_ = From::kFolded;
      folded_name_.assign(name);
    }
    if (decoded_) {
      *field_ = T{};
      status_ = Status::Ok();
    }
    decoded_ = true;
    if (Status s = read(cur, field_); !s.ok()) status_ = std::move(s);
  }

  // The failure that came with the field's value, if any.
  const Status& status() const { return status_; }

 private:
  enum class From { kNone, kFolded, kExact };

  T* field_;
  From from_ = From::kNone;
  bool decoded_ = false;
  std::string folded_name_;
  Status status_;
};

// A value of kind `kind` where `want` was expected: null leaves the field as
// it is, anything else fails naming the field.
Status NotA(JsonCursor& cur, Kind kind, std::string_view key, std::string_view want) {
  if (kind == Kind::kNull) {
    cur.ReadNull();
    return Status::Ok();
  }
  cur.Skip();
  return base::TypeErrorOf(KindName(kind), key, want);
}

auto String(std::string_view key) {
  return [key](JsonCursor& cur, std::string* out) -> Status {
    Kind kind = cur.Peek();
    if (kind != Kind::kString) return NotA(cur, kind, key, "string");
    out->assign(cur.ReadString());
    return Status::Ok();
  };
}

auto Bool(std::string_view key) {
  return [key](JsonCursor& cur, bool* out) -> Status {
    Kind kind = cur.Peek();
    if (kind != Kind::kBool) return NotA(cur, kind, key, "bool");
    *out = cur.ReadBool();
    return Status::Ok();
  };
}

auto Int32(std::string_view key) {
  return [key](JsonCursor& cur, int32_t* out) -> Status {
    Kind kind = cur.Peek();
    if (kind != Kind::kNumber) return NotA(cur, kind, key, "integer");
    JsonCursor::Number n = cur.ReadNumber();
    using Type = JsonCursor::Number::Type;
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (n.type == Type::kUnsigned && n.u <= static_cast<uint64_t>(kMax)) {
      *out = static_cast<int32_t>(n.u);
    } else if (n.type == Type::kInteger && n.i >= kMin && n.i <= kMax) {
      *out = static_cast<int32_t>(n.i);
    } else {
      return base::RangeError(n.Text(), key, "int32");
    }
    return Status::Ok();
  };
}

auto Uint32(std::string_view key) {
  return [key](JsonCursor& cur, uint32_t* out) -> Status {
    Kind kind = cur.Peek();
    if (kind != Kind::kNumber) return NotA(cur, kind, key, "unsigned integer");
    JsonCursor::Number n = cur.ReadNumber();
    if (n.type != JsonCursor::Number::Type::kUnsigned ||
        n.u > std::numeric_limits<uint32_t>::max()) {
      return base::RangeError(n.Text(), key, "uint32");
    }
    *out = static_cast<uint32_t>(n.u);
    return Status::Ok();
  };
}

// An object decoded by `read`, which starts at its opening brace.
template <typename T, typename ReadObject>
auto Object(std::string_view key, ReadObject read) {
  return [key, read](JsonCursor& cur, T* out) -> Status {
    Kind kind = cur.Peek();
    if (kind != Kind::kObject) return NotA(cur, kind, key, "object");
    return read(cur, out);
  };
}

// A list of objects, each decoded by `read`. The first entry that fails
// fails the list; a null entry fails too: skipping it would silently drop a
// user, and reading it as an empty record would invent one. With
// `bytes_per_entry`, room is made at once for the entries the rest of the
// text could hold at that size each, rather than growing the list (and
// moving its entries) step by step.
template <typename T, typename ReadObject>
auto List(std::string_view key, ReadObject read, size_t bytes_per_entry = 0) {
  return [key, read, bytes_per_entry](JsonCursor& cur, std::vector<T>* out) -> Status {
    Kind kind = cur.Peek();
    if (kind != Kind::kArray) return NotA(cur, kind, key, "array");
    if (bytes_per_entry > 0) out->reserve(cur.remaining() / bytes_per_entry);
    cur.BeginArray();
    Status status;
    bool first = true;
    for (size_t i = 0; cur.NextElement(&first); ++i) {
      if (!status.ok()) {
        cur.Skip();
        continue;
      }
      Kind entry = cur.Peek();
      if (entry == Kind::kNull) {
        cur.ReadNull();
        status = base::Error(fmt::format("null entry in \"{}\" at index {}", key, i));
      } else if (entry != Kind::kObject) {
        cur.Skip();
        status = base::TypeErrorOf(KindName(entry), key, "object");
      } else {
        // Decoded in place: records are large, moving them costs.
        status = read(cur, &out->emplace_back());
      }
    }
    if (!status.ok()) *out = {};
    return status;
  };
}

// Calls `offer(field index, exact, name)` for each member of the object
// starting at the cursor, and skips the members of no field.
template <size_t N, typename OfferFn>
void ReadMembers(JsonCursor& cur, const std::array<std::string_view, N>& fields, OfferFn offer) {
  cur.BeginObject();
  bool first = true;
  std::string_view name;
  while (cur.NextMember(&first, &name)) {
    bool exact = false;
    int field = FieldOf(fields, name, &exact);
    if (field < 0) {
      cur.Skip();
    } else {
      offer(field, exact, name);
    }
  }
}

// A record's failure is the first one in the order of its fields below.

Status ReadEmail(JsonCursor& cur, Email* out) {
  static constexpr std::array<std::string_view, 2> kFields = {"email", "primary"};
  Member email(&out->email);
  Member primary(&out->primary);
  ReadMembers(cur, kFields, [&](int field, bool exact, std::string_view name) {
    if (field == 0) email.Offer(cur, exact, name, String("email"));
    if (field == 1) primary.Offer(cur, exact, name, Bool("primary"));
  });
  TREL_RETURN_IF_ERROR(email.status());
  return primary.status();
}

Status ReadPosixGroup(JsonCursor& cur, PosixGroup* out) {
  static constexpr std::array<std::string_view, 3> kFields = {"name", "gid", "managed"};
  Member group_name(&out->name);
  Member gid(&out->gid);
  Member managed(&out->managed);
  ReadMembers(cur, kFields, [&](int field, bool exact, std::string_view name) {
    if (field == 0) group_name.Offer(cur, exact, name, String("name"));
    if (field == 1) gid.Offer(cur, exact, name, Int32("gid"));
    if (field == 2) managed.Offer(cur, exact, name, Bool("managed"));
  });
  TREL_RETURN_IF_ERROR(group_name.status());
  TREL_RETURN_IF_ERROR(gid.status());
  return managed.status();
}

Status ReadGroup(JsonCursor& cur, Group* out) {
  static constexpr std::array<std::string_view, 1> kFields = {"posix_groups"};
  Member posix_groups(&out->posix_groups);
  ReadMembers(cur, kFields, [&](int, bool exact, std::string_view name) {
    posix_groups.Offer(cur, exact, name, List<PosixGroup>("posix_groups", ReadPosixGroup));
  });
  return posix_groups.status();
}

Status ReadUser(JsonCursor& cur, User* out) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "display_name", "given_name", "family_name", "active", "emails", "groups"};
  Member display_name(&out->display_name);
  Member given_name(&out->given_name);
  Member family_name(&out->family_name);
  Member active(&out->active);
  Member emails(&out->emails);
  Member groups(&out->groups);
  ReadMembers(cur, kFields, [&](int field, bool exact, std::string_view name) {
    switch (field) {
      case 0: display_name.Offer(cur, exact, name, String("display_name")); break;
      case 1: given_name.Offer(cur, exact, name, String("given_name")); break;
      case 2: family_name.Offer(cur, exact, name, String("family_name")); break;
      case 3: active.Offer(cur, exact, name, Bool("active")); break;
      case 4: emails.Offer(cur, exact, name, List<Email>("emails", ReadEmail)); break;
      case 5: groups.Offer(cur, exact, name, List<Group>("groups", ReadGroup)); break;
    }
  });
  TREL_RETURN_IF_ERROR(display_name.status());
  TREL_RETURN_IF_ERROR(given_name.status());
  TREL_RETURN_IF_ERROR(family_name.status());
  TREL_RETURN_IF_ERROR(active.status());
  TREL_RETURN_IF_ERROR(emails.status());
  return groups.status();
}

Status ReadPosixUser(JsonCursor& cur, PosixUser* out) {
  static constexpr std::array<std::string_view, 6> kFields = {"user",  "username", "uid",
                                                              "gid",   "shell",    "home_dir"};
  Member user(&out->user);
  Member username(&out->username);
  Member uid(&out->uid);
  Member gid(&out->gid);
  Member shell(&out->shell);
  Member home_dir(&out->home_dir);
  ReadMembers(cur, kFields, [&](int field, bool exact, std::string_view name) {
    switch (field) {
      case 0: user.Offer(cur, exact, name, Object<User>("user", ReadUser)); break;
      case 1: username.Offer(cur, exact, name, String("username")); break;
      case 2: uid.Offer(cur, exact, name, Uint32("uid")); break;
      case 3: gid.Offer(cur, exact, name, Uint32("gid")); break;
      case 4: shell.Offer(cur, exact, name, String("shell")); break;
      case 5: home_dir.Offer(cur, exact, name, String("home_dir")); break;
    }
  });
  TREL_RETURN_IF_ERROR(user.status());
  TREL_RETURN_IF_ERROR(username.status());
  TREL_RETURN_IF_ERROR(uid.status());
  TREL_RETURN_IF_ERROR(gid.status());
  TREL_RETURN_IF_ERROR(shell.status());
  return home_dir.status();
}

// A user takes a few hundred bytes of text, and a record about 256 bytes:
// guessing 256 bytes of text a user makes room for at most about as many
// bytes as the text has. The part never used costs address space, not
// memory; a list of smaller users just grows further.
constexpr size_t kUserTextSizeGuess = 256;

Status ReadPosixUsers(JsonCursor& cur, PosixUsers* out) {
  static constexpr std::array<std::string_view, 1> kFields = {"posix_users"};
  Member posix_users(&out->posix_users);
  ReadMembers(cur, kFields, [&](int, bool exact, std::string_view name) {
    posix_users.Offer(cur, exact, name,
                      List<PosixUser>("posix_users", ReadPosixUser, kUserTextSizeGuess));
  });
  return posix_users.status();
}

}  // namespace

base::Result<PosixUsers> DecodePosixUsers(std::string_view body) {
  JsonCursor cur(body);
  PosixUsers out;
  Status status = Object<PosixUsers>("PosixUsers", ReadPosixUsers)(cur, &out);
  cur.Finish();
  if (cur.failed()) {
    // Bad syntax outranks every other failure, wherever it is; the parser
    // words it.
    Status syntax = base::CheckJsonSyntax(body);
    return syntax.ok() ? base::Error("invalid JSON") : syntax.error();
  }
  if (!status.ok()) return status.error();
  return out;
}

}  // namespace trel::sync
