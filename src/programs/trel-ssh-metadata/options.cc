/*
 * Defines the daemon's command-line options in two stages. RegisterOptions gives the fields their
 * defaults and ties each flag to its field, with small parsing closures where a plain string, bool
 * or duration is not enough. Those closures refuse bad text while the command line is parsed,
 * seeing one value at a time. CheckOptions comes after parsing, because it compares two finished
 * fields, the splay and the period. The Options object is the only state the two share.
 */
#include "programs/trel-ssh-metadata/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "accessjournal/journal_file.h"
#include "statefile/state.h"
#include "nssindex/writer.h"
#include "programs/trel-ssh-metadata/metrics.h"
#include "sudoers/dropin.h"

namespace trel::metadata_daemon {

// The closures given to Func keep `o` or the address of one of its fields, so `*o` must stay alive
// and in place for as long as `set` may still parse.
void RegisterOptions(cli::flagset::FlagSet& set, Options* o) {
  set.Duration("sync-period", &o->sync_period, std::chrono::minutes(5),
               "The `period` between data sync as a duration.");
  // The scheduler adds the offset once, to its first scheduled run. With a period of 5m and a
  // splay of 2m, that run comes at least 5 and less than 7 minutes after the start, and later ones
  // follow a period apart.
  set.Duration("sync-splay", &o->sync_splay, std::chrono::seconds(0),
               "Move the scheduled syncs by an offset below this `duration`, derived from the "
               "host ID, so that hosts started together do not sync together; 0 for none.");
  set.String("sync-file", &o->sync_file, kDefaultSyncFile, "The `path` to the cache file.");
  // userSyncer looks for an ID in the certificate only when it was handed an empty one; a given ID
  // also stays in force across a reload.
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
  // Func takes no default value, so the field is set by hand here and the usage text has to state
  // the same default itself.
  o->sudo_gid = nssindex::kDefaultSudoGid;
  set.Func("sudo-gid",
           fmt::format("The `gid` of the sudo group. (default {})", nssindex::kDefaultSudoGid),
           [o](std::string_view text) -> base::Status {
             uint32_t gid = 0;
             // from_chars takes neither a sign nor leading blanks and stops at the first character
             // that is not a digit. "27x" leaves `end` at the x and fails the comparison below,
             // while 4294967296 does not fit and sets `ec`.
             const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gid);
             // (uint32_t)-1 means "no ID" to the calls that take one.
             if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
                 gid == 0xffffffffu) {
               return base::Error("parse error");
             }
             // Assigned only once every test has passed, so refused text leaves the earlier value
             // in place.
             o->sudo_gid = gid;
             return base::Status::Ok();
           });

  // An empty path does more than skip the write: userSyncer::KeepSudoers then calls UpdateDropIn
  // on the default path with no UIDs, so that a drop-in from an earlier configuration does not
  // linger.
  set.String("sudoers-file", &o->sudoers_file, sudoers::kDefaultSudoersFile,
             "The `path` of the sudoers drop-in giving the served sudoers sudo by UID; empty "
             "for none.");

  // What the lookup index serves, as SSSD's override_homedir,
  // fallback_homedir, allowed_shells, shell_fallback, min_id and max_id.
  auto home_template = [](std::string* field) {
    // The inner closure copies the pointer `field`, not a reference to the local `home_template`,
    // so it stays valid after RegisterOptions returns.
    return [field](std::string_view text) -> base::Status {
      // Empty text is accepted whatever HomeTemplateError says of it, since it is how an
      // administrator switches the template off.
      if (std::string e = nssindex::HomeTemplateError(text); !text.empty() && !e.empty()) {
        return base::Error(e);
      }
      *field = std::string(text);
      return base::Status::Ok();
    };
  };
  set.Func("override-homedir",
           "Serve every home directory as this `template` (%u: the user name, %U: the UID); "
           "empty: the server's.",
           home_template(&o->override_homedir));
  set.Func("fallback-homedir",
           "Serve this home directory `template` (%u, %U) in place of a home the lookup index "
           "refuses (a system directory, a local account's home) instead of leaving the account "
           "out; empty: leave it out.",
           home_template(&o->fallback_homedir));
  set.Func("allowed-shells",
           "The comma-separated `shells` served as they are; any other is served as "
           "-shell-fallback. Empty: any absolute path.",
           [o](std::string_view text) -> base::Status {
             // Starting from an empty list makes a repeated flag replace the earlier one instead
             // of adding to it, and lets an empty value lift the restriction.
             o->allowed_shells.clear();
             if (text.empty()) return base::Status::Ok();
             for (;;) {
               const size_t comma = text.find(',');
               // Without a comma, `comma` is npos and substr takes all the remaining text, which
               // is the last entry.
               const std::string_view shell = text.substr(0, comma);
               // Empty entries are refused as well. "/bin/sh," passes its first round, then the
               // text left after the comma is empty and gives the error. Blanks are not trimmed,
               // so "/bin/sh, /bin/bash" fails at the second entry.
               if (shell.empty() || shell.front() != '/') {
                 return base::Error("not an absolute path: " + std::string(shell));
               }
               o->allowed_shells.emplace_back(shell);
               if (comma == std::string_view::npos) return base::Status::Ok();
               text.remove_prefix(comma + 1);
             }
           });
  // The default is repeated in the usage text below; change both together.
  o->shell_fallback = "/usr/sbin/nologin";
  set.Func("shell-fallback",
           "The `shell` served in place of one -allowed-shells does not name. (default "
           "/usr/sbin/nologin)",
           [o](std::string_view text) -> base::Status {
             // Unlike the list above, this one may not be empty, as it is what remains when a
             // shell is not allowed. Colons and newlines separate passwd fields and entries, so
             // they are refused along with blanks, under the same error text.
             if (text.empty() || text.front() != '/' ||
                 text.find_first_of(" :\t\n") != std::string_view::npos) {
               return base::Error("not an absolute path");
             }
             o->shell_fallback = std::string(text);
             return base::Status::Ok();
           });
  // Shared by min-id and max-id. The largest ID taken is 4294967293, one less than sudo-gid
  // allows, and 0 is valid because it selects the login.defs limits.
  auto id_option = [](uint32_t* field) {
    return [field](std::string_view text) -> base::Status {
      uint32_t id = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
          id >= 4294967294u) {
        return base::Error("parse error");
      }
      *field = id;
      return base::Status::Ok();
    };
  };
  set.Func("min-id",
           "The lowest `id` (UID and GID) the lookup index serves; 0: UID_MIN and GID_MIN of "
           "/etc/login.defs. (default 0)",
           id_option(&o->min_id));
  set.Func("max-id",
           "The highest `id` (UID and GID) the lookup index serves; 0: UID_MAX and GID_MAX of "
           "/etc/login.defs. (default 0)",
           id_option(&o->max_id));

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

// Call this once parsing is complete, since the flags may come in either order. It changes nothing
// and returns the first error found.
base::Status CheckOptions(const Options& o) {
  if (o.sync_splay.count() < 0) {
    return base::Error("error parsing sync-splay: negative duration " +
                       base::FormatDuration(o.sync_splay));
  }
  // Equal values pass: the offset is always below the splay, so it stays under one period. A splay
  // of 6m with a period of 5m fails. So does any negative period, because even a splay of 0 is
  // longer than it.
  if (o.sync_splay > o.sync_period) {
    return base::Error(fmt::format("error parsing sync-splay: {} is longer than the sync-period {}",
                                   base::FormatDuration(o.sync_splay),
                                   base::FormatDuration(o.sync_period)));
  }
  return base::Status::Ok();
}

}  // namespace trel::metadata_daemon
