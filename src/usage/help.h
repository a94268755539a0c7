// The `help` command: terminal help for an application, a command group or
// a command, and (through its options) the help export and web server.
#ifndef TREL_USAGE_HELP_H_
#define TREL_USAGE_HELP_H_

#include <functional>

#include "base/result.h"
#include "cli/app.h"
#include "cli/context.h"

namespace trel::usage {

// The exit status of "No help topic for '<app> <words>'".
inline constexpr int kExitNoHelpTopic = 3;

// The `help` command (alias `h`) with the options http, html, markdown and
// report, and helpAction as action. A fresh copy at each call.
cli::Command HelpCommand();

// Runs the first of --http, --html and --markdown that is set; else prints
// the help of the application (no words) or of the topic named by the last
// word, looked up through the words before it (unknown words are skipped).
// An unknown topic prints "No help topic for '<app name> <words>'" on the
// error stream and asks for exit status 3. Errors: those of the export or
// the web server.
base::Status helpAction(cli::Context& ctx);

// The help application of `command` within the running application: name,
// usage texts, description, options and action of the command (helpAction
// when it has none), its subcommands as commands with their help names set,
// and version and streams of the running application.
cli::App createCliApp(const cli::Context& ctx, const cli::Command& command);

// The web server runs only in programs that link it (it lives in its own
// library); it installs itself here. Without it --http fails with
// "'<app> help' cannot serve HTTP in this program".
using HttpHelpActionFunc = std::function<base::Status(cli::Context&)>;
void SetHttpHelpAction(HttpHelpActionFunc action);

}  // namespace trel::usage

#endif  // TREL_USAGE_HELP_H_
