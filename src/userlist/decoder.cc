#include "userlist/decoder.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "userlist/json_scalars.h"

namespace trel::userlist::decoding {

namespace {

// One field of a record while its object is read. Each member naming the
// field is decoded afresh, straight into the record, and its failure kept
// with it: the last one wins, and a value that loses its place takes its
// failure along.
template <typename T>
class Member {
 public:
  // `field` belongs to a new record: a field never decoded, or decoded from
  // null, keeps its initial value.
  explicit Member(T* field) : field_(field) {}

  // Decodes the next member naming the field with `read(T*)`.
  template <typename Read>
  void Offer(Read read) {
    if (decoded_) {
      *field_ = T{};
      status_ = Status::Ok();
    }
    decoded_ = true;
    if (Status s = read(field_); !s.ok()) status_ = std::move(s);
  }

  // The failure that came with the field's value, if any.
  const Status& status() const { return status_; }

 private:
  T* field_;
  bool decoded_ = false;
  Status status_;
};

}  // namespace

// The reading itself: Decoder's state, seen through references, and a
// method for each kind of value and record.
class Decoder::Walk {
 public:
  Walk(std::string_view text, bool* failed) : text_(text), failed_(*failed) {}

  // The whole body; `doc` must start with an object.
  Status ReadBody(od::document& doc, PosixUsers* out) {
    od::object obj;
    if (!Check(doc.get_object().get(obj))) return Status::Ok();
    Status status = ReadPosixUsers(obj, out);
    // Nothing may follow the object (the parser's location is past the end).
    const char* rest = nullptr;
    if (!failed_ && doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) failed_ = true;
    return status;
  }

  // One window of the user list (see user_list_windows.h), read as the
  // document `doc`, an array: its users are appended to `out`, numbered
  // from `*index`; `*status` carries the list's failure from window to
  // window.
  void ReadUserWindow(od::document& doc, std::vector<PosixUser>* out, size_t* index,
                      Status* status) {
    od::array array;
    if (!Check(doc.get_array().get(array))) return;
    ReadEntries(
        array, "posix_users", out,
        [this](od::object& o, PosixUser* u) { return ReadPosixUser(o, u); }, index, status);
    const char* rest = nullptr;
    if (!failed_ && doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) failed_ = true;
  }

 private:
  bool Check(simdjson::error_code error) {
    if (error != simdjson::SUCCESS) failed_ = true;
    return !failed_;
  }

  bool KindOf(od::value& v, Kind* kind) {
    od::json_type type;
    if (!Check(v.type().get(type))) return false;
    switch (type) {
      case od::json_type::array: *kind = Kind::kArray; break;
      case od::json_type::object: *kind = Kind::kObject; break;
      case od::json_type::number: *kind = Kind::kNumber; break;
      case od::json_type::string: *kind = Kind::kString; break;
      case od::json_type::boolean: *kind = Kind::kBool; break;
      case od::json_type::null: *kind = Kind::kNull; break;
    }
    return true;
  }

  void ReadNull(od::value& v) {
    bool is_null = false;
    if (Check(v.is_null().get(is_null)) && !is_null) failed_ = true;
  }

  bool ReadNumber(od::value& v, Number* n) {
    if (!ParseNumber(v.raw_json_token(), n)) failed_ = true;
    return !failed_;
  }

  // Checks a scalar of kind `kind`.
  void SkipScalar(od::value& v, Kind kind) {
    switch (kind) {
      case Kind::kNull: ReadNull(v); break;
      case Kind::kBool: {
        bool b;
        Check(v.get_bool().get(b));
        break;
      }
      case Kind::kNumber: {
        Number n;
        ReadNumber(v, &n);
        break;
      }
      case Kind::kString: {
        std::string_view s;
        ReadString(v, &s);
        break;
      }
      case Kind::kArray:
      case Kind::kObject: break;
    }
  }

  // Checks and passes over a value of any kind and depth, without recursion.
  void Skip(od::value& v) {
    Kind kind;
    if (!KindOf(v, &kind)) return;
    if (kind != Kind::kArray && kind != Kind::kObject) {
      SkipScalar(v, kind);
      return;
    }
    // The containers open around the value being read: each steps past its
    // previous child (which must be done with) before reading the next.
    struct Frame {
      bool object = false;
      bool started = false;
      od::array_iterator element, elements_end;
      od::object_iterator member, members_end;
    };
    std::vector<Frame> open;
    auto enter = [&](od::value& container, Kind container_kind) {
      Frame frame;
      if (container_kind == Kind::kArray) {
        od::array array;
        if (!Check(container.get_array().get(array))) return;
        if (!Check(array.begin().get(frame.element))) return;
        if (!Check(array.end().get(frame.elements_end))) return;
      } else {
        frame.object = true;
        od::object object;
        if (!Check(container.get_object().get(object))) return;
        if (!Check(object.begin().get(frame.member))) return;
        if (!Check(object.end().get(frame.members_end))) return;
      }
      open.push_back(frame);
    };
    enter(v, kind);
    while (!open.empty() && !failed_) {
      Frame& frame = open.back();
      od::value child;
      if (frame.object) {
        if (frame.started) ++frame.member;
        frame.started = true;
        if (!(frame.member != frame.members_end)) {
          open.pop_back();
          continue;
        }
        od::field field;
        if (!Check((*frame.member).get(field))) return;
        std::string_view name;
        if (!ReadName(field, &name)) return;
        child = field.value();
      } else {
        if (frame.started) ++frame.element;
        frame.started = true;
        if (!(frame.element != frame.elements_end)) {
          open.pop_back();
          continue;
        }
        if (!Check((*frame.element).get(child))) return;
      }
      Kind child_kind;
      if (!KindOf(child, &child_kind)) return;
      if (child_kind == Kind::kArray || child_kind == Kind::kObject) {
        enter(child, child_kind);
      } else {
        SkipScalar(child, child_kind);
      }
    }
  }

  // A value of kind `kind` where `want` was expected: null leaves the field
  // as it is, anything else fails naming the field.
  Status NotA(od::value& v, Kind kind, std::string_view key, std::string_view want) {
    if (kind == Kind::kNull) {
      ReadNull(v);
      return Status::Ok();
    }
    Skip(v);
    return base::TypeErrorOf(KindName(kind), key, want);
  }

  Status String(od::value& v, std::string_view key, std::string* out) {
    Kind kind;
    if (!KindOf(v, &kind)) return Status::Ok();
    if (kind != Kind::kString) return NotA(v, kind, key, "string");
    std::string_view s;
    if (ReadString(v, &s)) out->assign(s);
    return Status::Ok();
  }

  Status Bool(od::value& v, std::string_view key, bool* out) {
    Kind kind;
    if (!KindOf(v, &kind)) return Status::Ok();
    if (kind != Kind::kBool) return NotA(v, kind, key, "bool");
    Check(v.get_bool().get(*out));
    return Status::Ok();
  }

  Status Int32(od::value& v, std::string_view key, int32_t* out) {
    Kind kind;
    if (!KindOf(v, &kind)) return Status::Ok();
    if (kind != Kind::kNumber) return NotA(v, kind, key, "integer");
    Number n;
    if (!ReadNumber(v, &n)) return Status::Ok();
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (n.type == Number::Type::kUnsigned && n.u <= static_cast<uint64_t>(kMax)) {
      *out = static_cast<int32_t>(n.u);
    } else if (n.type == Number::Type::kInteger && n.i >= kMin && n.i <= kMax) {
      *out = static_cast<int32_t>(n.i);
    } else {
      return base::RangeError(n.Text(), key, "int32");
    }
    return Status::Ok();
  }

  Status Uint32(od::value& v, std::string_view key, uint32_t* out) {
    Kind kind;
    if (!KindOf(v, &kind)) return Status::Ok();
    if (kind != Kind::kNumber) return NotA(v, kind, key, "unsigned integer");
    Number n;
    if (!ReadNumber(v, &n)) return Status::Ok();
    if (n.type != Number::Type::kUnsigned || n.u > std::numeric_limits<uint32_t>::max()) {
      return base::RangeError(n.Text(), key, "uint32");
    }
    *out = static_cast<uint32_t>(n.u);
    return Status::Ok();
  }

  // An object decoded by `read(od::object&, T*)`.
  template <typename T, typename ReadObject>
  Status Object(od::value& v, std::string_view key, T* out, ReadObject read) {
    Kind kind;
    if (!KindOf(v, &kind)) return Status::Ok();
    if (kind != Kind::kObject) return NotA(v, kind, key, "object");
    od::object obj;
    if (!Check(v.get_object().get(obj))) return Status::Ok();
    return read(obj, out);
  }

  // A list of objects, each decoded by `read(od::object&, T*)`. The first
  // entry that fails fails the list; a null entry fails too: skipping it
  // would silently drop a user, and reading it as an empty record would
  // invent one. With `bytes_per_entry`, room is made at once for the entries
  // the body could hold at that size each, rather than growing the list (and
  // moving its entries) step by step.
  template <typename T, typename ReadObject>
  Status List(od::value& v, std::string_view key, std::vector<T>* out, ReadObject read,
              size_t bytes_per_entry = 0) {
    Kind kind;
    if (!KindOf(v, &kind)) return Status::Ok();
    if (kind != Kind::kArray) return NotA(v, kind, key, "array");
    od::array array;
    if (!Check(v.get_array().get(array))) return Status::Ok();
    if (bytes_per_entry > 0) out->reserve(text_.size() / bytes_per_entry);
    Status status;
    size_t index = 0;
    ReadEntries(array, key, out, read, &index, &status);
    if (!status.ok()) *out = {};
    return status;
  }

  // Appends the entries of `array` to `out`, numbering them from `*index`
  // on. Once `*status` holds a failure, entries are only checked.
  template <typename T, typename ReadObject>
  void ReadEntries(od::array& array, std::string_view key, std::vector<T>* out, ReadObject read,
                   size_t* index, Status* status) {
    for (auto element : array) {
      od::value entry;
      if (!Check(std::move(element).get(entry))) break;
      if (!status->ok()) {
        Skip(entry);
      } else {
        Kind entry_kind;
        if (!KindOf(entry, &entry_kind)) break;
        if (entry_kind == Kind::kNull) {
          ReadNull(entry);
          *status = base::Error(fmt::format("null entry in \"{}\" at index {}", key, *index));
        } else if (entry_kind != Kind::kObject) {
          Skip(entry);
          *status = base::TypeErrorOf(KindName(entry_kind), key, "object");
        } else {
          od::object obj;
          if (!Check(entry.get_object().get(obj))) break;
          // Decoded in place: records are large, moving them costs.
          *status = read(obj, &out->emplace_back());
        }
      }
      if (failed_) break;
      ++*index;
    }
  }

  // Calls `offer(field index, value)` for each member of `obj` naming one of
  // `fields`, and skips the others.
  template <size_t N, typename OfferFn>
  void ReadMembers(od::object& obj, const std::array<std::string_view, N>& fields, OfferFn offer) {
    for (auto member : obj) {
      od::field field;
      if (!Check(std::move(member).get(field))) return;
      const int index = FieldIndex(field, fields);
      if (failed_) return;
      od::value value = field.value();
      if (index < 0) {
        Skip(value);
      } else {
        offer(index, value);
      }
      if (failed_) return;
    }
  }

  // A record's failure is the first one in the order of its fields below.

  Status ReadEmail(od::object& obj, Email* out) {
    static constexpr std::array<std::string_view, 2> kFields = {"email", "primary"};
    Member email(&out->email);
    Member primary(&out->primary);
    ReadMembers(obj, kFields, [&](int field, od::value& v) {
      if (field == 0) email.Offer([&](std::string* f) { return String(v, "email", f); });
      if (field == 1) primary.Offer([&](bool* f) { return Bool(v, "primary", f); });
    });
    TREL_RETURN_IF_ERROR(email.status());
    return primary.status();
  }

  Status ReadPosixGroup(od::object& obj, PosixGroup* out) {
    static constexpr std::array<std::string_view, 3> kFields = {"name", "gid", "managed"};
    Member group_name(&out->name);
    Member gid(&out->gid);
    Member managed(&out->managed);
    ReadMembers(obj, kFields, [&](int field, od::value& v) {
      if (field == 0) group_name.Offer([&](std::string* f) { return String(v, "name", f); });
      if (field == 1) gid.Offer([&](int32_t* f) { return Int32(v, "gid", f); });
      if (field == 2) managed.Offer([&](bool* f) { return Bool(v, "managed", f); });
    });
    TREL_RETURN_IF_ERROR(group_name.status());
    TREL_RETURN_IF_ERROR(gid.status());
    return managed.status();
  }

  Status ReadGroup(od::object& obj, Group* out) {
    static constexpr std::array<std::string_view, 1> kFields = {"posix_groups"};
    Member posix_groups(&out->posix_groups);
    ReadMembers(obj, kFields, [&](int, od::value& v) {
      posix_groups.Offer([&](std::vector<PosixGroup>* f) {
        return List(v, "posix_groups", f,
                    [this](od::object& o, PosixGroup* g) { return ReadPosixGroup(o, g); });
      });
    });
    return posix_groups.status();
  }

  Status ReadUser(od::object& obj, User* out) {
    static constexpr std::array<std::string_view, 6> kFields = {
        "display_name", "given_name", "family_name", "active", "emails", "groups"};
    Member display_name(&out->display_name);
    Member given_name(&out->given_name);
    Member family_name(&out->family_name);
    Member active(&out->active);
    Member emails(&out->emails);
    Member groups(&out->groups);
    ReadMembers(obj, kFields, [&](int field, od::value& v) {
      switch (field) {
        case 0:
          display_name.Offer([&](std::string* f) { return String(v, "display_name", f); });
          break;
        case 1: given_name.Offer([&](std::string* f) { return String(v, "given_name", f); }); break;
        case 2:
          family_name.Offer([&](std::string* f) { return String(v, "family_name", f); });
          break;
        case 3: active.Offer([&](bool* f) { return Bool(v, "active", f); }); break;
        case 4:
          emails.Offer([&](std::vector<Email>* f) {
            return List(v, "emails", f,
                        [this](od::object& o, Email* e) { return ReadEmail(o, e); });
          });
          break;
        case 5:
          groups.Offer([&](std::vector<Group>* f) {
            return List(v, "groups", f,
                        [this](od::object& o, Group* g) { return ReadGroup(o, g); });
          });
          break;
      }
    });
    TREL_RETURN_IF_ERROR(display_name.status());
    TREL_RETURN_IF_ERROR(given_name.status());
    TREL_RETURN_IF_ERROR(family_name.status());
    TREL_RETURN_IF_ERROR(active.status());
    TREL_RETURN_IF_ERROR(emails.status());
    return groups.status();
  }

  Status ReadPosixUser(od::object& obj, PosixUser* out) {
    static constexpr std::array<std::string_view, 6> kFields = {"user", "username", "uid",
                                                                "gid",  "shell",    "home_dir"};
    Member user(&out->user);
    Member username(&out->username);
    Member uid(&out->uid);
    Member gid(&out->gid);
    Member shell(&out->shell);
    Member home_dir(&out->home_dir);
    ReadMembers(obj, kFields, [&](int field, od::value& v) {
      switch (field) {
        case 0:
          user.Offer([&](User* f) {
            return Object(v, "user", f, [this](od::object& o, User* u) { return ReadUser(o, u); });
          });
          break;
        case 1: username.Offer([&](std::string* f) { return String(v, "username", f); }); break;
        case 2: uid.Offer([&](uint32_t* f) { return Uint32(v, "uid", f); }); break;
        case 3: gid.Offer([&](uint32_t* f) { return Uint32(v, "gid", f); }); break;
        case 4: shell.Offer([&](std::string* f) { return String(v, "shell", f); }); break;
        case 5: home_dir.Offer([&](std::string* f) { return String(v, "home_dir", f); }); break;
      }
    });
    TREL_RETURN_IF_ERROR(user.status());
    TREL_RETURN_IF_ERROR(username.status());
    TREL_RETURN_IF_ERROR(uid.status());
    TREL_RETURN_IF_ERROR(gid.status());
    TREL_RETURN_IF_ERROR(shell.status());
    return home_dir.status();
  }

  Status ReadPosixUsers(od::object& obj, PosixUsers* out) {
    static constexpr std::array<std::string_view, 1> kFields = {"posix_users"};
    Member posix_users(&out->posix_users);
    ReadMembers(obj, kFields, [&](int, od::value& v) {
      posix_users.Offer([&](std::vector<PosixUser>* f) {
        return List(
            v, "posix_users", f,
            [this](od::object& o, PosixUser* u) { return ReadPosixUser(o, u); },
            kUserTextSizeGuess);
      });
    });
    return posix_users.status();
  }

  // Reads a string value, or a member name (`field`), in place when it
  // has no escapes, else decoded by the parser.
  bool ReadString(od::value& v, std::string_view* out) {
    // The value is consumed either way: one left unread would be taken for a
    // member name when followed by a colon, hiding that syntax error.
    const std::string_view token = v.raw_json_token();
    if (PlainString(token.data() + 1, token.data() + token.size(), out)) {
      od::raw_json_string raw;
      return Check(v.get_raw_json_string().get(raw));
    }
    return Check(v.get_string().get(*out));
  }
  // The field `field` names in `fields` (-1: none). A name spelled as a
  // field is, the usual case, is matched on its raw bytes where it lies,
  // without looking for its end or its escapes first; any other is read
  // and matched as FieldOf matches it.
  template <size_t N>
  int FieldIndex(od::field& field, const std::array<std::string_view, N>& fields) {
    const od::raw_json_string key = field.key();
    for (size_t i = 0; i < N; ++i) {
      // The field names hold no quote or backslash, so equal raw bytes
      // followed by the closing quote are that very name.
      if (key.unsafe_is_equal(fields[i])) return static_cast<int>(i);
    }
    std::string_view name;
    if (!ReadName(field, &name)) return -1;
    return FieldOf(fields, name);
  }

  bool ReadName(od::field& field, std::string_view* out) {
    if (PlainString(field.key().raw(), text_.data() + text_.size(), out)) return true;
    return Check(field.unescaped_key().get(*out));
  }

  const std::string_view text_;
  bool& failed_;
};

Status Decoder::ReadBody(od::document& doc, PosixUsers* out) {
  return Walk(text_, &failed_).ReadBody(doc, out);
}

void Decoder::ReadUserWindow(od::document& doc, std::vector<PosixUser>* out, size_t* index,
                             Status* status) {
  Walk(text_, &failed_).ReadUserWindow(doc, out, index, status);
}

}  // namespace trel::userlist::decoding
