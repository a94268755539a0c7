// The daemon's command-line options.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_OPTIONS_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "cli/flagset/flagset.h"
#include "accessfile/default_path.h"

namespace trel::metadata_daemon {

// The access data file the daemon writes unless told otherwise: the
// standard location.
inline constexpr const char* kDefaultSyncFile = accessfile::kStandardPath;

struct Options {
  base::Duration sync_period;
  base::Duration sync_splay;
  std::string sync_file;
  std::string host_id;
  std::string context;
  std::string proxy;
  bool no_renew = false;
  bool version = false;
  std::string state_file;
  std::string nss_file;
  std::string sudo_group;
  uint32_t sudo_gid = 0;
  std::string sudoers_file;
  // The administrator's say over what the lookup index serves.
  std::string override_homedir;
  std::string fallback_homedir;
  std::vector<std::string> allowed_shells;
  std::string shell_fallback;
  uint32_t min_id = 0;
  uint32_t max_id = 0;
  // The access journal and the dry run.
  std::string access_journal;
  bool dry_run = false;
  // How long the lookup index may be served after the last sync that
  // reached the server; zero: for ever.
  base::Duration index_max_age{0};
  // The Prometheus text file.
  std::string metrics_file;
};

// Defines the options on `set`, bound to the fields of `*options` (which
// get their defaults now): sync-period (5m0s), sync-splay (0s), sync-file, host-id, context,
// proxy, no-renew (false), version, then state-file
// (statefile::kDefaultStateFile; empty writes none) and nss-file
// (nssindex::kDefaultIndexFile; empty writes none), sudo-group
// (nssindex::kDefaultSudoGroup; empty serves none) and sudo-gid
// (nssindex::kDefaultSudoGid; a decimal GID below 4294967295, else "parse
// error").
// (nssindex::kDefaultIndexFile; empty writes none), sudoers-file
// (sudoers::kDefaultSudoersFile; empty writes none), override-homedir and
// fallback-homedir (templates: nssindex::HomeTemplateError's text as the
// error), allowed-shells (comma-separated absolute paths), shell-fallback
// (/usr/sbin/nologin), min-id and max-id (0: login.defs'; a decimal ID
// below 4294967294, else "parse error"), then access-journal
// (accessjournal::kDefaultJournalFile; empty writes none) and dry-run
// (false), then index-max-age (0s: no expiry; the daemon refuses a negative
// one), then metrics-file (kDefaultMetricsFile, written only while its
// directory exists; empty writes none).
void RegisterOptions(cli::flagset::FlagSet& set, Options* options);

// What the options say together, once parsed: the splay is neither negative
// nor longer than the period (a longer one would put a host's scheduled
// syncs further apart than the period). Errors: "error parsing sync-splay:
// negative duration <splay>", "error parsing sync-splay: <splay> is longer
// than the sync-period <period>". The daemon exits 2 on them, as on any
// other option error.
base::Status CheckOptions(const Options& options);

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_OPTIONS_H_
