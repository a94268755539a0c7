// The daemon's state file: what trel-ssh-metadata did last, for
// administrators and monitoring (`trel-ssh-ctl status`).
//
// The daemon replaces the file atomically after every sync. It is one JSON
// object with the members below, in this order, then the extra members in
// name order; times are UTC in RFC 3339 form with seconds
// ("2024-03-19T01:13:06Z"), null when unknown:
//
//   format                 1
//   version                the daemon's version ("0.25.2")
//   pid                    the daemon's process ID
//   started                when the daemon started
//   host_id                the host ID in use ("" while unknown)
//   server                 the registration server's base URL ("" while unknown)
//   sync_file              the access data file
//   sync_period_seconds    the period between syncs
//   last_attempt           when the last sync ended, null before the first
//   last_success           when the last successful sync ended
//   last_error             the last sync's error, null when it succeeded
//   users, sudoers, groups what the last successful sync wrote
//   changed                whether that sync changed the file's content
//   certificate            the identity certificate file, null while unknown
//   certificate_not_after  its expiry, null while unknown
//   reload_error           why the last reload (SIGHUP) was refused, null when
//                          it was taken or none was asked for
//   renew                  whether the daemon renews the identity certificate
//                          (null: a daemon that did not say)
//
// Members added later, each written only once the daemon has set it, in name
// order among the extra members: spool_waiting and spool_oldest_age_seconds
// (the session report backlog), not_modified (true when the last successful
// sync's lists both answered 304 Not Modified, so nothing was read), nss_file
// (the lookup index's path, "" when the daemon writes none), and from the last
// successful sync nss_users, nss_groups, nss_left_out (the index's counts),
// nss_left_out_entries (every entry left out: [{"name", "reason"}], in the
// index's order) and nss_error (why the index could not be written, null
// when it was).
//
// Readers ignore members they do not know, so later additions (extra) never
// break an older reader; a later member of another type is kept as an extra
// one. All functions are pure and thread-safe.
#ifndef TREL_STATEFILE_STATE_H_
#define TREL_STATEFILE_STATE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace trel::statefile {

// Where the daemon writes the file unless told otherwise: the unit's
// RuntimeDirectory=.
inline constexpr char kDefaultStateFile[] = "/run/trel-ssh-metadata/state.json";

inline constexpr int kStateFormat = 1;

// Times of the file: whole seconds of the system clock.
using Time = std::chrono::sys_seconds;

// An entry the lookup index left out, and why.
struct LeftOutEntry {
  std::string name;
  std::string reason;
  bool operator==(const LeftOutEntry&) const = default;
};

struct DaemonState {
  int format = kStateFormat;
  std::string version;
  int64_t pid = 0;
  std::optional<Time> started;
  std::string host_id;
  std::string server;
  std::string sync_file;
  double sync_period_seconds = 0;
  std::optional<Time> last_attempt;
  std::optional<Time> last_success;
  std::optional<std::string> last_error;
  uint64_t users = 0;
  uint64_t sudoers = 0;
  uint64_t groups = 0;
  bool changed = false;
  std::optional<std::string> certificate;
  std::optional<Time> certificate_not_after;
  std::optional<std::string> reload_error;
  std::optional<bool> renew;

  // The members added later: each absent (nullopt) until set; the two that
  // may be null hold nullopt inside when they are.
  std::optional<bool> not_modified;                        // not_modified
  std::optional<std::string> nss_file;                     // nss_file
  std::optional<int64_t> nss_users;                        // nss_users
  std::optional<int64_t> nss_groups;                       // nss_groups
  std::optional<int64_t> nss_left_out;                     // nss_left_out
  std::optional<std::optional<std::string>> nss_error;     // nss_error
  std::optional<int64_t> spool_waiting;                    // spool_waiting
  std::optional<std::optional<int64_t>> spool_oldest_age;  // spool_oldest_age_seconds

  // Members this version does not know, written after the others in name
  // order (the later members above among them); a reader keeps them here.
  // Every entry the lookup index left out (nss_left_out_entries).
  std::optional<std::vector<LeftOutEntry>> nss_left_out_entries;
  std::map<std::string, base::Json> extra;

  bool operator==(const DaemonState&) const = default;
};

// The document, with two-space indentation and no final newline.
std::string EncodeState(const DaemonState& state);
// The same object written as the next value of `w` (for documents that hold
// the state).
void WriteState(base::JsonWriter& w, const DaemonState& state);

// Reads a document. Errors: ParseJson's; "state file is not a JSON object";
// the decoders' type and range errors naming the member; "invalid time
// \"<text>\" in \"<member>\"".
base::Result<DaemonState> DecodeState(std::string_view text);

// The years a time of the file may have: the daemon never wrote an earlier
// one, and certificates end by 9999.
inline constexpr int kMinYear = 1970;

// "2024-03-19T01:13:06Z"; whole seconds, exact for years 1 to 9999.
std::string FormatTime(Time t);
// The inverse of FormatTime (exactly that form, "Z" included, no fraction),
// for years kMinYear to 9999. Errors: "invalid time \"<text>\"" (the text
// clipped as base::Clip does); "time \"<text>\" out of range (years 1970 to
// 9999)".
base::Result<Time> ParseTime(std::string_view text);

// The largest values ValidateState takes: the largest process ID the kernel
// can give, and the longest period the daemon's -sync-period takes (the
// largest whole number of seconds in 2^63-1 nanoseconds).
inline constexpr int64_t kMaxPid = 4194304;  // PID_MAX_LIMIT on 64-bit Linux
inline constexpr double kMaxSyncPeriodSeconds = 9223372036;

// Whether a decoded state can describe a running daemon: DecodeState takes
// any values of the right types, so that a state read back equals the one
// written; a reader that acts on them (`status`) checks them here. Errors:
// "pid <pid> is not a process ID" (0 when the file has none, as in "{}");
// "sync_period_seconds <v> out of range (0 to 9223372036)".
base::Status ValidateState(const DaemonState& state);

}  // namespace trel::statefile

#endif  // TREL_STATEFILE_STATE_H_
