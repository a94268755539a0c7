#include "docs/docs_app.h"

#include <iostream>

#include "cmd/trel-ssh-ctl/app.h"
#include "command/command.h"
#include "confighome/version.h"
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
  cli::VersionPrinter = [](cli::Context&) { confighome::PrintVersion(); };
  const cli::App app = NewApp();
  auto result = app.Run(args);
  std::cout.flush();
  if (!result.ok()) {
    std::cerr << result.error().Text() << "\n";
    return 1;
  }
  return *result;
}

}  // namespace trel::docs
