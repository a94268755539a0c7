// Help output of an application and its commands, in the layout
//
//   NAME:
//      app - usage
//
//   USAGE:
//      app [global options] command [command options] [arguments...]
//
// followed by VERSION, DESCRIPTION, COMMANDS and GLOBAL OPTIONS (application)
// or DESCRIPTION and OPTIONS (command), each only when it has content.
// Commands and options with a category follow the others under a heading per
// category, in name order. Hidden commands and options are left out.
#ifndef TREL_CLI_HELP_H_
#define TREL_CLI_HELP_H_

#include <ostream>

#include "cli/app.h"

namespace trel::cli {

// `app` as the run sees it: the framework's help command and options added.
void PrintAppHelp(const App& app, std::ostream& out);

// The command's options are listed with the framework's help option.
void PrintCommandHelp(const App& app, const Command& command, std::ostream& out);

}  // namespace trel::cli

#endif  // TREL_CLI_HELP_H_
