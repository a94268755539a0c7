/*
 * Converts the daemon's state between DaemonState and its JSON text. WriteState writes the
 * standard members in a fixed order and then the later ones from LaterMembers; DecodeState reads
 * the standard ones by name and hands each remaining member to TakeLaterMember. What no field can
 * take is kept in `extra` and written back, so decoding and encoding again keeps members this code
 * does not know. A new standard member therefore needs its place in kKnown, WriteState and
 * DecodeState together, and a later one in LaterMembers and TakeLaterMember.
 */
#include "statefile/state.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/time_text.h"

namespace trel::statefile {

namespace {

// The members this version writes, in order; all others go to `extra`.
constexpr std::string_view kKnown[] = {
    "format",
    "version",
    "pid",
    "started",
    "host_id",
    "server",
    "sync_file",
    "sync_period_seconds",
    "last_attempt",
    "last_success",
    "last_error",
    "users",
    "sudoers",
    "groups",
    "changed",
    "certificate",
    "certificate_not_after",
    "reload_error",
    "renew",
};

// Copies a parsed value into the writer piece by piece, calling itself for nested objects and
// arrays, so that a kept member of whatever shape goes into the same output as the rest.
void WriteValue(base::JsonWriter& w, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object:
      w.BeginObject();
      for (const auto& [key, member] : v.items()) {
        w.Key(key);
        WriteValue(w, member);
      }
      w.EndObject();
      break;
    case base::Json::value_t::array:
      w.BeginArray();
      for (const base::Json& element : v) WriteValue(w, element);
      w.EndArray();
      break;
    case base::Json::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case base::Json::value_t::boolean: w.Bool(v.get<bool>()); break;
    // Unsigned and signed integers are separate cases: a number above the int64_t maximum, such as
    // 18446744073709551615, would not survive the signed one.
    case base::Json::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case base::Json::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    case base::Json::value_t::number_float: w.Double(v.get<double>()); break;
    default: w.Null(); break;
  }
}

// The later members that are set, as JSON, among `extra`: the members
// written after the standard ones, in name order.
std::map<std::string, base::Json> LaterMembers(const DaemonState& s) {
  // Starting from `extra` and assigning over it lets a set field win over a kept member of the
  // same name, and the map yields the names in sorted order.
  std::map<std::string, base::Json> m = s.extra;
  auto nullable = [](const auto& v) { return v ? base::Json(*v) : base::Json(nullptr); };
  if (s.not_modified) m["not_modified"] = *s.not_modified;
  if (s.nss_file) m["nss_file"] = *s.nss_file;
  if (s.nss_users) m["nss_users"] = *s.nss_users;
  if (s.nss_groups) m["nss_groups"] = *s.nss_groups;
  if (s.nss_left_out) m["nss_left_out"] = *s.nss_left_out;
  // Two levels: an unset outer optional leaves the member out, a set one with nothing inside
  // writes null.
  if (s.nss_error) m["nss_error"] = nullable(*s.nss_error);
  if (s.spool_waiting) m["spool_waiting"] = *s.spool_waiting;
  if (s.spool_oldest_age) m["spool_oldest_age_seconds"] = nullable(*s.spool_oldest_age);
  if (s.nss_left_out_entries) {
    // Made an array explicitly, since a default JSON value is null and an empty list must read
    // back as a list.
    base::Json entries = base::Json::array();
    for (const LeftOutEntry& e : *s.nss_left_out_entries) {
      entries.push_back(base::Json{{"name", e.name}, {"reason", e.reason}});
    }
    m["nss_left_out_entries"] = std::move(entries);
  }
  return m;
}

// Takes `value` into the later member named `key`; false when there is
// none of that name or the value is not of its type.
bool TakeLaterMember(const std::string& key, const base::Json& value, DaemonState* s) {
  auto integer = [&value](std::optional<int64_t>* out) {
    // True for signed and unsigned JSON integers but not for 3.0, which is a float and is refused.
    if (!value.is_number_integer()) return false;
    *out = value.get<int64_t>();
    return true;
  };
  if (key == "not_modified") {
    if (!value.is_boolean()) return false;
    s->not_modified = value.get<bool>();
    return true;
  }
  if (key == "nss_file") {
    if (!value.is_string()) return false;
    s->nss_file = value.get<std::string>();
    return true;
  }
  if (key == "nss_left_out_entries") {
    if (!value.is_array()) return false;
    // Collected apart and moved in only at the end: one malformed entry refuses the whole list,
    // which then stays in `extra` unaltered instead of half decoded.
    std::vector<LeftOutEntry> entries;
    for (const base::Json& e : value) {
      if (!e.is_object() || !e.contains("name") || !e.contains("reason") ||
          !e["name"].is_string() || !e["reason"].is_string()) {
        return false;
      }
      entries.push_back({e["name"].get<std::string>(), e["reason"].get<std::string>()});
    }
    s->nss_left_out_entries = std::move(entries);
    return true;
  }
  if (key == "nss_users") return integer(&s->nss_users);
  if (key == "nss_groups") return integer(&s->nss_groups);
  if (key == "nss_left_out") return integer(&s->nss_left_out);
  if (key == "nss_error") {
    if (value.is_null()) {
      // emplace sets the outer optional with an empty inner one; a plain assignment of
      // std::nullopt would clear the outer one, and the null would be lost when written again.
      s->nss_error.emplace(std::nullopt);
    } else if (value.is_string()) {
      s->nss_error.emplace(value.get<std::string>());
    } else {
      return false;
    }
    return true;
  }
  if (key == "spool_waiting") return integer(&s->spool_waiting);
  if (key == "spool_oldest_age_seconds") {
    if (value.is_null()) {
      s->spool_oldest_age.emplace(std::nullopt);
    } else if (value.is_number()) {
      // A fraction is accepted and cut: 12.7 is kept as 12.
      s->spool_oldest_age.emplace(value.get<int64_t>());
    } else {
      return false;
    }
    return true;
  }
  return false;
}

void WriteTime(base::JsonWriter& w, const std::optional<Time>& t) {
  if (t) {
    w.String(FormatTime(*t));
  } else {
    w.Null();
  }
}

void WriteText(base::JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

// The member named `key` (as base::FindMember finds it) when it is there and
// not null: the optional members below leave their field as it is otherwise.
const base::Json* Given(const base::Json& doc, std::string_view key) {
  const base::Json* v = base::FindMember(doc, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Leaves *out alone when the member is absent or null, so the field stays unset; a wrong type or
// an unreadable time is an error that names the member.
base::Status DecodeTime(const base::Json& doc, std::string_view key, std::optional<Time>* out) {
  const base::Json* v = Given(doc, key);
  if (v == nullptr) return base::Status::Ok();
  if (!v->is_string()) return base::TypeError(*v, key, "string");
  base::Result<Time> t = ParseTime(v->get_ref<const std::string&>());
  if (!t.ok()) return base::Error(fmt::format("{} in \"{}\"", t.error().Text(), key));
  *out = *t;
  return base::Status::Ok();
}

base::Status DecodeOptionalText(const base::Json& doc, std::string_view key,
                                std::optional<std::string>* out) {
  const base::Json* v = Given(doc, key);
  if (v == nullptr) return base::Status::Ok();
  if (!v->is_string()) return base::TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return base::Status::Ok();
}

base::Status DecodeDouble(const base::Json& doc, std::string_view key, double* out) {
  const base::Json* v = Given(doc, key);
  if (v == nullptr) return base::Status::Ok();
  if (!v->is_number()) return base::TypeError(*v, key, "float64");
  *out = v->get<double>();
  return base::Status::Ok();
}

}  // namespace

// Calendar arithmetic in whole seconds: a nanosecond clock would wrap
// before 1678 and after 2261, and certificates run to 9999.
std::string FormatTime(Time t) {
  // floor rounds towards the past where a cast would truncate, so the time of day is not negative
  // before 1970: -1 s gives 1969-12-31 and 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(t - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

base::Result<Time> ParseTime(std::string_view text) {
  const std::optional<Time> t = base::ParseRfc3339Seconds(text);
  if (!t) return base::Error(fmt::format("invalid time \"{}\"", base::Clip(text)));
  const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(*t));
  if (static_cast<int>(date.year()) < kMinYear) {
    return base::Error(fmt::format("time \"{}\" out of range (years {} to 9999)", text, kMinYear));
  }
  return *t;
}

// A separate step: neither EncodeState nor DecodeState calls it, so a caller that relies on these
// ranges has to call it.
base::Status ValidateState(const DaemonState& s) {
  if (s.pid <= 0 || s.pid > kMaxPid) {
    return base::Error(fmt::format("pid {} is not a process ID", s.pid));
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(s.sync_period_seconds >= 0 && s.sync_period_seconds <= kMaxSyncPeriodSeconds)) {
    return base::Error(fmt::format("sync_period_seconds {} out of range (0 to {})",
                                   s.sync_period_seconds, kMaxSyncPeriodSeconds));
  }
  return base::Status::Ok();
}

std::string EncodeState(const DaemonState& s) {
  base::JsonWriter w;
  WriteState(w, s);
  return std::move(w).Take();
}

// Writes one complete object at the writer's current position, which lets EncodeState and the JSON
// report share it. Standard members are written even when unset, with null for an empty optional,
// while later members appear only when set, so a reader can tell a state without such a member
// from one that holds null.
void WriteState(base::JsonWriter& w, const DaemonState& s) {
  w.BeginObject();
  w.Key("format");
  w.Int(s.format);
  w.Key("version");
  w.String(s.version);
  w.Key("pid");
  w.Int(s.pid);
  w.Key("started");
  WriteTime(w, s.started);
  w.Key("host_id");
  w.String(s.host_id);
  w.Key("server");
  w.String(s.server);
  w.Key("sync_file");
  w.String(s.sync_file);
  w.Key("sync_period_seconds");
  w.Double(s.sync_period_seconds);
  w.Key("last_attempt");
  WriteTime(w, s.last_attempt);
  w.Key("last_success");
  WriteTime(w, s.last_success);
  w.Key("last_error");
  WriteText(w, s.last_error);
  w.Key("users");
  w.Uint(s.users);
  w.Key("sudoers");
  w.Uint(s.sudoers);
  w.Key("groups");
  w.Uint(s.groups);
  w.Key("changed");
  w.Bool(s.changed);
  w.Key("certificate");
  WriteText(w, s.certificate);
  w.Key("certificate_not_after");
  WriteTime(w, s.certificate_not_after);
  w.Key("reload_error");
  WriteText(w, s.reload_error);
  w.Key("renew");
  if (s.renew) {
    w.Bool(*s.renew);
  } else {
    w.Null();
  }
  for (const auto& [key, value] : LaterMembers(s)) {
    w.Key(key);
    WriteValue(w, value);
  }
  w.EndObject();
}

// The first error ends the decoding and is returned in place of a state. Members are sought by
// name, so their order in the text does not matter.
base::Result<DaemonState> DecodeState(std::string_view text) {
  TREL_ASSIGN_OR_RETURN(const base::Json doc, base::ParseJson(text));
  if (!doc.is_object()) return base::Error("state file is not a JSON object");
  DaemonState s;
  TREL_RETURN_IF_ERROR(base::DecodeInteger(doc, "format", &s.format));
  TREL_RETURN_IF_ERROR(base::DecodeString(doc, "version", &s.version));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(doc, "pid", &s.pid));
  TREL_RETURN_IF_ERROR(DecodeTime(doc, "started", &s.started));
  TREL_RETURN_IF_ERROR(base::DecodeString(doc, "host_id", &s.host_id));
  TREL_RETURN_IF_ERROR(base::DecodeString(doc, "server", &s.server));
  TREL_RETURN_IF_ERROR(base::DecodeString(doc, "sync_file", &s.sync_file));
  TREL_RETURN_IF_ERROR(DecodeDouble(doc, "sync_period_seconds", &s.sync_period_seconds));
  TREL_RETURN_IF_ERROR(DecodeTime(doc, "last_attempt", &s.last_attempt));
  TREL_RETURN_IF_ERROR(DecodeTime(doc, "last_success", &s.last_success));
  TREL_RETURN_IF_ERROR(DecodeOptionalText(doc, "last_error", &s.last_error));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(doc, "users", &s.users));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(doc, "sudoers", &s.sudoers));
  TREL_RETURN_IF_ERROR(base::DecodeInteger(doc, "groups", &s.groups));
  TREL_RETURN_IF_ERROR(base::DecodeBool(doc, "changed", &s.changed));
  TREL_RETURN_IF_ERROR(DecodeOptionalText(doc, "certificate", &s.certificate));
  TREL_RETURN_IF_ERROR(DecodeTime(doc, "certificate_not_after", &s.certificate_not_after));
  TREL_RETURN_IF_ERROR(DecodeOptionalText(doc, "reload_error", &s.reload_error));
  // An absent or null member leaves `renew` unset, which stays distinct from an explicit false.
  if (const base::Json* renew = Given(doc, "renew")) {
    if (!renew->is_boolean()) return base::TypeError(*renew, "renew", "bool");
    s.renew = renew->get<bool>();
  }
  // A standard name missing from kKnown would land in `extra` here and be written twice by
  // WriteState. A later member of the wrong type is no error: "nss_users":"7" is refused by
  // TakeLaterMember, kept in `extra` as a string and written back as it came.
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (std::string_view k : kKnown) known = known || k == key;
    if (!known && !TakeLaterMember(key, value, &s)) s.extra[key] = value;
  }
  return s;
}

}  // namespace trel::statefile
