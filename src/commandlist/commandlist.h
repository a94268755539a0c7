// The process-wide list of command-line commands that modules file while the
// program starts.
//
// Filled during single-threaded start-up only (Init, then RegisterCommand),
// read afterwards; entries are copies and are never removed.
#ifndef TREL_COMMANDLIST_COMMANDLIST_H_
#define TREL_COMMANDLIST_COMMANDLIST_H_

#include <vector>

#include "cli/app.h"

namespace trel::commandlist {

// Module start-up, before any other module files a command: removes
// TREL_IGNORE_ENV_VAR from the process environment and sets the list to the
// `help` command alone, unchanged. Running it again starts the list afresh.
void Init();

// Gives every option of `command` and of its subcommands at any depth its
// environment variable name and the configuration start-up hook, then
// appends the command to the list.
void RegisterCommand(cli::Command command);

// The filed commands, in order.
const std::vector<cli::Command>& Retrieve();

// The "version" command: prints the version text and release date; one
// hidden option "no-context" (true by default).
cli::Command VersionCommand();

}  // namespace trel::commandlist

#endif  // TREL_COMMANDLIST_COMMANDLIST_H_
