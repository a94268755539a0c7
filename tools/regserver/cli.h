// The command line of trel-regserver.
#ifndef TREL_TOOLS_REGSERVER_CLI_H_
#define TREL_TOOLS_REGSERVER_CLI_H_

#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "regserver/init.h"
#include "regserver/serve.h"

namespace trel::regserver {

struct HelpCommand {};

using Command = std::variant<HelpCommand, InitOptions, ServeOptions>;

// The usage text printed by --help.
extern const char kUsage[];

// Parses the arguments after the program name with the plain option parser
// (cli/flagset): options take their value as the next argument or after "=",
// with one or two leading dashes, before or after the positional DIR of
// init; --fail-status may be repeated; -h, -help or --help anywhere asks for
// kUsage. Errors name the offending argument.
base::Result<Command> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_CLI_H_
