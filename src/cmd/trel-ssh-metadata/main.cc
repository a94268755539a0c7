#include <string>
#include <vector>

#include "cmd/trel-ssh-metadata/daemon.h"
#include "command/command.h"
#include "crypto/builtins/builtins.h"

int main(int argc, char** argv) {
  trel::command::Init();
  // The toolkit's back-ends register at start; registering loads nothing.
  trel::crypto::RegisterBuiltins();
  return trel::metadata_daemon::Run(std::vector<std::string>(argv, argv + argc),
                                    {TREL_VERSION, TREL_BUILD_TIME});
}
