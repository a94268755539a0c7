/*
 * Holds hosts and sessions in memory and mirrors them to a JSON file. Open loads the file through
 * DecodeInventory; after that the file is only written, never read again. Each change takes the
 * lock, edits a copy of the state and hands it to Commit, which writes the text from
 * EncodeInventory before replacing the current state. A failed write therefore leaves memory as it
 * was, and the caller gets the error.
 */
#include "regserver/inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_writer.h"

namespace trel::regserver {

namespace {

// Leaves out the member, key included, when the value is empty. Only tty, remote_host and
// remote_user go through here; the other strings are written even when empty.
void WriteOptional(base::JsonWriter& w, const char* key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

// Fills `out` member by member, so after an error it may be half filled; DecodeInventory then
// drops the record.
base::Status DecodeHost(const base::Json& obj, HostRecord* out) {
  TREL_RETURN_IF_ERROR(base::RequireObject(obj, "host"));
  TREL_RETURN_IF_ERROR(base::DecodeString(obj, "hostname", &out->hostname));
  TREL_RETURN_IF_ERROR(base::DecodeString(obj, "bastion", &out->bastion));
  TREL_RETURN_IF_ERROR(base::DecodeBool(obj, "is-bastion", &out->is_bastion));
  const base::Json* tags = base::FindMember(obj, "tags");
  // Absent or null tags mean an empty list, but a null inside the list is a type error like any
  // other non-string.
  if (tags == nullptr || tags->is_null()) return base::Status::Ok();
  if (!tags->is_array()) return base::TypeError(*tags, "tags", "[]string");
  for (const auto& t : *tags) {
    if (!t.is_string()) return base::TypeError(t, "tags", "string");
    out->tags.push_back(t.get<std::string>());
  }
  return base::Status::Ok();
}

base::Status DecodeSession(const base::Json& obj, SessionRecord* out) {
  TREL_RETURN_IF_ERROR(base::RequireObject(obj, "session"));
  // Pairs each JSON name with its destination. A new string member needs a row here and a matching
  // write in EncodeInventory, or it is lost on the next load.
  const std::pair<const char*, std::string*> fields[] = {
      {"host", &out->host},
      {"user", &out->user},
      {"timestamp", &out->timestamp},
      {"boot_id", &out->boot_id},
      {"session_id", &out->session_id},
      {"tty", &out->tty},
      {"remote_host", &out->remote_host},
      {"remote_user", &out->remote_user},
  };
  for (const auto& [key, dst] : fields) {
    TREL_RETURN_IF_ERROR(base::DecodeString(obj, key, dst));
  }
  return base::DecodeBool(obj, "substitute", &out->substitute);
}

}  // namespace

// The timestamp, tty and remote members are not compared either, so a repeated report with a later
// timestamp still matches. The same boot, session and user with `substitute` false and true are
// two sessions.
bool SessionRecord::SameSession(const SessionRecord& other) const {
  return boot_id == other.boot_id && session_id == other.session_id && user == other.user &&
         substitute == other.substitute;
}

// The output depends on the state alone: hosts come in the map's key order and sessions in vector
// order, so equal states give identical text.
std::string EncodeInventory(const InventoryState& state) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("hosts");
  w.BeginObject();
  for (const auto& [id, host] : state.hosts) {
    w.Key(id);
    w.BeginObject();
    w.Key("hostname");
    w.String(host.hostname);
    w.Key("bastion");
    w.String(host.bastion);
    w.Key("is-bastion");
    w.Bool(host.is_bastion);
    w.Key("tags");
    w.BeginArray();
    for (const auto& t : host.tags) w.String(t);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.Key("sessions");
  w.BeginArray();
  for (const auto& s : state.sessions) {
    w.BeginObject();
    w.Key("host");
    w.String(s.host);
    w.Key("user");
    w.String(s.user);
    w.Key("timestamp");
    w.String(s.timestamp);
    w.Key("boot_id");
    w.String(s.boot_id);
    w.Key("session_id");
    w.String(s.session_id);
    WriteOptional(w, "tty", s.tty);
    WriteOptional(w, "remote_host", s.remote_host);
    WriteOptional(w, "remote_user", s.remote_user);
    w.Key("substitute");
    w.Bool(s.substitute);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Take() + "\n";
}

// Builds the result in a local, so an error anywhere yields no partial inventory. A missing or
// null "hosts" or "sessions" leaves that part empty, while one bad record fails the whole text.
base::Result<InventoryState> DecodeInventory(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  TREL_RETURN_IF_ERROR(base::RequireObject(*doc, "inventory"));
  InventoryState state;
  if (const base::Json* hosts = base::FindMember(*doc, "hosts"); hosts && !hosts->is_null()) {
    if (!hosts->is_object()) return base::TypeError(*hosts, "hosts", "object");
    for (const auto& [id, value] : hosts->items()) {
      HostRecord rec;
      TREL_RETURN_IF_ERROR(DecodeHost(value, &rec));
      state.hosts[id] = std::move(rec);
    }
  }
  if (const base::Json* sessions = base::FindMember(*doc, "sessions");
      sessions && !sessions->is_null()) {
    if (!sessions->is_array()) return base::TypeError(*sessions, "sessions", "array");
    for (const auto& value : *sessions) {
      SessionRecord rec;
      TREL_RETURN_IF_ERROR(DecodeSession(value, &rec));
      state.sessions.push_back(std::move(rec));
    }
  }
  return state;
}

base::Result<std::unique_ptr<Inventory>> Inventory::Open(std::string path) {
  InventoryState state;
  auto text = base::ReadFile(path);
  if (text.ok()) {
    auto decoded = DecodeInventory(*text);
    if (!decoded.ok())
      return base::Error::Wrap(fmt::format("error parsing {}", path), decoded.error());
    state = std::move(*decoded);
  } else if (text.error().sys_errno() != ENOENT) {
    return text.error();
  }
  return std::unique_ptr<Inventory>(new Inventory(std::move(path), std::move(state)));
}

base::Status Inventory::Commit(InventoryState next) {
  // The write must come before the assignment: in the other order a failed write would leave
  // memory ahead of the file.
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(path_, EncodeInventory(next), 0644));
  state_ = std::move(next);
  return base::Status::Ok();
}

base::Status Inventory::PutHost(const std::string& id, HostRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  InventoryState next = state_;
  // Replaces the whole record, tags included; nothing is merged from the earlier one.
  next.hosts[id] = std::move(record);
  return Commit(std::move(next));
}

base::Result<bool> Inventory::DeleteHost(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before copying, so an unknown ID costs no write. Sessions that name the host are left
  // in place when it is deleted.
  if (state_.hosts.count(id) == 0) return false;
  InventoryState next = state_;
  next.hosts.erase(id);
  TREL_RETURN_IF_ERROR(Commit(std::move(next)));
  return true;
}

base::Status Inventory::OpenSession(SessionRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  InventoryState next = state_;
  // The search runs on the copy, so a match can be overwritten there directly. It keeps its
  // position in the list; only a new session goes to the end.
  auto it = std::find_if(next.sessions.begin(), next.sessions.end(),
                         [&](const SessionRecord& s) { return s.SameSession(record); });
  if (it != next.sessions.end()) {
    *it = std::move(record);
  } else {
    next.sessions.push_back(std::move(record));
  }
  return Commit(std::move(next));
}

base::Result<bool> Inventory::CloseSession(const SessionRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(state_.sessions.begin(), state_.sessions.end(),
                         [&](const SessionRecord& s) { return s.SameSession(record); });
  if (it == state_.sessions.end()) return false;
  InventoryState next = state_;
  // The iterator belongs to state_, so its offset is applied to the copy: a match at index 2
  // erases next.sessions[2]. This holds because the lock is kept from the search to the commit.
  next.sessions.erase(next.sessions.begin() + (it - state_.sessions.begin()));
  TREL_RETURN_IF_ERROR(Commit(std::move(next)));
  return true;
}

// Returns a copy made under the lock, so the caller can read it at leisure while other threads
// change the inventory.
InventoryState Inventory::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

}  // namespace trel::regserver
