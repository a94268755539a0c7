/*
 * Joins trel-ssh-ctl's application with the registry's commands and runs the result.
 */
#include "docs/docs_app.h"

#include "programs/trel-ssh-ctl/app.h"
#include "commandlist/commandlist.h"
#include "usage/http.h"

namespace trel::docs {

cli::App NewApp() {
  cli::App app = ssh_ctl::NewApp();
  app.before = nullptr;
  for (const cli::Command& c : commandlist::Retrieve()) app.commands.push_back(c);
  return app;
}

int Run(const std::vector<std::string>& args) {
  // The registry is filled first because NewApp copies its commands once; later additions would be
  // missed.
  commandlist::Init();
  commandlist::RegisterCommand(commandlist::VersionCommand());
  usage::InstallHttpHelp();
  return ssh_ctl::RunApp(NewApp(), args);
}

}  // namespace trel::docs
