#include <string>
#include <vector>

#include "cmd/trel-ssh-ctl/app.h"
#include "command/command.h"
#include "confighome/version.h"
#include "crypto/builtins/builtins.h"

int main(int argc, char** argv) {
  // The toolkit's back-ends register at start; registering loads nothing.
  trel::crypto::RegisterBuiltins();
  trel::confighome::SetBuildValues("trel-ssh-ctl", TREL_VERSION, TREL_BUILD_TIME);
  trel::command::Init();
  trel::command::RegisterCommand(trel::command::VersionCommand());
  return trel::ssh_ctl::Run(std::vector<std::string>(argv, argv + argc));
}
