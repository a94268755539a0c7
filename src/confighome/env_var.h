// Option values from the environment and from the configuration in force.
//
// SetEnvVar prepares a command tree once, at program initialisation: every
// option without an environment variable gets TREL_<NAME>, and a command
// with an action but no start-up hook gets getConfigVars as its hook, which
// fills the options left unset from the configuration (Apply). Resulting
// precedence: the command line, then the environment variable, then the
// configuration in force, then the option's default. Everything here runs
// on the main thread.
#ifndef TREL_CONFIGHOME_ENV_VAR_H_
#define TREL_CONFIGHOME_ENV_VAR_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "cli/app.h"
#include "cli/context.h"
#include "cli/flag.h"

namespace trel::confighome {

// Options carrying this environment variable name are never filled from the
// configuration.
inline constexpr char kIgnoreEnvVar[] = "TREL_IGNORE_ENV_VAR";

// Prepares `command` (may be null) and all its subcommands in place, as
// described above. Options of a kind that cannot be copied keep what they
// have.
void SetEnvVar(cli::Command* command);

// "TREL_" and the first comma-separated part of `name`, trimmed, with "-"
// turned into "_" and upper-cased: "ca-url,u" gives TREL_CA_URL.
std::string getEnvVar(std::string_view name);

// The option's environment variable names joined by ","; empty for none.
std::string getFlagEnvVar(const cli::Flag& flag);

// The start-up hook SetEnvVar installs. Does nothing when the option
// "no-context" is true. While contexts exist: makes the "context" option's
// context current, or prompts for one when none is current (their errors
// end the hook unchanged). Otherwise reads the vintage configuration named
// by a global "config" option (its result ignored). Then, unless the
// command is "ca bootstrap-helper" (any case), returns Apply's result.
base::Status getConfigVars(cli::Context& ctx);

// The ordinary text form of a configuration value: texts as they are, true
// and false, numbers as base::FormatFloat writes a double (1000000 gives
// 1e+06), null "<nil>", lists "[a b]", objects "map[k:v ...]" in key order.
std::string ConfigValueText(const base::Json& value);

}  // namespace trel::confighome

#endif  // TREL_CONFIGHOME_ENV_VAR_H_
