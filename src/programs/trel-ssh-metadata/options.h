// The daemon's command-line options.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_OPTIONS_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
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
  // The access journal and the dry run.
  std::string access_journal;
  bool dry_run = false;
};

// Defines the options on `set`, bound to the fields of `*options` (which
// get their defaults now): sync-period (5m0s), sync-splay (0s), sync-file, host-id, context,
// proxy, no-renew (false), version, then state-file
// (statefile::kDefaultStateFile; empty writes none) and nss-file
// (nssindex::kDefaultIndexFile; empty writes none), sudo-group
// (nssindex::kDefaultSudoGroup; empty serves none) and sudo-gid
// (nssindex::kDefaultSudoGid; a decimal GID below 4294967295, else "parse
// error").
// (nssindex::kDefaultIndexFile; empty writes none), then access-journal
// (accessjournal::kDefaultJournalFile; empty writes none) and dry-run
// (false).
void RegisterOptions(cli::flagset::FlagSet& set, Options* options);

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_OPTIONS_H_
