/*
 * Decodes a user-list body into records by first parsing all of it and then looking fields up one
 * at a time, so a syntax failure is returned before any type failure. The record decoders check
 * their fields in a fixed order and return at the first failure, and nested lists go back through
 * DecodeList. The two remaining public functions support comparisons: one finds objects with
 * clashing names, the other turns records into text.
 */
#include "userlist/posix_users_reference.h"

#include <iterator>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"

namespace trel::userlist {

namespace {

using base::Json;
using base::Status;

// Entries gather in a local vector that replaces *out only after the last one decodes, so a
// failure leaves *out as it was. A missing or null list is no failure and also leaves *out
// untouched.
template <typename T, typename Decode>
Status DecodeList(const Json& object, std::string_view key, std::vector<T>* out, Decode decode) {
  const Json* list = base::FindMember(object, key);
  if (list == nullptr || list->is_null()) return Status::Ok();
  if (!list->is_array()) return base::TypeError(*list, key, "array");
  std::vector<T> items;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    // A null entry fails with its position instead of becoming an empty record: [{}, null] under
    // "emails" gives index 1.
    if (entry.is_null()) {
      return base::Error(fmt::format("null entry in \"{}\" at index {}", key, i));
    }
    TREL_RETURN_IF_ERROR(base::RequireObject(entry, key));
    T item;
    TREL_RETURN_IF_ERROR(decode(entry, &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Status::Ok();
}

Status DecodeEmail(const Json& v, Email* out) {
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "email", &out->email));
  return base::DecodeBool(v, "primary", &out->primary);
}

Status DecodePosixGroup(const Json& v, PosixGroup* out) {
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "name", &out->name));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(v, "gid", &out->gid));
  return base::DecodeBool(v, "managed", &out->managed);
}

Status DecodeGroup(const Json& v, Group* out) {
  return DecodeList(v, "posix_groups", &out->posix_groups, DecodePosixGroup);
}

// The order of these calls decides which failure wins: with a bad email and a bad group in one
// user, the email is reported.
Status DecodeUser(const Json& v, User* out) {
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "display_name", &out->display_name));
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "given_name", &out->given_name));
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "family_name", &out->family_name));
  TREL_RETURN_IF_ERROR(base::DecodeBool(v, "active", &out->active));
  TREL_RETURN_IF_ERROR(DecodeList(v, "emails", &out->emails, DecodeEmail));
  return DecodeList(v, "groups", &out->groups, DecodeGroup);
}

Status DecodePosixUser(const Json& v, PosixUser* out) {
  if (const Json* user = base::FindMember(v, "user"); user != nullptr && !user->is_null()) {
    TREL_RETURN_IF_ERROR(base::RequireObject(*user, "user"));
    TREL_RETURN_IF_ERROR(DecodeUser(*user, &out->user));
  }
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "username", &out->username));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(v, "uid", &out->uid));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(v, "gid", &out->gid));
  TREL_RETURN_IF_ERROR(base::DecodeString(v, "shell", &out->shell));
  return base::DecodeString(v, "home_dir", &out->home_dir);
}

}  // namespace

base::Result<PosixUsers> DecodePosixUsersFromDocument(std::string_view body) {
  base::Result<Json> doc = base::ParseJson(body);
  if (!doc.ok()) return doc.error();
  TREL_RETURN_IF_ERROR(base::RequireObject(*doc, "PosixUsers"));
  PosixUsers out;
  TREL_RETURN_IF_ERROR(DecodeList(*doc, "posix_users", &out.posix_users, DecodePosixUser));
  return out;
}

namespace {

// Searches depth first and stops at the first pair. Arrays have no names of their own, but their
// items are searched; scalars end the recursion with false.
bool NamesEqualWithoutCase(const Json& v) {
  if (v.is_array()) {
    for (const Json& item : v) {
      if (NamesEqualWithoutCase(item)) return true;
    }
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Names are sorted with upper case first, so twins need not be
    // neighbours.
    for (auto other = std::next(it); other != v.end(); ++other) {
      // Sorted, "UID" and "uid" can have "Username" between them, so each name is compared with
      // the later ones, not just the next.
      if (base::EqualFold(other.key(), it.key())) return true;
    }
    if (NamesEqualWithoutCase(it.value())) return true;
  }
  return false;
}

}  // namespace

bool HasNamesEqualWithoutCase(std::string_view body) {
  base::Result<Json> doc = base::ParseJson(body);
  return doc.ok() && NamesEqualWithoutCase(*doc);
}

std::string DescribePosixUsers(const PosixUsers& users) {
  std::string out;
  for (const PosixUser& u : users.posix_users) {
    // The debug format quotes strings and escapes line breaks, so a newline inside a name can't
    // pass for the end of a line.
    out += fmt::format("user {:?} uid={} gid={} shell={:?} home={:?}\n", u.username, u.uid, u.gid,
                       u.shell, u.home_dir);
    const User& d = u.user;
    out += fmt::format("  names {:?} {:?} {:?} active={}\n", d.display_name, d.given_name,
                       d.family_name, d.active);
    for (const Email& e : d.emails) out += fmt::format("  email {:?} {}\n", e.email, e.primary);
    for (const Group& g : d.groups) {
      // Written even for a group without posix groups, so that an empty group and a missing one
      // give different text.
      out += "  group\n";
      for (const PosixGroup& pg : g.posix_groups) {
        out += fmt::format("    posix {:?} {} {}\n", pg.name, pg.gid, pg.managed);
      }
    }
  }
  return out;
}

}  // namespace trel::userlist
