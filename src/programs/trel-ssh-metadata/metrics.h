// The daemon's metrics for Prometheus: a text file in the exposition format
// that node_exporter's textfile collector serves, written after each sync.
//
// The file (names and units as Prometheus's conventions ask; one # HELP and
// one # TYPE line for each metric; times as Unix seconds):
//
//   trel_ssh_build_info{version}                     gauge, 1
//   trel_ssh_sync_period_seconds                     gauge
//   trel_ssh_sync_last_attempt_timestamp_seconds     gauge, when the last sync ended
//   trel_ssh_sync_last_success_timestamp_seconds     gauge, 0 before the first success
//   trel_ssh_sync_duration_seconds                   gauge, the last sync's
//   trel_ssh_sync_failures_total{kind}               counter; kind: identity, server,
//                                                    data, other (FailureKind)
//   trel_ssh_users, trel_ssh_sudoers, trel_ssh_groups gauges, the last successful sync's
//   trel_ssh_index_users, trel_ssh_index_groups,
//   trel_ssh_index_left_out                          gauges, the lookup index's (when one is
//   written) trel_ssh_index_last_write_timestamp_seconds      gauge, the index file's modification
//   time trel_ssh_spool_waiting                           gauge, session reports waiting
//   trel_ssh_spool_delivered_total                   counter, session reports delivered
//   trel_ssh_access_changes_total{event}             counter, the access journal's
//                                                    lines by event (accessjournal's names,
//                                                    initial_access and more_changes included)
//   trel_ssh_certificate_expiry_timestamp_seconds    gauge, the identity certificate's not-after
//
// A metric whose value is unknown (no index written, no drain yet, no
// certificate read) is left out of the file. Counters count from the
// daemon's start, as Prometheus expects of counters (a restart resets them).
//
// Thread-compatible: one object belongs to the syncs' thread.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_METRICS_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_METRICS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/temp_files.h"

namespace trel::metadata_daemon {

// Where the daemon writes the file unless told otherwise, when that
// directory exists (Debian's prometheus-node-exporter reads it).
inline constexpr char kDefaultMetricsDir[] = "/var/lib/prometheus/node-exporter";
inline constexpr char kDefaultMetricsFile[] = "/var/lib/prometheus/node-exporter/trel-ssh.prom";

// The file the daemon writes for the -metrics-file value `option`: `option`
// itself, except that the default names nothing ("") while kDefaultMetricsDir
// does not exist.
std::string MetricsFileFor(const std::string& option);

// The kind of a failed sync, from its error text: "identity" (the identity
// client, record, certificate or host ID could not be had), "server" (the
// request failed or was answered with an error status), "data" (the lists
// could not be read or were too large), "other" (writing, memory, ...).
std::string_view FailureKind(std::string_view error);

// What one sync tells the metrics.
struct SyncSample {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  std::optional<std::string> error;  // the sync's; none when it succeeded
  uint64_t users = 0, sudoers = 0, groups = 0;
  // The lookup index's counts and modification time; none when no index was
  // written.
  std::optional<uint64_t> index_users, index_groups, index_left_out;
  std::optional<std::chrono::system_clock::time_point> index_written;
  // The spool after the drain that followed the sync; none when it did
  // not run or failed.
  std::optional<uint64_t> spool_waiting;
  uint64_t spool_delivered = 0;
  std::map<std::string, uint64_t> changes;  // journal lines of this sync by event
  std::optional<std::chrono::system_clock::time_point> certificate_not_after;
};

class Metrics {
 public:
  // `version` for build_info; `period` the sync period.
  Metrics(std::string version, std::chrono::nanoseconds period);

  // Takes one sync's sample into the gauges and counters.
  void Add(const SyncSample& sample);

  // The file's text as it stands.
  std::string Render() const;

  // Writes Render() to `path`, replaced atomically (a temporary file beside
  // it renamed into place, recorded in `temps` while it exists), mode 0644.
  // Errors: base::WriteFileAtomic's.
  base::Status Write(const std::string& path, base::TempFiles* temps) const;

 private:
  std::string version_;
  double period_seconds_;
  std::optional<SyncSample> last_;            // the last sync's
  std::optional<SyncSample> last_good_;       // the last successful sync's
  std::map<std::string, uint64_t> failures_;  // by kind, every kind present
  uint64_t delivered_ = 0;
  std::optional<uint64_t> spool_waiting_;
  std::map<std::string, uint64_t> changes_;
  std::optional<std::chrono::system_clock::time_point> certificate_not_after_;
};

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_METRICS_H_
