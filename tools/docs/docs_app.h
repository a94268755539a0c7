// trel-docs: the command reference of trel-ssh-ctl as terminal help,
// Markdown, HTML and a local web page.
#ifndef TREL_TOOLS_DOCS_DOCS_APP_H_
#define TREL_TOOLS_DOCS_DOCS_APP_H_

#include <string>
#include <vector>

#include "cli/app.h"

namespace trel::docs {

// trel-ssh-ctl's application (name, usage, version, global options and
// commands) followed by the commands of the command registry, whose `help`
// takes the place of the framework's own. Its start-up hook is dropped: a
// reference needs no host identity. Call after the registry is filled.
cli::App NewApp();

// Fills the registry as trel-ssh-ctl does, installs the web server, runs
// the application on `args` and gives the exit status (an error is printed
// on standard error with status 1).
int Run(const std::vector<std::string>& args);

}  // namespace trel::docs

#endif  // TREL_TOOLS_DOCS_DOCS_APP_H_
