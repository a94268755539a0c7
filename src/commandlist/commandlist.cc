/*
 * Keeps one process-wide vector of commands behind an accessor: Init replaces its contents,
 * RegisterCommand appends, and Retrieve returns a reference to that same vector. Init has to come
 * first, because it discards whatever was registered before it.
 */
#include "commandlist/commandlist.h"

#include <stdlib.h>

#include <memory>

#include "confighome/env_var.h"
#include "confighome/version.h"
#include "usage/help.h"

namespace trel::commandlist {

namespace {

std::vector<cli::Command>& Commands() {
  // Allocated on first use and never deleted, so the list stays usable while static objects are
  // destroyed at exit.
  static auto* commands = new std::vector<cli::Command>;
  return *commands;
}

}  // namespace

void Init() {
  ::unsetenv("TREL_IGNORE_ENV_VAR");
  Commands() = {usage::HelpCommand()};
}

void RegisterCommand(cli::Command command) {
  // Must precede the move, so that the stored entry carries the changes.
  confighome::SetEnvVar(&command);
  Commands().push_back(std::move(command));
}

const std::vector<cli::Command>& Retrieve() { return Commands(); }

cli::Command VersionCommand() {
  return cli::Command{
      .name = "version",
      .usage = "display the current version of the cli",
      .usage_text = "**trel version**",
      .description = "**trel version** prints the version of the cli.",
      .flags = {std::make_shared<cli::BoolFlag>(
          cli::FlagInfo{.name = "no-context",
                        .usage = "Do not apply context specific environment for this command.",
                        .hidden = true},
          true)},
      .action =
          [](cli::Context&) {
            confighome::PrintVersion();
            return base::Status::Ok();
          },
  };
}

}  // namespace trel::commandlist
