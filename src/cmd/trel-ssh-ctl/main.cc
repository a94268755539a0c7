#include <string>
#include <vector>

#include "cmd/trel-ssh-ctl/app.h"
#include "confighome/version.h"

int main(int argc, char** argv) {
  trel::confighome::SetBuildValues("trel-ssh-ctl", TREL_VERSION, TREL_BUILD_TIME);
  return trel::ssh_ctl::Run(std::vector<std::string>(argv, argv + argc));
}
