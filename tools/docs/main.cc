/*
 * Sets the build values first, then passes the arguments, argv[0] included, to Run.
 */
#include <string>
#include <vector>

#include "confighome/version.h"
#include "docs/docs_app.h"

int main(int argc, char** argv) {
  trel::confighome::SetBuildValues("trel-ssh-ctl", TREL_VERSION, TREL_BUILD_TIME);
  return trel::docs::Run(std::vector<std::string>(argv, argv + argc));
}
