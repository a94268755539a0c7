// The changes of access between two snapshots of the access data file, in
// the words the daemon's log and the access journal use.
#ifndef TREL_ACCESSJOURNAL_CHANGES_H_
#define TREL_ACCESSJOURNAL_CHANGES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accessjournal/snapshot.h"

namespace trel::accessjournal {

// One change. Which members mean something depends on the event.
struct Change {
  enum class Event {
    kGroupCreated,     // group, to: "group developers created (gid 3001)"
    kGroupRemoved,     // group: "group developers removed"
    kGroupGidChanged,  // group, from, to: "gid of group developers changed from 3001 to 3002"
    kAccessGranted,    // user, to (the uid): "access granted to alice (uid 2001)"
    kAccessRevoked,    // user: "access revoked from bob"
    kUidChanged,       // user, from, to: "uid of dave changed from 2004 to 2009"
    kGidChanged,       // user, from, to: "gid of dave changed from 2004 to 2009"
    kHomeChanged,      // user, from_text, to_text: "home of dave changed from /a to /b"
    kShellChanged,     // user, from_text, to_text: "shell of dave changed from /a to /b"
    kSudoGranted,      // user: "sudo granted to carol"
    kSudoRevoked,      // user: "sudo revoked from carol"
    kMemberRemoved,    // user, group: "alice removed from group developers"
    kMemberAdded,      // user, group: "alice added to group developers"
  };
  Event event = Event::kAccessGranted;
  std::string user;
  std::string group;
  uint32_t from = 0;
  uint32_t to = 0;
  std::string from_text;
  std::string to_text;
  // Why the host does not serve what a grant (kAccessGranted, kSudoGranted,
  // kMemberAdded) gives, the lookup index leaving the user out ("name of a
  // local user"); empty: served. See MarkNotServed.
  std::string not_served;
};

// The change in words, as listed with Change::Event; a grant the host does
// not serve reads "access to alice (uid 2001) listed but not served: <why>",
// "sudo for carol listed but not served: <why>", "alice listed in group
// developers but not served: <why>".
std::string Describe(const Change& change);
// The event's name in the journal: "group_created", "group_removed",
// "group_gid_changed", "access_granted", "access_revoked", "uid_changed",
// "gid_changed", "home_changed", "shell_changed", "sudo_granted",
// "sudo_revoked", "group_member_removed", "group_member_added".
const char* EventName(Change::Event event);

// Calls `out` for each change from `before` to `after`, in a stable order:
// the managed groups' changes by group name, then each user's by user name
// (bytewise); a user's in the order of Change::Event, the groups they left
// or joined by name. A user who gains access also joins their groups (and
// gains sudo when a sudoer); one who loses it also leaves them. Memory
// beyond the snapshots stays that of one user.
void Compare(const Snapshot& before, const Snapshot& after,
             const std::function<void(const Change&)>& out);

// What one sync records: the first `limit` changes, the number of the rest,
// or, with no earlier snapshot, the counts of the first one.
struct Record {
  std::vector<Change> shown;
  size_t more = 0;  // changes beyond `shown`
  bool initial = false;
  size_t users = 0;  // of the new snapshot, for the initial line
  size_t sudoers = 0;

  bool empty() const { return !initial && shown.empty(); }
  // One line each: "initial access: N users, M sudoers" alone, or the
  // changes' words then "... and N more changes" when some were left out
  // (the noun singular for one: "1 user", "1 more change").
  std::vector<std::string> Lines() const;
  // The same as JSON lines (each ending in "\n"): {"time", "host_id",
  // "change", "event", then the event's members: "user", "group", "uid",
  // "gid", "from", "to" as they apply, and "served": false with "reason"
  // for a grant the host does not serve}. The initial line's event is
  // "initial_access" with "users" and "sudoers"; the count line's
  // "more_changes" with "count".
  std::string JsonLines(std::chrono::system_clock::time_point time,
                        const std::string& host_id) const;
};

inline constexpr size_t kMaxLinesPerSync = 100;

// The record of a sync from `before` (nullptr: none, the first sync) to
// `after`, for the log: the first `limit` changes in order of weight
// (access revoked, sudo revoked, access granted, sudo granted, then the
// rest), each weight in Compare's order, so that the users losing access
// are named even when thousands of other changes come with them. Holds at
// most `limit` changes of each weight.
Record MakeRecord(const Snapshot* before, const Snapshot& after, size_t limit = kMaxLinesPerSync);

// The journal's text of the same sync: the JSON line (Record::JsonLines) of
// every change in Compare's order, or the initial line without `before`,
// as long as they fit in `room` bytes. When they do not, the lines that fit
// with room to spare for one more are followed by a line of event
// "changes_not_recorded" with "count" (the changes left out) and the
// change "... and N more changes not recorded: the journal is full until
// it is rotated". Memory: the text, at most `room` bytes.
// Why the host does not serve a user, or empty when it does.
using NotServedReason = std::function<std::string(const std::string& user)>;

// With `reason`, the grants to users the host does not serve are marked as
// MarkNotServed marks them.
std::string JournalText(const Snapshot* before, const Snapshot& after,
                        std::chrono::system_clock::time_point time, const std::string& host_id,
                        size_t room, const NotServedReason& reason = {});
// Marks the grants of `record` to users the host does not serve:
// reason(user) gives why, or empty when the user is served.
void MarkNotServed(Record* record, const NotServedReason& reason);
void MarkNotServed(Change* change, const NotServedReason& reason);

}  // namespace trel::accessjournal

#endif  // TREL_ACCESSJOURNAL_CHANGES_H_
