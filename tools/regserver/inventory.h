// The server's inventory: registered hosts and open login sessions, kept in
// memory and in one JSON file that is rewritten whole and atomically after
// every change, so a reader (or a crash) never sees half an update.
//
// File format (two-space indent, hosts ordered by ID, sessions in the order
// they were opened; empty optional session members are left out):
//   {
//     "hosts": {
//       "<host ID>": {"hostname": "", "bastion": "", "is-bastion": false, "tags": ["k=v"]}
//     },
//     "sessions": [
//       {"host": "", "user": "", "timestamp": "", "boot_id": "", "session_id": "",
//        "tty": "", "remote_host": "", "remote_user": "", "substitute": false}
//     ]
//   }
#ifndef TREL_TOOLS_REGSERVER_INVENTORY_H_
#define TREL_TOOLS_REGSERVER_INVENTORY_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace trel::regserver {

struct HostRecord {
  std::string hostname;
  std::string bastion;
  bool is_bastion = false;
  std::vector<std::string> tags;  // "key=value", in the order sent

  friend bool operator==(const HostRecord&, const HostRecord&) = default;
};

struct SessionRecord {
  std::string host;
  std::string user;
  std::string timestamp;
  std::string boot_id;
  std::string session_id;
  std::string tty;
  std::string remote_host;
  std::string remote_user;
  bool substitute = false;  // reported on the substitute route

  // Whether `other` names the same login session: same boot, kernel session,
  // user and route. The host is not compared: a close may carry none.
  bool SameSession(const SessionRecord& other) const;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct InventoryState {
  std::map<std::string, HostRecord> hosts;
  std::vector<SessionRecord> sessions;

  friend bool operator==(const InventoryState&, const InventoryState&) = default;
};

// The file text for `state`, with a final newline.
std::string EncodeInventory(const InventoryState& state);
// Parses a file written by EncodeInventory. Keys are matched as everywhere in
// the system (exact, else without regard to case); wrong types are errors.
base::Result<InventoryState> DecodeInventory(std::string_view text);

// Thread-safe: every operation takes the store's lock, and a change is kept
// in memory only once the file holding it has been written.
class Inventory {
 public:
  // Loads `path` when it exists; a missing file is an empty inventory.
  // Errors: the read error, or "error parsing <path>: ...".
  static base::Result<std::unique_ptr<Inventory>> Open(std::string path);

  // Adds or replaces the host.
  base::Status PutHost(const std::string& id, HostRecord record);
  // false when the host was not registered (nothing is written then).
  base::Result<bool> DeleteHost(const std::string& id);
  // Records an opened session, replacing an earlier report of the same one.
  base::Status OpenSession(SessionRecord record);
  // Removes the matching open session; false when there is none.
  base::Result<bool> CloseSession(const SessionRecord& record);

  InventoryState Snapshot() const;

 private:
  Inventory(std::string path, InventoryState state)
      : path_(std::move(path)), state_(std::move(state)) {}
  // Writes `next` and makes it current. Caller holds mu_.
  base::Status Commit(InventoryState next);

  const std::string path_;
  mutable std::mutex mu_;
  InventoryState state_;
};

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_INVENTORY_H_
