// A small application for the help tests: a plain command, a command group
// with a nested group, a hidden command and the `help` command.
#ifndef TREL_TESTS_USAGE_FIXTURE_H_
#define TREL_TESTS_USAGE_FIXTURE_H_

#include <memory>
#include <sstream>

#include "cli/app.h"
#include "usage/help.h"

namespace trel::usage::testing {

// Builds the application that the export tests run. Their expected strings repeat its names, usage
// texts and nesting, so edits here need matching edits there. The returned app points at `out` and
// `err` without owning them, so the caller must keep both streams alive while it is used.
inline cli::App FixtureApp(std::ostringstream* out, std::ostringstream* err) {
  using cli::FlagInfo;
  cli::App app;
  app.name = "prog";
  app.usage = "a test program";
  app.flags = {
      std::make_shared<cli::StringFlag>(FlagInfo{.name = "host-id", .usage = "The `UUID` of it."})};
  // The order counts: the Markdown export lists the root page's children as register, ca, secret,
  // help. The single alias `cert` is what makes the link text `certificate, cert` in the HTML
  // export.
  app.commands = {
      cli::Command{.name = "register",
                   .usage = "add a host",
                   .description =
                       "Adds <host>.\n\n## POSITIONAL ARGUMENTS\n\n  **host**\n  : the host\n\n"
                       "## EXAMPLES\n\n'''\n$ prog register x\n'''",
                   .flags = {std::make_shared<cli::StringFlag>(
                                 FlagInfo{.name = "hostname", .usage = "The `name` of the host."}),
                             std::make_shared<cli::StringFlag>(
                                 FlagInfo{.name = "zone", .usage = "The zone."}, "eu \"west\"")}},
      cli::Command{
          .name = "ca",
          .usage = "authority commands",
          .subcommands = {cli::Command{
                              .name = "certificate", .aliases = {"cert"}, .usage = "issue one"},
                          cli::Command{
                              .name = "sub",
                              .usage = "nested group",
                              .subcommands = {cli::Command{.name = "leaf", .usage = "deep"}}}}},
      cli::Command{.name = "secret", .usage = "hidden one", .hidden = true},
      HelpCommand(),
  };
  app.out = out;
  app.err = err;
  // Each environment variable looks unset to the app, so lookups through this hook cannot vary
  // with the machine.
  app.getenv = [](const char*) -> const char* { return nullptr; };
  return app;
}

}  // namespace trel::usage::testing

#endif  // TREL_TESTS_USAGE_FIXTURE_H_
