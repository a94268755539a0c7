// The daemon's command-line options.
#ifndef TREL_CMD_TREL_SSH_METADATA_OPTIONS_H_
#define TREL_CMD_TREL_SSH_METADATA_OPTIONS_H_

#include <string>
#include <string_view>

#include "base/duration.h"
#include "cli/flagset/flagset.h"

namespace trel::metadata_daemon {

// The access data file the daemon writes unless told otherwise. Written
// here on its own: the daemon does not follow metadata::DefaultPath.
inline constexpr char kDefaultSyncFile[] = "/etc/trel-ssh-acl.json";

struct Options {
  base::Duration sync_period;
  std::string sync_file;
  std::string host_id;
  std::string context;
  std::string proxy;
  bool version = false;
};

// Defines the options on `set`, bound to the fields of `*options` (which
// get their defaults now): sync-period (5m0s), sync-file, host-id, context,
// proxy, version.
void RegisterOptions(cli::flagset::FlagSet& set, Options* options);

// "Varnel Metadata/<version> (linux/amd64)\nRelease Date: <date>\n".
std::string VersionText(std::string_view version, std::string_view release_date);

}  // namespace trel::metadata_daemon

#endif  // TREL_CMD_TREL_SSH_METADATA_OPTIONS_H_
