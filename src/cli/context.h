// What an action sees of the running application: the options of its level,
// the global options, the remaining arguments and the output streams.
//
// A Context lives for one run and refers to state owned by that run; actions
// must not keep it. Not thread-safe.
#ifndef TREL_CLI_CONTEXT_H_
#define TREL_CLI_CONTEXT_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/flag_set.h"

namespace trel::cli {

struct App;
struct Command;

class Context {
 public:
  // `command` is null at the application level, where `flags` and `global`
  // are the same set.
  Context(const App& app, const Command* command, FlagSet& flags, FlagSet& global,
          std::vector<std::string> args);

  const App& app() const { return app_; }
  const Command* command() const { return command_; }
  // The application's help name ("trel-ssh-ctl").
  const std::string& HelpName() const;
  // The running command's name; empty at the application level.
  std::string CommandName() const;
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Options of this level. An unknown name, or a name of another kind, reads
  // as the empty value.
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::vector<std::string> StringSlice(std::string_view name) const;
  bool IsSet(std::string_view name) const;
  base::Status Set(std::string_view name, std::string_view value);

  // The application's global options, read the same way.
  std::string GlobalString(std::string_view name) const;
  bool GlobalBool(std::string_view name) const;
  std::vector<std::string> GlobalStringSlice(std::string_view name) const;
  bool GlobalIsSet(std::string_view name) const;
  // Applies one occurrence to a global option (replacing a text value).
  // Error: "no such flag -<name>" or the value's own error.
  base::Status GlobalSet(std::string_view name, std::string_view value);

  FlagSet& flags() { return flags_; }
  FlagSet& global_flags() { return global_; }

  // The application's output streams.
  std::ostream& out() const;
  std::ostream& err() const;

  // The exit status a command's action asks for when it returns no error
  // (for example 3 after it printed "No help topic ..."); 0 by default.
  void SetExitStatus(int status) { exit_status_ = status; }
  int exit_status() const { return exit_status_; }

 private:
  const App& app_;
  const Command* command_;
  FlagSet& flags_;
  FlagSet& global_;
  std::vector<std::string> args_;
  int exit_status_ = 0;
};

}  // namespace trel::cli

#endif  // TREL_CLI_CONTEXT_H_
