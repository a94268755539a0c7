/*
 * Finds what changed between two snapshots of the access data and puts it into words for the log
 * and JSON lines for the journal. Compare walks both snapshots in step and hands each difference
 * to a callback as a Change. MakeRecord keeps a bounded choice of them, weightiest first, while
 * JournalText turns each into a JSON line at once and stops adding at a byte budget. Both paths
 * take their wording from Describe, so a Change must pass through MarkNotServed before it is
 * worded. The walks rely on groups, accounts and membership lists being sorted by name.
 */
#include "accessjournal/changes.h"

#include <fmt/format.h>

#include "base/count_text.h"
#include "base/json_writer.h"
#include "base/time_text.h"

namespace trel::accessjournal {

using Event = Change::Event;

// A not_served text rewords only the three grants; with another event the first switch is left by
// its default and the second gives the usual words.
std::string Describe(const Change& c) {
  if (!c.not_served.empty()) {
    switch (c.event) {
      case Event::kAccessGranted:
        return fmt::format("access to {} (uid {}) listed but not served: {}", c.user, c.to,
                           c.not_served);
      case Event::kSudoGranted:
        return fmt::format("sudo for {} listed but not served: {}", c.user, c.not_served);
      case Event::kMemberAdded:
        return fmt::format("{} listed in group {} but not served: {}", c.user, c.group,
                           c.not_served);
      default: break;
    }
  }
  switch (c.event) {
    case Event::kGroupCreated: return fmt::format("group {} created (gid {})", c.group, c.to);
    case Event::kGroupRemoved: return fmt::format("group {} removed", c.group);
    case Event::kGroupGidChanged:
      return fmt::format("gid of group {} changed from {} to {}", c.group, c.from, c.to);
    case Event::kAccessGranted: return fmt::format("access granted to {} (uid {})", c.user, c.to);
    case Event::kAccessRevoked: return fmt::format("access revoked from {}", c.user);
    case Event::kUidChanged:
      return fmt::format("uid of {} changed from {} to {}", c.user, c.from, c.to);
    case Event::kGidChanged:
      return fmt::format("gid of {} changed from {} to {}", c.user, c.from, c.to);
    case Event::kHomeChanged:
      return fmt::format("home of {} changed from {} to {}", c.user, c.from_text, c.to_text);
    case Event::kShellChanged:
      return fmt::format("shell of {} changed from {} to {}", c.user, c.from_text, c.to_text);
    case Event::kSudoGranted: return fmt::format("sudo granted to {}", c.user);
    case Event::kSudoRevoked: return fmt::format("sudo revoked from {}", c.user);
    case Event::kMemberRemoved: return fmt::format("{} removed from group {}", c.user, c.group);
    case Event::kMemberAdded: return fmt::format("{} added to group {}", c.user, c.group);
  }
  // Reached only by a value that is no enumerator. The switch above has no default, so a compiler
  // can warn when a new event is left without words.
  return "";
}

// Journal readers match on these strings, so they are part of its format. The name does not depend
// on not_served: a grant that is not served is still "access_granted", told apart by its "served"
// member.
const char* EventName(Event e) {
  switch (e) {
    case Event::kGroupCreated: return "group_created";
    case Event::kGroupRemoved: return "group_removed";
    case Event::kGroupGidChanged: return "group_gid_changed";
    case Event::kAccessGranted: return "access_granted";
    case Event::kAccessRevoked: return "access_revoked";
    case Event::kUidChanged: return "uid_changed";
    case Event::kGidChanged: return "gid_changed";
    case Event::kHomeChanged: return "home_changed";
    case Event::kShellChanged: return "shell_changed";
    case Event::kSudoGranted: return "sudo_granted";
    case Event::kSudoRevoked: return "sudo_revoked";
    case Event::kMemberRemoved: return "group_member_removed";
    case Event::kMemberAdded: return "group_member_added";
  }
  return "";
}

namespace {

using Emit = std::function<void(const Change&)>;

// A merge of two lists sorted by name: the smaller name exists on one side only, equal names are
// the same group. Before {a, c} and after {b, c} give a removed, b created, then one comparison of
// the gids of c. An unsorted list would show up as false removals and creations.
void CompareGroups(const std::vector<Snapshot::Group>& before,
                   const std::vector<Snapshot::Group>& after, const Emit& out) {
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    Change c;
    // The end of `after` is tested first, so that after[j] is read only while j is in range; the
    // next branch guards before[i] the same way.
    if (j == after.size() || (i < before.size() && before[i].name < after[j].name)) {
      c.event = Event::kGroupRemoved;
      c.group = before[i++].name;
      out(c);
    } else if (i == before.size() || after[j].name < before[i].name) {
      c.event = Event::kGroupCreated;
      c.group = after[j].name;
      // j moves on with the last read of the element; moving it at the name would take the gid of
      // the next group.
      c.to = after[j++].gid;
      out(c);
    } else {
      if (before[i].gid != after[j].gid) {
        c.event = Event::kGroupGidChanged;
        c.group = after[j].name;
        c.from = before[i].gid;
        c.to = after[j].gid;
        out(c);
      }
      ++i;
      ++j;
    }
  }
}

// One user's changes; a side that is null is the user without access.
void CompareUser(const Snapshot::Account* was, const Snapshot::Account* is, const Emit& out) {
  // One Change serves all of the user's events, so values set for an earlier one stay in it: a
  // shell change after a uid change still carries both uids. Consumers must read only the members
  // that belong to the event.
  Change c;
  c.user = std::string(is != nullptr ? is->name : was->name);
  auto emit = [&](Event e) {
    c.event = e;
    out(c);
  };
  // A new user is reported with the uid alone; gid, home and shell are compared only when both
  // sides exist.
  if (was == nullptr) {
    c.to = is->uid;
    emit(Event::kAccessGranted);
  } else if (is == nullptr) {
    emit(Event::kAccessRevoked);
  } else {
    if (was->uid != is->uid) {
      c.from = was->uid;
      c.to = is->uid;
      emit(Event::kUidChanged);
    }
    if (was->gid != is->gid) {
      c.from = was->gid;
      c.to = is->gid;
      emit(Event::kGidChanged);
    }
    if (was->home != is->home) {
      c.from_text = std::string(was->home);
      c.to_text = std::string(is->home);
      emit(Event::kHomeChanged);
    }
    if (was->shell != is->shell) {
      c.from_text = std::string(was->shell);
      c.to_text = std::string(is->shell);
      emit(Event::kShellChanged);
    }
  }
  // A missing side counts as no sudo and no groups, so gaining or losing access brings the sudo
  // and membership events along without cases of their own.
  const bool sudo_was = was != nullptr && was->sudo;
  const bool sudo_is = is != nullptr && is->sudo;
  if (sudo_was != sudo_is) emit(sudo_is ? Event::kSudoGranted : Event::kSudoRevoked);
  // A named empty list lets both references below bind without copying a user's groups.
  static const std::vector<std::string_view> kNone;
  const std::vector<std::string_view>& left = was != nullptr ? was->groups : kNone;
  const std::vector<std::string_view>& right = is != nullptr ? is->groups : kNone;
  if (left == right) return;
  // Both sorted: first the groups left, then those joined, each by name.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass repeats the whole merge and emits one kind only. From {b} to {a}, a single walk
    // would report a joined before b left; two passes give b left, then a joined.
    size_t i = 0, j = 0;
    while (i < left.size() || j < right.size()) {
      if (j == right.size() || (i < left.size() && left[i] < right[j])) {
        if (pass == 0) {
          c.group = std::string(left[i]);
          emit(Event::kMemberRemoved);
        }
        ++i;
      } else if (i == left.size() || right[j] < left[i]) {
        if (pass == 1) {
          c.group = std::string(right[j]);
          emit(Event::kMemberAdded);
        }
        ++j;
      } else {
        ++i;
        ++j;
      }
    }
  }
}

}  // namespace

void Compare(const Snapshot& before, const Snapshot& after, const Emit& out) {
  CompareGroups(before.groups(), after.groups(), out);
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    // Both ends are handled before the names are compared, as account() may only be asked for an
    // index below size().
    if (j == after.size()) {
      const Snapshot::Account was = before.account(i++);
      CompareUser(&was, nullptr, out);
      continue;
    }
    if (i == before.size()) {
      const Snapshot::Account is = after.account(j++);
      CompareUser(nullptr, &is, out);
      continue;
    }
    const Snapshot::Account was = before.account(i);
    const Snapshot::Account is = after.account(j);
    // Users are matched by name alone, so a renamed user comes out as one user revoked and another
    // granted, even with the same uid.
    if (was.name < is.name) {
      CompareUser(&was, nullptr, out);
      ++i;
    } else if (is.name < was.name) {
      CompareUser(nullptr, &is, out);
      ++j;
    } else {
      CompareUser(&was, &is, out);
      ++i;
      ++j;
    }
  }
}

namespace {

// The order of weight of the log's lines: what takes access away first
// (an auditor looks for it, and a mass revocation must name the users),
// then what gives it, then the rest.
size_t Weight(Event e) {
  switch (e) {
    case Event::kAccessRevoked: return 0;
    case Event::kSudoRevoked: return 1;
    case Event::kAccessGranted: return 2;
    case Event::kSudoGranted: return 3;
    default: return 4;
  }
}
// Weight's result indexes an array of this size, so it must stay one above the largest weight
// returned.
constexpr size_t kWeights = 5;

}  // namespace

Record MakeRecord(const Snapshot* before, const Snapshot& after, size_t limit) {
  Record r;
  r.users = after.users();
  r.sudoers = after.sudoers();
  if (before == nullptr) {
    r.initial = true;
    return r;
  }
  // The first `limit` of each weight, in Compare's order: enough for the
  // first `limit` of all, whatever the weights of the rest.
  std::vector<Change> kept[kWeights];
  size_t total = 0;
  // Every change is counted, but a full bucket copies no more, which bounds the memory by the
  // limit and not by the size of the sync.
  Compare(*before, after, [&kept, &total, limit](const Change& c) {
    ++total;
    std::vector<Change>& bucket = kept[Weight(c.event)];
    if (bucket.size() < limit) bucket.push_back(c);
  });
  // With a limit of 2 and the changes uid changed, access granted, access revoked, the buckets
  // yield the revocation and the grant, and `more` becomes 1. The break leaves one bucket only;
  // the later ones stop at their first change in the same way.
  for (std::vector<Change>& bucket : kept) {
    for (Change& c : bucket) {
      if (r.shown.size() == limit) break;
      r.shown.push_back(std::move(c));
    }
  }
  r.more = total - r.shown.size();
  return r;
}

std::string JournalText(const Snapshot* before, const Snapshot& after,
                        std::chrono::system_clock::time_point time, const std::string& host_id,
                        size_t room, const NotServedReason& reason) {
  if (before == nullptr) return MakeRecord(nullptr, after).JsonLines(time, host_id);
  // The last line, saying how many changes did not fit, needs its room:
  // once a change does not fit, the text goes back to the last point that
  // left that much.
  constexpr size_t kLastLine = 512;
  std::string out;
  size_t count = 0;
  size_t safe_size = 0;
  size_t safe_count = 0;
  size_t dropped = 0;
  // A Record of a single change, reused for each line: `initial` stays false and `more` zero, so
  // JsonLines gives exactly one line.
  Record one;
  one.shown.resize(1);
  Compare(*before, after, [&](const Change& c) {
    // After the first change that does not fit, the rest are only counted. A shorter one that
    // would still fit is not taken, so the journal holds an unbroken run from the start of
    // Compare's order.
    if (dropped > 0) {
      ++dropped;
      return;
    }
    one.shown[0] = c;
    if (reason) MarkNotServed(&one.shown[0], reason);
    const std::string line = one.JsonLines(time, host_id);
    if (out.size() + line.size() > room) {
      // The lines cut back plus the one that did not fit.
      dropped = count - safe_count + 1;
      out.resize(safe_size);
      return;
    }
    out += line;
    ++count;
    if (out.size() + kLastLine <= room) {
      safe_size = out.size();
      safe_count = count;
    }
  });
  if (dropped > 0) {
    base::JsonWriter w(base::JsonWriter::Layout::kCompact);
    w.BeginObject();
    w.Key("time");
    w.String(base::FormatTime(time, base::TimeLayout::kRfc3339Fraction));
    w.Key("host_id");
    w.String(host_id);
    w.Key("change");
    w.String(fmt::format("... and {} not recorded: the journal is full until it is rotated",
                         base::CountOf(dropped, "more change")));
    w.Key("event");
    w.String("changes_not_recorded");
    w.Key("count");
    w.Uint(dropped);
    w.EndObject();
    out += w.str();
    out += '\n';
  }
  // Empty when nothing changed, which AppendToJournalWith takes as nothing to write.
  return out;
}

namespace {

std::string InitialLine(const Record& r) {
  return fmt::format("initial access: {}, {}", base::CountOf(r.users, "user"),
                     base::CountOf(r.sudoers, "sudoer"));
}

std::string MoreLine(const Record& r) {
  return "... and " + base::CountOf(r.more, "more change", "more changes");
}

}  // namespace

std::vector<std::string> Record::Lines() const {
  std::vector<std::string> lines;
  if (initial) {
    lines.push_back(InitialLine(*this));
    return lines;
  }
  for (const Change& c : shown) lines.push_back(Describe(c));
  if (more > 0) lines.push_back(MoreLine(*this));
  return lines;
}

std::string Record::JsonLines(std::chrono::system_clock::time_point time,
                              const std::string& host_id) const {
  const std::string when = base::FormatTime(time, base::TimeLayout::kRfc3339Fraction);
  std::string out;
  // Writes the members common to all lines, then lets `members` add those of the event before the
  // object is closed, so the common ones come first in each line.
  auto line = [&](const std::string& words, const char* event,
                  const std::function<void(base::JsonWriter&)>& members) {
    base::JsonWriter w(base::JsonWriter::Layout::kCompact);
    w.BeginObject();
    w.Key("time");
    w.String(when);
    w.Key("host_id");
    w.String(host_id);
    w.Key("change");
    w.String(words);
    w.Key("event");
    w.String(event);
    members(w);
    w.EndObject();
    out += w.str();
    out += '\n';
  };
  if (initial) {
    line(InitialLine(*this), "initial_access", [this](base::JsonWriter& w) {
      w.Key("users");
      w.Uint(users);
      w.Key("sudoers");
      w.Uint(sudoers);
    });
    return out;
  }
  for (const Change& c : shown) {
    line(Describe(c), EventName(c.event), [&c](base::JsonWriter& w) {
      // Group events leave the user empty, and their lines then have no "user" member.
      if (!c.user.empty()) {
        w.Key("user");
        w.String(c.user);
      }
      if (!c.not_served.empty()) {
        w.Key("served");
        w.Bool(false);
        w.Key("reason");
        w.String(c.not_served);
      }
      switch (c.event) {
        case Event::kGroupCreated:
          w.Key("group");
          w.String(c.group);
          w.Key("gid");
          w.Uint(c.to);
          break;
        case Event::kGroupRemoved:
        case Event::kMemberAdded:
        case Event::kMemberRemoved:
          w.Key("group");
          w.String(c.group);
          break;
        // Adds the group's name, then shares the numeric "from" and "to" with the uid and gid
        // changes below.
        case Event::kGroupGidChanged:
          w.Key("group");
          w.String(c.group);
          [[fallthrough]];
        case Event::kUidChanged:
        case Event::kGidChanged:
          w.Key("from");
          w.Uint(c.from);
          w.Key("to");
          w.Uint(c.to);
          break;
        case Event::kHomeChanged:
        case Event::kShellChanged:
          w.Key("from");
          w.String(c.from_text);
          w.Key("to");
          w.String(c.to_text);
          break;
        case Event::kAccessGranted:
          w.Key("uid");
          w.Uint(c.to);
          break;
        case Event::kAccessRevoked:
        case Event::kSudoGranted:
        case Event::kSudoRevoked: break;
      }
    });
  }
  if (more > 0) {
    line(MoreLine(*this), "more_changes", [this](base::JsonWriter& w) {
      w.Key("count");
      w.Uint(more);
    });
  }
  return out;
}

// Other events are left untouched and `reason` is not asked about them. It must hold a function,
// since calling an empty std::function throws; JournalText tests for that before it calls here.
void MarkNotServed(Change* change, const NotServedReason& reason) {
  if (change->event == Event::kAccessGranted || change->event == Event::kSudoGranted ||
      change->event == Event::kMemberAdded) {
    change->not_served = reason(change->user);
  }
}

// Only the changes kept in `shown` are marked, so `reason` is not called for those counted in
// `more`.
void MarkNotServed(Record* record, const NotServedReason& reason) {
  for (Change& c : record->shown) MarkNotServed(&c, reason);
}

}  // namespace trel::accessjournal
