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

// Parses the arguments after the program name. Options take their value as
// the next argument or after "="; one or two leading dashes. Errors name the
// offending argument.
base::Result<Command> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_CLI_H_
