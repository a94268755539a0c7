// A command-line application: global options, commands with their own
// options and actions, a start-up hook, help and version output.
//
// Command line: NAME [global options] command [command options] [arguments].
// The framework adds the options --help/-h ("show help") and --version/-v
// ("print the version") at the application level, --help/-h to every
// command, and the command `help` (alias `h`).
//
// Run does, in order:
//  1. parse the global options; on error print "Incorrect Usage. <error>", a
//     blank line and the application help on `out`, and return the error;
//  2. --help: print the application help, status 0;
//     --version: call print_version, status 0 (the hook does not run);
//  3. run the `before` hook; its error is returned as is, nothing printed;
//  4. dispatch the named command: parse its options (on error "Incorrect
//     Usage: <error>", a blank line and the command help on `out`, and the
//     error returned), answer its --help, run its own `before` hook (an
//     error is returned as is), then run its action and return its error
//     unchanged;
//  5. with no command: the application's `action`, or else the help (as for
//     the `help` command below).
// `help` without argument prints the application help; `help NAME` the help
// of that command. An unknown command name, or `help` with an unknown name,
// prints "No help topic for '<name>'" on `err` and asks for exit status 3.
// An application with a command named `help` of its own gets no framework
// help command: its own runs like any other command.
//
// The framework never exits the process and never prints an error returned
// by the hook or an action: the caller does.
#ifndef TREL_CLI_APP_H_
#define TREL_CLI_APP_H_

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/context.h"
#include "cli/flag.h"
#include "cli/flag_set.h"

namespace trel::cli {

using ActionFunc = std::function<base::Status(Context&)>;

// The exit status asked for after "No help topic for ...".
inline constexpr int kExitNoHelpTopic = 3;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;        // the one-line summary
  std::string usage_text;   // replaces the generated usage line in help
  std::string args_usage;   // e.g. "[command]"; "[arguments...]" when empty
  std::string description;  // longer text for the command help
  std::string category;     // heading in the command list; empty for none
  // Start-up hook of the command: runs after its options were parsed and
  // before its action; an error is returned as is and the action skipped.
  ActionFunc before;
  bool hidden = false;  // left out of the command list
  FlagList flags;
  ActionFunc action;
  std::vector<Command> subcommands;  // for documentation; the parser does not descend
  std::string help_name;             // full name in help pages; empty: not yet set

  // The name, then the aliases.
  std::vector<std::string> Names() const;
  bool HasName(std::string_view n) const;
};

struct App {
  std::string name;        // defaults to the base name of the program argument
  std::string help_name;   // defaults to `name`
  std::string usage;       // the one-line summary
  std::string usage_text;  // replaces the generated usage line in help
  std::string args_usage;  // "[arguments...]" when empty
  std::string version;
  std::string description;
  std::vector<Command> commands;
  FlagList flags;     // global options
  ActionFunc before;  // start-up hook
  ActionFunc action;  // run when no command is named; none: show help
  // Prints the version for --version; null: DefaultVersionPrinter.
  std::function<void(Context&)> print_version;

  std::ostream* out = &std::cout;  // help, version, usage errors
  std::ostream* err = &std::cerr;  // "No help topic"
  // Reads the environment variables of options; tests may replace it.
  std::function<const char*(const char*)> getenv = [](const char* n) { return std::getenv(n); };

  // The command known under `name` (name or alias), or nullptr.
  const Command* FindCommand(std::string_view name) const;

  // Runs the application on `args` (the program name first). Returns the
  // exit status the framework asks for (0, or kExitNoHelpTopic), or the
  // error of the option parser, the hook or the action, for the caller to
  // print.
  base::Result<int> Run(const std::vector<std::string>& args) const;
};

// The options the framework adds.
const std::shared_ptr<const BoolFlag>& HelpFlag();
const std::shared_ptr<const BoolFlag>& VersionFlag();

// The version printer of an application that names none: "<name> version
// <version>" on the context's `out`.
void DefaultVersionPrinter(Context& ctx);

}  // namespace trel::cli

#endif  // TREL_CLI_APP_H_
