#include "docs/docs_app.h"

#include "cmd/trel-ssh-ctl/app.h"
#include "command/command.h"
#include "usage/http.h"

namespace trel::docs {

cli::App NewApp() {
  cli::App app = ssh_ctl::NewApp();
  app.before = nullptr;
  for (const cli::Command& c : command::Retrieve()) app.commands.push_back(c);
  return app;
}

int Run(const std::vector<std::string>& args) {
  command::Init();
  command::RegisterCommand(command::VersionCommand());
  usage::InstallHttpHelp();
  return ssh_ctl::RunApp(NewApp(), args);
}

}  // namespace trel::docs
