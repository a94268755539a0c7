#include <string>
#include <vector>

#include "cmd/trel-ssh-metadata/daemon.h"
#include "command/command.h"

int main(int argc, char** argv) {
  trel::command::Init();
  return trel::metadata_daemon::Run(std::vector<std::string>(argv, argv + argc),
                                    {TREL_VERSION, TREL_BUILD_TIME});
}
