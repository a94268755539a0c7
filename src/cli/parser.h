// Command-line option parsing.
//
// An option is written with one or two dashes: -name, --name, -name=value,
// --name value. An option that takes a value uses the text after "=" or else
// the next argument, whatever it looks like. A boolean takes no value unless
// written with "=" (--flag=false). "--" ends the options and is dropped; a
// lone "-" is an argument.
#ifndef TREL_CLI_PARSER_H_
#define TREL_CLI_PARSER_H_

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/flag_set.h"

namespace trel::cli {

enum class ParseMode {
  kStopAtArgument,  // options end at the first argument (application level)
  kInterspersed,    // options and arguments may mix (command level)
};

// Applies the options of `args` to `flags` and returns the arguments that are
// not options, in order. Errors: "flag provided but not defined: -<name>",
// "flag needs an argument: -<name>", "bad flag syntax: <arg>", "invalid
// boolean value <quoted> for -<name>: <reason>", "invalid value <quoted> for
// flag -<name>: <reason>".
base::Result<std::vector<std::string>> Parse(FlagSet& flags, std::span<const std::string> args,
                                             ParseMode mode);

}  // namespace trel::cli

#endif  // TREL_CLI_PARSER_H_
