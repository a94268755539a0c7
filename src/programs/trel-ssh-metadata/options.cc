#include "programs/trel-ssh-metadata/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "accessjournal/journal_file.h"
#include "statefile/state.h"
#include "nssindex/writer.h"
#include "programs/trel-ssh-metadata/metrics.h"

namespace trel::metadata_daemon {

void RegisterOptions(cli::flagset::FlagSet& set, Options* o) {
  set.Duration("sync-period", &o->sync_period, std::chrono::minutes(5),
               "The `period` between data sync as a duration.");
  set.Duration("sync-splay", &o->sync_splay, std::chrono::seconds(0),
               "Move the scheduled syncs by an offset below this `duration`, derived from the "
               "host ID, so that hosts started together do not sync together; 0 for none.");
  set.String("sync-file", &o->sync_file, kDefaultSyncFile, "The `path` to the cache file.");
  set.String("host-id", &o->host_id, "",
             "The `id` of the host. This is taken from the host's certificate and does not "
             "normally need to be specified.");
  set.String("context", &o->context, "",
             "The `name` of the trel-ca context in which this command should run.");
  set.String("proxy", &o->proxy, "", "The `url` of the HTTPS proxy.");
  set.Bool("no-renew", &o->no_renew, false,
           "Do not renew the identity certificate (it is renewed by default once two thirds of "
           "its validity have passed); expiry warnings are still logged.");
  set.Bool("version", &o->version, false, "Display the current version.");
  set.String("state-file", &o->state_file, statefile::kDefaultStateFile,
             "The `path` of the state file for monitoring; empty for none.");
  set.String("nss-file", &o->nss_file, nssindex::kDefaultIndexFile,
             "The `path` of the lookup index for the name service module; empty for none.");
  set.String("sudo-group", &o->sudo_group, nssindex::kDefaultSudoGroup,
             "The `name` of the group the lookup index serves with the sudoers as members; "
             "empty for none.");
  o->sudo_gid = nssindex::kDefaultSudoGid;
  set.Func("sudo-gid",
           fmt::format("The `gid` of the sudo group. (default {})", nssindex::kDefaultSudoGid),
           [o](std::string_view text) -> base::Status {
             uint32_t gid = 0;
             const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gid);
             // (uint32_t)-1 means "no ID" to the calls that take one.
             if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
                 gid == 0xffffffffu) {
               return base::Error("parse error");
             }
             o->sudo_gid = gid;
             return base::Status::Ok();
           });

  // The access journal and the dry run.
  set.String("access-journal", &o->access_journal, accessjournal::kDefaultJournalFile,
             "The `path` of the journal of access changes (JSON lines); empty for none.");
  set.Bool("dry-run", &o->dry_run, false,
           "Run one sync that writes nothing, print the access changes it would make and its "
           "counts, and exit.");

  set.Duration("index-max-age", &o->index_max_age, std::chrono::seconds(0),
               "Stop the name service module serving the lookup index this `duration` after the "
               "last sync that reached the server; 0 for never.");

  // The metrics for Prometheus.
  set.String("metrics-file", &o->metrics_file, kDefaultMetricsFile,
             "The `path` of the Prometheus text file written after each sync (for "
             "node_exporter's textfile collector); the default is written only when its "
             "directory exists; empty for none.");
}

base::Status CheckOptions(const Options& o) {
  if (o.sync_splay.count() < 0) {
    return base::Error("error parsing sync-splay: negative duration " +
                       base::FormatDuration(o.sync_splay));
  }
  if (o.sync_splay > o.sync_period) {
    return base::Error(fmt::format("error parsing sync-splay: {} is longer than the sync-period {}",
                                   base::FormatDuration(o.sync_splay),
                                   base::FormatDuration(o.sync_period)));
  }
  return base::Status::Ok();
}

}  // namespace trel::metadata_daemon
